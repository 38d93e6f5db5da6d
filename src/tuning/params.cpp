/*
 * Implements the shared tuning vocabulary: how a value converts to a number or a text and how it
 * prints in messages, with UTF-8 aware quoting of texts; the check of a space; one seeded draw of
 * a configuration; the expansion of a grid; and the choice of the best trial. Checking, drawing
 * and expansion walk the names through sorted_names, so the same space and generator give the same
 * maps and the same first error. select_best takes the trial list by value and moves it into the
 * result it builds.
 */
#include "tuning/params.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "error.h"

namespace orvex::tuning {

namespace {

// Appends code point `c` as \u{hex} (lowercase hex digits).
void append_unicode_escape(std::string& out, std::uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

// The length of the UTF-8 sequence starting at s[i] and its code point, or 0
// for a byte that does not start a well-formed sequence.
std::size_t utf8_decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    // The lead byte fixes the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four; a continuation byte, or 0xF8 and above, gives 0.
    std::size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text also counts as malformed.
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c0 : len == 2 ? (c0 & 0x1Fu) : len == 3 ? (c0 & 0x0Fu) : (c0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) >> 6) != 0x2) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3Fu);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values past
    // 0x10FFFF, and the surrogates D800 to DFFF.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The text between double quotes with the escapes of the debug form: quote,
// backslash, tab, carriage return, line feed and NUL by a backslash; other
// control characters as \u{hex}; a byte that is not UTF-8 as the replacement
// character's escape.
std::string quoted_debug(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8_decode(s, i, cp);
        // A bad byte is replaced and skipped on its own, so decoding restarts at the very next
        // byte; two stray bytes give two escapes.
        if (len == 0) {
            append_unicode_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    append_unicode_escape(out, cp);
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace

std::string debug_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    const double a = std::fabs(v);
    // The zero test is needed because 0 < 1e-4 would otherwise send zero to the exponent form.
    if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
        // Shortest digits in exponent form, the exponent without sign padding:
        // 1e-5, 1.5e16.
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string sci(buf, res.ptr);
        const auto e = sci.find('e');
        // to_chars writes the exponent with a sign and padding, e.g. 1e-05 or 1.5e+16; parsing it
        // as an integer and printing it again gives 1e-5 and 1.5e16.
        const int exp10 = std::stoi(sci.substr(e + 1));
        return sci.substr(0, e) + "e" + std::to_string(exp10);
    }
    std::string plain = fmt_num(v);
    // A whole number printed without a point gets .0 appended, so the text still reads as a float.
    if (plain.find('.') == std::string::npos) plain += ".0";
    return plain;
}

const std::string& ParamValue::as_str() const {
    if (const auto* s = std::get_if<3>(&v_)) return *s;
    raise_invalid("expected a string parameter value, got " + debug());
}

double ParamValue::as_f64() const {
    switch (kind()) {
        case Kind::Float: return std::get<0>(v_);
        // Integers beyond 2^53 in magnitude round to the nearest double here.
        case Kind::Int: return static_cast<double>(std::get<1>(v_));
        case Kind::Bool: return std::get<2>(v_) ? 1.0 : 0.0;
        case Kind::Str: break;
    }
    // Reached only for a Str; the text is embedded unescaped, unlike in debug().
    raise_invalid("expected a numeric parameter value, got string \"" + std::get<3>(v_) + "\"");
}

std::string ParamValue::debug() const {
    switch (kind()) {
        case Kind::Float: return "Float(" + debug_float(std::get<0>(v_)) + ")";
        case Kind::Int: return "Int(" + std::to_string(std::get<1>(v_)) + ")";
        case Kind::Bool: return std::string("Bool(") + (std::get<2>(v_) ? "true" : "false") + ")";
        case Kind::Str: break;
    }
    return "Str(" + quoted_debug(std::get<3>(v_)) + ")";
}

void validate_param_space(const ParamSpace& space) {
    for (const std::string_view name : sorted_names(space)) {
        const ParamDistribution& d = space.find(std::string(name))->second;
        if (const auto* u = std::get_if<Uniform>(&d)) {
            // The test is written as a negation so that NaN bounds, for which every comparison is
            // false, also fail; low equal to high is allowed.
            if (!(std::isfinite(u->low) && std::isfinite(u->high) && u->low <= u->high))
                raise_invalid(format("param '{}': Uniform bounds must be finite with low <= high, got ({}, {})", name,
                                     u->low, u->high));
        } else if (const auto* l = std::get_if<LogUniform>(&d)) {
            if (!(std::isfinite(l->low) && std::isfinite(l->high) && 0.0 < l->low && l->low <= l->high))
                raise_invalid(format("param '{}': LogUniform bounds must be finite with 0 < low <= high, got ({}, {})",
                                     name, l->low, l->high));
        } else if (std::get<Choice>(d).values.empty()) {
            raise_invalid(format("param '{}': Choice requires at least one value", name));
        }
    }
}

ParamMap sample_param_space(const ParamSpace& space, Rng& rng) {
    ParamMap out;
    out.reserve(space.size());
    for (const std::string_view name : sorted_names(space)) {
        std::string key(name);
        const ParamDistribution& d = space.find(key)->second;
        if (const auto* u = std::get_if<Uniform>(&d)) {
            // E.g. Uniform(2, 4) with u = 0.25 gives Float(2.5).
            out.emplace(std::move(key), ParamValue::Float(u->low + unit_draw(rng) * (u->high - u->low)));
        } else if (const auto* l = std::get_if<LogUniform>(&d)) {
            const double a = std::log10(l->low), b = std::log10(l->high);
            // E.g. LogUniform(0.001, 0.1): a = -3 and b = -1, and u = 0.5 gives 10^-2 = 0.01.
            out.emplace(std::move(key), ParamValue::Float(std::pow(10.0, a + unit_draw(rng) * (b - a))));
        } else {
            const auto& values = std::get<Choice>(d).values;
            ORVEX_REQUIRE(!values.empty(), "sample_param_space: a Choice without values (the space was not validated)");
            out.emplace(std::move(key), values[static_cast<std::size_t>(rng.below(values.size()))]);
        }
    }
    return out;
}

std::vector<ParamMap> cartesian_product(const ParamGrid& grid) {
    const std::vector<std::string_view> names = sorted_names(grid);
    std::vector<const std::vector<ParamValue>*> lists;
    lists.reserve(names.size());
    for (const std::string_view name : names) {
        lists.push_back(&grid.find(std::string(name))->second);
        // A name with an empty list ends the expansion at once, before any map is built.
        if (lists.back()->empty()) return {};
    }
    std::vector<ParamMap> out;
    std::vector<std::size_t> pos(names.size(), 0);
    // E.g. a: [1, 2] and b: [x, y, z] give (1,x), (1,y), (1,z), (2,x), (2,y), (2,z).
    while (true) {
        ParamMap m;
        m.reserve(names.size());
        for (std::size_t k = 0; k < names.size(); ++k) m.emplace(std::string(names[k]), (*lists[k])[pos[k]]);
        out.push_back(std::move(m));
        // Advance like an odometer, the last name fastest; done when the
        // first name's counter wraps (at once for an empty grid).
        std::size_t k = names.size();
        while (k > 0) {
            --k;
            if (++pos[k] < lists[k]->size()) break;
            pos[k] = 0;
            if (k == 0) return out;
        }
        // With no names the inner loop never runs, so without this check the loop would keep
        // pushing empty configurations; it stops after the single one.
        if (names.empty()) return out;
    }
}

TuneResult TuneResult::select_best(std::vector<TrialResult> all_results, std::string measure, bool maximize) {
    if (all_results.empty())
        raise_invalid("tuning produced no candidates to select from (n_iter=0 or an empty grid?)");
    std::size_t best = 0;
    for (std::size_t i = 1; i < all_results.size(); ++i) {
        // E.g. maximising [0.8, 0.9, 0.9] ends at index 2, minimising [0.3, 0.3] stays at index 0,
        // and [NaN, 0.5] picks 0.5 in either direction.
        const double cur = all_results[best].second, s = all_results[i].second;
        bool replace;
        if (std::isnan(cur) != std::isnan(s))
            replace = std::isnan(cur);  // a number always beats NaN
        else if (std::isnan(s))
            replace = maximize;  // both NaN: the tie rule of the direction
        else
            replace = maximize ? !(cur > s) : s < cur;
        if (replace) best = i;
    }
    TuneResult r;
    // The best entry is copied before all_results is moved into the result; moving first would
    // leave nothing to copy from.
    r.best_params = all_results[best].first;
    r.best_score = all_results[best].second;
    r.all_results = std::move(all_results);
    r.measure = std::move(measure);
    r.maximize = maximize;
    return r;
}

}  // namespace orvex::tuning
