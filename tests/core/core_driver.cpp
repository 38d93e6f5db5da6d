// Prints core results that Python cannot reach, one per line.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cancel.h"
#include "error.h"
#include "json_record.h"
#include "learner/learner.h"
#include "parallel.h"
#include "task/task.h"

using namespace orvex;

// Same line format as the other drivers: key, tab, space-separated fmt_num values.
static void print_vec(const char* name, const std::vector<double>& v) {
    std::printf("%s\t", name);
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %s" : "%s", fmt_num(v[i]).c_str());
    std::printf("\n");
}

// Catches only PreconditionError and prints its what(); prints "no abort" if f returns.
template <class F>
static void expect_abort(const char* name, F&& f) {
    try {
        f();
        std::printf("%s\tno abort\n", name);
    } catch (const PreconditionError& e) {
        std::printf("%s\t%s\n", name, e.what());
    }
}

// Prints both the display and the debug form of the error, so the escaping of each can be seen.
template <class F>
static void expect_error(const char* name, F&& f) {
    try {
        f();
        std::printf("%s\tok\n", name);
    } catch (const OrvexException& e) {
        std::printf("%s\t%s | %s\n", name, e.error().display().c_str(), e.error().debug().c_str());
    }
}

int main() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Signed zero, the smallest subnormal, the largest double, NaN and both infinities fix
    // fmt_num's output for each kind of value.
    for (double v : {2.0, -3.0, 0.5, 1e20, 1e-7, -0.0, 0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308,
                     nan, inf, -inf})
        std::printf("num\t%s\n", fmt_num(v).c_str());

    // Equal logits, one logit large enough to overflow a plain exp, empty input, and NaN or
    // infinite entries.
    print_vec("softmax00", softmax({0, 0}));
    print_vec("softmax1000", softmax({1000, 0}));
    print_vec("softmax_empty", softmax({}));
    print_vec("softmax_nan", softmax({1, nan}));
    print_vec("softmax_inf", softmax({inf, 0}));
    print_vec("softmax_neginf", softmax({-inf, 0}));
    print_vec("softmax_allneginf", softmax({-inf, -inf}));

    expect_error("debug_dim", [] { raise(OrvexError::dimension_mismatch(3, 4)); });
    expect_error("debug_empty", [] { raise(OrvexError::empty_dataset()); });
    // Quotes, a backslash and control byte 0x01 show how the debug form escapes them.
    expect_error("debug_invalid", [] { raise_invalid("say \"hi\"\\\x01"); });
    expect_error("debug_other", [] { raise(OrvexError::other("plain")); });
    expect_error("debug_io", [] { raise(OrvexError::io(2)); });

    expect_error("new_empty", [] { ClassificationTask::make("t", Matrix(0, 2), {1, 2}); });
    expect_error("new_mismatch", [] { RegressionTask::make("t", Matrix(5, 2), {1, 2, 3, 4}); });
    expect_error("new_nocols", [] { RegressionTask::make("t", Matrix(5, 0), {1, 2, 3, 4, 5}); });
    {
        // Labels 0, 3, 3: the class count and first and last names printed come from these labels;
        // three names, too few to reach label 3, are expected to abort.
        auto t = ClassificationTask::make("t", Matrix(3, 1), {0, 3, 3});
        std::printf("classes\t%zu %s %s\n", t.n_classes(), t.class_names.front().c_str(), t.class_names.back().c_str());
        // t is moved into a call that is expected to throw and is not used afterwards.
        expect_abort("class_names_short", [&] { std::move(t).with_class_names({"a", "b", "c"}); });
        auto t2 = ClassificationTask::make("t", Matrix(3, 1), {0, 3, 3});
        auto t3 = std::move(t2).with_class_names({"a", "b", "c", "d", "e"});
        std::printf("class_names_long\t%zu\n", t3.n_classes());
        expect_error("names_len", [&] { std::move(t3).with_feature_names({"a", "b"}); });
    }
    {
        double values[] = {1, 2, 3, 4, 5, 6};
        Matrix lent = Matrix::borrow(2, 3, values);
        // A const reference selects the const accessors, which are expected to read the borrowed
        // array in place (row(1) == values + 3); the non-const writes below are expected to abort.
        const Matrix& reader = lent;
        std::printf("borrow_read\t%s %d %d\n", fmt_num(reader(1, 2)).c_str(), reader.row(1) == values + 3,
                    lent.borrowed());
        expect_abort("borrow_write", [&] { lent(0, 0) = 9; });
        expect_abort("borrow_write_row", [&] { lent.row(1)[0] = 9; });
        Matrix copy = lent;
        copy(0, 0) = 9;
        Matrix assigned;
        assigned = lent;
        // The line shows values[0] untouched by writing to the copy, and whether the copy and the
        // assigned matrix have their own storage.
        std::printf("borrow_copy\t%s %s %d %d\n", fmt_num(values[0]).c_str(), fmt_num(copy(0, 0)).c_str(),
                    copy.borrowed(), std::as_const(assigned).row(0) != values);
        Matrix moved = std::move(lent);
        std::printf("borrow_move\t%d %d %zu\n", moved.borrowed(), std::as_const(moved).row(0) == values, moved.rows());
        // The line then shows the released length, whether writing to it changed values[0], and
        // what rows() the moved-from matrix reports.
        std::vector<double> released = std::move(moved).release();
        released[0] = 7;
        std::printf("borrow_release\t%zu %s %zu\n", released.size(), fmt_num(values[0]).c_str(), moved.rows());
        Matrix owned(1, 2, {3, 4});
        // Checks whether moving an owning matrix keeps its buffer address.
        const double* where = owned.row(0);
        Matrix owned_moved = std::move(owned);
        std::printf("own_move\t%d %d\n", owned_moved.row(0) == where, owned_moved.borrowed());
    }
    {
        // Column 1 holds 0, 2, NaN, 1 and is marked categorical; the category count is printed.
        Matrix x(4, 2);
        double col[] = {0, 2, nan, 1};
        for (int i = 0; i < 4; ++i) x(i, 1) = col[i];
        auto types = build_feature_types(x, {1});
        std::printf("categorical\t%d %llu\n", types[1].is_categorical(),
                    static_cast<unsigned long long>(types[1].n_categories));
        // Index 2 is out of range for two columns.
        expect_error("cat_range", [&] { build_feature_types(x, {2}); });
        // Non-integer, negative, infinite, huge, and 2^64 (just past the uint64 range) category
        // values.
        for (double bad : {1.5, -1.0, inf, 1e300, 18446744073709551616.0}) {
            Matrix y(2, 1);
            y(1, 0) = bad;
            // For infinity, both rows are set to inf.
            if (bad == inf) y(0, 0) = inf;
            expect_error("cat_bad", [&] { build_feature_types(y, {0}); });
        }
        // An all-NaN column and a lone -0.0 probe the category count at its edges.
        Matrix all_nan(2, 1);
        all_nan(0, 0) = all_nan(1, 0) = nan;
        std::printf("all_nan\t%llu\n", static_cast<unsigned long long>(build_feature_types(all_nan, {0})[0].n_categories));
        Matrix neg_zero(1, 1);
        neg_zero(0, 0) = -0.0;
        std::printf("neg_zero\t%llu\n", static_cast<unsigned long long>(build_feature_types(neg_zero, {0})[0].n_categories));
    }
    // Length mismatch, NaN, negative, all-zero, and a total that overflows (1e308 + 1e308 = inf).
    expect_abort("weights_len", [] { validate_weights({1, 2}, 3); });
    expect_abort("weights_nan", [] { validate_weights({1, std::nan("")}, 2); });
    expect_abort("weights_neg", [] { validate_weights({0, -0.5}, 2); });
    expect_abort("weights_zero", [] { validate_weights({0, 0}, 2); });
    expect_abort("weights_total", [] { validate_weights({1e308, 1e308}, 2); });

    {
        // The lowest failing index wins, whatever the thread that met it first.
        std::vector<int> slots(1000, 0);
        try {
            // Indices 13, 110, ..., 983 throw (11 of them); parallel_done counts how many of the
            // other 989 slots ran anyway.
            parallel_for(slots.size(), [&](std::size_t i) {
                if (i % 97 == 13) throw std::runtime_error("failed at " + std::to_string(i));
                slots[i] = 1;
            });
        } catch (const std::exception& e) {
            std::printf("parallel\t%s\n", e.what());
        }
        long done = 0;
        for (int s : slots) done += s;
        std::printf("parallel_done\t%ld\n", done);
    }
    {
        // A stop requested by the scope's poll ends a huge loop early on
        // every thread and wins over the loop's own failures; outside a
        // scope the points do nothing.
        int polls = 0;
        // The poll counts its calls through the void pointer and always asks to stop.
        const auto stop_now = [](void* count) {
            ++*static_cast<int*>(count);
            return true;
        };
        std::atomic<std::uint64_t> ran{0};
        // 2^40 iterations cannot finish in practice, so "early" shows that cancellation cut the
        // loop short.
        const std::uint64_t n = std::uint64_t{1} << 40;
        try {
            const CancelScope scope(stop_now, &polls);
            parallel_for(n, [&](std::size_t i) {
                ran.fetch_add(1, std::memory_order_relaxed);
                if (i == 0) throw std::runtime_error("failed at 0");
            });
            std::printf("cancel_parallel\tfinished\n");
        } catch (const Cancelled& e) {
            std::printf("cancel_parallel\t%s %d %s\n", e.what(), polls, ran.load() < n ? "early" : "late");
        }
        polls = 0;
        try {
            const CancelScope scope(stop_now, &polls);
            // The loop ends only when cancel_point throws.
            for (;;) cancel_point();
        } catch (const Cancelled& e) {
            std::printf("cancel_serial\t%s %d\n", e.what(), polls);
        }
        ran = 0;
        // Outside any scope, all 1000 indices are expected to run.
        parallel_for(1000, [&](std::size_t) {
            cancel_point();
            ran.fetch_add(1);
        });
        std::printf("cancel_outside\t%llu\n", static_cast<unsigned long long>(ran.load()));
    }
    {
        // Loops from several threads at once (one holds the pool, the others
        // run on their own threads), loops inside loops and many short loops
        // in a row: every index runs once, and no call waits forever.
        std::vector<std::uint64_t> totals(4, 0);
        std::vector<std::thread> callers;
        // Four threads run 300 rounds each; a round sums i*8+j over 0..511, which is 130816, so
        // each total should be 39244800.
        for (std::size_t c = 0; c < totals.size(); ++c)
            callers.emplace_back([&totals, c] {
                for (int round = 0; round < 300; ++round) {
                    std::vector<std::uint64_t> slots(64, 0);
                    parallel_for(slots.size(), [&](std::size_t i) {
                        std::vector<std::uint64_t> inner(8, 0);
                        parallel_for(inner.size(), [&](std::size_t j) { inner[j] = i * 8 + j; });
                        // slots[i] is written only by the task for index i, so no synchronisation
                        // is needed.
                        for (std::uint64_t v : inner) slots[i] += v;
                    });
                    for (std::uint64_t v : slots) totals[c] += v;
                }
            });
        for (std::thread& t : callers) t.join();
        std::printf("pool_callers");
        for (std::uint64_t t : totals) std::printf("\t%llu", static_cast<unsigned long long>(t));
        std::printf("\n");
    }
    {
        // The model-file writer under a limit of `max` bytes (line breaks
        // shown as "|"): indented when that fits, else compact, where the
        // white space, colons and escapes inside strings stay.
        auto write = [](std::size_t max) {
            // The limit is the number of bytes the writer may produce.
            json::Writer w(max);
            w.begin_object();
            w.key("a b").string("say \"x: y\" \\ z");
            w.key("list").begin_array();
            w.integer(std::uint64_t{1});
            w.begin_object();
            w.end_object();
            w.end_array();
            w.end_object();
            std::string text = w.take();
            for (char& c : text)
                if (c == '\n') c = '|';
            return text;
        };
        // Each limit either prints its text (then "ok") or reports the writer's refusal through
        // expect_error.
        for (std::size_t max : {63, 62, 41, 40})
            expect_error(format("writer_{}", max).c_str(), [&] { std::printf("writer_%zu\t%s\n", max, write(max).c_str()); });
        // A document nested deeper than the reader takes is refused, compact
        // or not.
        auto nest = [](std::size_t depth) {
            // A limit of 50000 bytes is large enough that only the depth decides.
            json::Writer w(50'000);
            for (std::size_t d = 0; d < depth; ++d) w.begin_array();
            for (std::size_t d = 0; d < depth; ++d) w.end_array();
            std::printf("nested_%zu\t%zu\n", depth, w.take().size());
        };
        // kMaxDepth is expected to pass and one level more to be refused.
        expect_error("nested_deepest", [&] { nest(json::kMaxDepth); });
        expect_error("nested_deeper", [&] { nest(json::kMaxDepth + 1); });
    }
    return 0;
}
