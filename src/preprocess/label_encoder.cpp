/*
 * Builds a LabelEncoder from labels and maps labels to codes with it. Both fit overloads gather
 * views of the labels into one vector for from_sorted_unique, which sorts and deduplicates it and
 * gives each distinct label its index as code; both encode overloads go through encode_all.
 */
#include "preprocess/label_encoder.h"

#include <algorithm>

#include "error.h"

namespace orvex {

LabelEncoder LabelEncoder::from_sorted_unique(std::vector<std::string_view>&& distinct) {
    // string_view compares bytes as unsigned chars, which is UTF-8 byte order.
    std::sort(distinct.begin(), distinct.end());
    // std::unique only removes adjacent duplicates, so it must run after the sort.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    LabelEncoder enc;
    enc.classes_.reserve(distinct.size());
    enc.code_.reserve(distinct.size());
    for (std::string_view s : distinct) {
        // The key and the classes_ entry are owned copies, so the encoder does not depend on the
        // caller's strings after fit returns.
        enc.code_.emplace(std::string(s), enc.classes_.size());
        enc.classes_.emplace_back(s);
    }
    return enc;
}

LabelEncoder LabelEncoder::fit(std::span<const std::string_view> labels) {
    return from_sorted_unique(std::vector<std::string_view>(labels.begin(), labels.end()));
}

LabelEncoder LabelEncoder::fit(std::span<const std::string> labels) {
    return from_sorted_unique(std::vector<std::string_view>(labels.begin(), labels.end()));
}

template <class S>
std::vector<std::uint64_t> LabelEncoder::encode_all(std::span<const S> labels) const {
    std::vector<std::uint64_t> out;
    out.reserve(labels.size());
    for (const S& s : labels) {
        auto it = code_.find(std::string_view(s));
        if (it == code_.end()) raise(OrvexError::other("unknown label: " + std::string(s)));
        out.push_back(it->second);
    }
    return out;
}

std::vector<std::uint64_t> LabelEncoder::encode(std::span<const std::string_view> labels) const {
    return encode_all(labels);
}

std::vector<std::uint64_t> LabelEncoder::encode(std::span<const std::string> labels) const {
    return encode_all(labels);
}

}  // namespace orvex
