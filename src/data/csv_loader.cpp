#include "data/csv_loader.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "data/csv_reader.h"
#include "error.h"
#include "preprocess/label_encoder.h"

namespace orvex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Col : std::uint8_t { Numeric, Text, Target };

// The file after one pass: the numeric feature cells already converted, the
// target cells kept as text. Text columns are read again from the source.
struct Scan {
    std::unique_ptr<CsvSource> source;
    std::vector<std::string> header;
    std::optional<std::size_t> target;  // file column of the target
    std::vector<Col> kind;              // per file column
    std::vector<std::size_t> feature;   // file column -> feature index
    std::size_t n_features = 0;
    std::size_t rows = 0;
    std::vector<double> x;                // rows x n_features, row-major
    std::string target_text;              // target cells, untrimmed, back to back
    std::vector<std::size_t> target_end;  // end of row i's cell in target_text

    std::string_view target_cell(std::size_t i) const {
        const std::size_t b = i == 0 ? 0 : target_end[i - 1];
        return std::string_view(target_text).substr(b, target_end[i] - b);
    }
};

// Runs `step` on the next record. When the record runs past the buffered
// input, `undo` takes back what `step` did so far, the source reads on, and
// the record is read again. False at the end of the input.
template <class Step, class Undo>
bool read_record(CsvSource& src, CsvCursor& cur, Step&& step, Undo&& undo) {
    for (;;) {
        const char* mark = cur.pos();
        const std::uint64_t line = cur.line();
        try {
            if (!cur.next_record()) return false;
            step();
            return true;
        } catch (const NeedMoreInput&) {
            undo();
            src.refill(mark);
            cur.reset(src.begin(), src.end(), src.complete(), line);
        }
    }
}

std::vector<std::string> read_header(CsvSource& src, CsvCursor& cur) {
    std::vector<std::string> header;
    std::string scratch;
    read_record(
        src, cur, [&] { while (!cur.record_done()) header.emplace_back(cur.read(scratch)); },
        [&] { header.clear(); });
    return header;
}

Scan scan(const CsvLoader& cfg) {
    Scan s;
    s.source = std::make_unique<CsvSource>(cfg.path);
    CsvSource& src = *s.source;
    CsvCursor cur(src.begin(), src.end(), src.complete(), cfg.delimiter);
    s.header = read_header(src, cur);
    if (s.header.empty()) return s;  // nothing but empty lines: no header, no rows

    const std::size_t n_cols = s.header.size();
    if (cfg.target) {
        auto it = std::find(s.header.begin(), s.header.end(), *cfg.target);
        if (it != s.header.end()) s.target = static_cast<std::size_t>(it - s.header.begin());
    }
    s.kind.resize(n_cols);
    s.feature.resize(n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) {
        if (j == s.target) {
            s.kind[j] = Col::Target;
            continue;
        }
        const bool named = std::find(cfg.categorical.begin(), cfg.categorical.end(), s.header[j]) != cfg.categorical.end();
        s.kind[j] = named ? Col::Text : Col::Numeric;
        s.feature[j] = s.n_features++;
    }

    // A record holds a delimiter between each two fields and a line break
    // after it (the last one aside).
    std::size_t bound = src.estimate_records(cur.pos(), n_cols);
    if (cfg.max_rows) bound = static_cast<std::size_t>(std::min<std::uint64_t>(bound, *cfg.max_rows));
    const std::size_t nf = s.n_features;
    if (nf == 0 || bound <= std::numeric_limits<std::size_t>::max() / sizeof(double) / nf) s.x.reserve(bound * nf);
    s.target_end.reserve(bound);

    std::string scratch;
    std::vector<std::size_t> flipped;  // columns this record turned into text columns
    const auto step = [&] {
        const std::size_t base = s.x.size();
        s.x.resize(base + nf);
        double* out = s.x.data() + base;
        for (std::size_t j = 0; j < n_cols; ++j) {
            if (cur.record_done()) cur.fail_field_count(n_cols);
            switch (s.kind[j]) {
            case Col::Numeric: {
                double& v = out[s.feature[j]];
                if (cur.read_plain_number(v)) break;
                const std::string_view cell = trim_ws(cur.read(scratch));
                if (is_missing(cell)) {
                    v = kNaN;
                } else if (std::optional<double> num = parse_number(cell)) {
                    v = *num;
                } else {
                    s.kind[j] = Col::Text;  // one non-number is enough: the whole column is encoded later
                    flipped.push_back(j);
                }
                break;
            }
            case Col::Text: cur.skip(); break;
            case Col::Target:
                s.target_text.append(cur.read(scratch));
                s.target_end.push_back(s.target_text.size());
                break;
            }
        }
        if (!cur.record_done()) cur.fail_field_count(n_cols);
    };
    const auto undo = [&] {
        s.x.resize(s.rows * nf);
        s.target_end.resize(std::min(s.target_end.size(), s.rows));
        s.target_text.resize(s.target_end.empty() ? 0 : s.target_end.back());
        for (std::size_t j : flipped) s.kind[j] = Col::Numeric;
        flipped.clear();
    };
    while (!(cfg.max_rows && s.rows >= *cfg.max_rows) && read_record(src, cur, step, undo)) {
        ++s.rows;
        flipped.clear();  // kept for good
    }
    return s;
}

// Distinct texts in first-seen order, each cell pointing at its entry.
class Interner {
public:
    // `stable` tells whether `text` outlives the interner; otherwise the
    // first copy of each distinct text is kept.
    std::size_t id(std::string_view text, bool stable) {
        auto it = ids_.find(text);
        if (it != ids_.end()) return it->second;
        if (!stable) text = owned_.emplace_back(text);
        ids_.emplace(text, distinct_.size());
        distinct_.push_back(text);
        return distinct_.size() - 1;
    }
    // Code of each id under a label encoder fitted on the distinct texts.
    std::vector<std::uint64_t> codes() const {
        const LabelEncoder enc = LabelEncoder::fit(std::span<const std::string_view>(distinct_));
        return enc.encode(std::span<const std::string_view>(distinct_));
    }

private:
    std::unordered_map<std::string_view, std::size_t> ids_;
    std::vector<std::string_view> distinct_;
    std::deque<std::string> owned_;
};

[[noreturn]] void fail_changed(const std::string& path) {
    raise(OrvexError::csv(format("'{}' changed while it was being read", path)));
}

[[noreturn]] void fail_missing_target(std::string_view cell, std::size_t row) {
    raise(OrvexError::csv(format("target value '{}' at data row {} is missing -- drop the row or fill the target before "
                                 "loading (features may be missing, the target may not)",
                                 cell, row)));
}

// Locates the target column and refuses missing target cells, in the order
// in which these failures are reported.
void check_target(const CsvLoader& cfg, const Scan& s) {
    if (s.rows == 0) raise(OrvexError::empty_dataset());
    if (!cfg.target) raise_invalid("target column not specified");
    if (!s.target) raise(OrvexError::feature_not_found(*cfg.target));
    for (std::size_t i = 0; i < s.rows; ++i)
        if (is_missing(s.target_cell(i))) fail_missing_target(s.target_cell(i), i);
}

std::vector<std::uint64_t> class_labels(const Scan& s) {
    std::vector<std::uint64_t> labels(s.rows);
    if (parse_unsigned(trim_ws(s.target_cell(0)))) {
        for (std::size_t i = 0; i < s.rows; ++i) {
            const std::string_view t = trim_ws(s.target_cell(i));
            const std::optional<std::uint64_t> v = parse_unsigned(t);
            if (!v) raise(OrvexError::csv(format("cannot parse target '{}' as integer", t)));
            if (*v > kMaxCsvClassLabel)
                raise(OrvexError::csv(format("target '{}' at data row {} is too large for a class label (at most {}; "
                                             "every label up to the largest becomes a class) -- renumber the classes "
                                             "from 0 before loading",
                                             t, i, kMaxCsvClassLabel)));
            labels[i] = *v;
        }
        return labels;
    }
    // Text targets are numbered in first-seen order while read (the byte
    // order comes after), so the first id past the label limit is the first
    // text that would make one class too many.
    Interner texts;
    for (std::size_t i = 0; i < s.rows; ++i) {
        const std::string_view t = trim_ws(s.target_cell(i));
        labels[i] = texts.id(t, true);
        if (labels[i] > kMaxCsvClassLabel)
            raise(OrvexError::csv(format("target '{}' at data row {} is one class too many (at most {} distinct texts; "
                                         "every distinct text becomes a class) -- merge or drop rare classes before "
                                         "loading",
                                         t, i, kMaxCsvClassLabel + 1)));
    }
    const std::vector<std::uint64_t> codes = texts.codes();
    for (std::uint64_t& l : labels) l = codes[l];
    return labels;
}

std::vector<double> regression_targets(const Scan& s) {
    std::vector<double> y(s.rows);
    for (std::size_t i = 0; i < s.rows; ++i) {
        const std::string_view cell = s.target_cell(i);
        const std::optional<double> v = parse_number(trim_ws(cell));
        if (!v) raise(OrvexError::csv(format("cannot parse target '{}' as number", cell)));
        if (!std::isfinite(*v)) raise(OrvexError::csv(format("target value '{}' at data row {} is not finite", cell, i)));
        y[i] = *v;
    }
    return y;
}

struct Features {
    Matrix x;
    std::vector<std::string> names;
    std::vector<std::uint64_t> categorical;  // feature positions, ascending
};

// Label-encodes the text columns (read again from the file text) and hands
// over the feature block.
Features finish_features(const CsvLoader& cfg, Scan& s) {
    for (const std::string& name : cfg.categorical)
        if (std::find(s.header.begin(), s.header.end(), name) == s.header.end())
            raise(OrvexError::feature_not_found(name));

    Features f;
    std::vector<std::size_t> text_cols;
    for (std::size_t j = 0; j < s.kind.size(); ++j) {
        if (s.kind[j] == Col::Target) continue;
        f.names.push_back(s.header[j]);
        if (s.kind[j] == Col::Text) {
            text_cols.push_back(j);
            f.categorical.push_back(s.feature[j]);
        }
    }
    if (!text_cols.empty()) {
        const std::size_t nf = s.n_features;
        std::vector<Interner> texts(text_cols.size());
        CsvSource& src = *s.source;
        src.rewind();
        CsvCursor cur(src.begin(), src.end(), src.complete(), cfg.delimiter);
        if (read_header(src, cur) != s.header) fail_changed(cfg.path);
        std::string scratch;
        std::size_t i = 0;
        const auto step = [&] {
            std::size_t next = 0;  // index into text_cols
            for (std::size_t j = 0; next < text_cols.size(); ++j) {
                if (cur.record_done()) cur.fail_field_count(s.header.size());
                if (j != text_cols[next]) {
                    cur.skip();
                    continue;
                }
                const std::string_view cell = trim_ws(cur.read(scratch));
                s.x[i * nf + s.feature[j]] = is_missing(cell) ? kNaN : static_cast<double>(texts[next].id(cell, false));
                ++next;
            }
            while (!cur.record_done()) cur.skip();
        };
        // Cells read before running out of input are read again on the retry
        // and get the same ids; nothing to take back.
        for (; i < s.rows; ++i)
            if (!read_record(src, cur, step, [] {})) fail_changed(cfg.path);
        for (std::size_t k = 0; k < text_cols.size(); ++k) {
            const std::vector<std::uint64_t> codes = texts[k].codes();
            const std::size_t col = s.feature[text_cols[k]];
            for (std::size_t i = 0; i < s.rows; ++i) {
                double& v = s.x[i * nf + col];
                if (!std::isnan(v)) v = static_cast<double>(codes[static_cast<std::size_t>(v)]);
            }
        }
    }
    f.x = Matrix(s.rows, s.n_features, std::move(s.x));
    return f;
}

}  // namespace

ClassificationTask CsvLoader::load_classif() const {
    Scan s = scan(*this);
    check_target(*this, s);
    std::vector<std::uint64_t> y = class_labels(s);
    Features f = finish_features(*this, s);
    return ClassificationTask::make("csv", std::move(f.x), std::move(y))
        .with_feature_names(std::move(f.names))
        .with_categorical_features(f.categorical);
}

RegressionTask CsvLoader::load_regress() const {
    Scan s = scan(*this);
    check_target(*this, s);
    std::vector<double> y = regression_targets(s);
    Features f = finish_features(*this, s);
    return RegressionTask::make("csv", std::move(f.x), std::move(y))
        .with_feature_names(std::move(f.names))
        .with_categorical_features(f.categorical);
}

}  // namespace orvex
