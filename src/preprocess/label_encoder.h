// Maps text labels to integer codes: the distinct labels sorted by their
// bytes, numbered from 0.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvex {

class LabelEncoder {
public:
    // Distinct labels (byte-for-byte equal ones collapse), in ascending byte
    // order; a label's code is its position.
    static LabelEncoder fit(std::span<const std::string_view> labels);
    static LabelEncoder fit(std::span<const std::string> labels);

    // One code per label, in input order; throws Other "unknown label: {}"
    // for the first label not seen by `fit`.
    std::vector<std::uint64_t> encode(std::span<const std::string_view> labels) const;
    std::vector<std::uint64_t> encode(std::span<const std::string> labels) const;

    const std::vector<std::string>& classes() const { return classes_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static LabelEncoder from_sorted_unique(std::vector<std::string_view>&& distinct);
    template <class S>
    std::vector<std::uint64_t> encode_all(std::span<const S> labels) const;

    std::vector<std::string> classes_;
    std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> code_;
};

}  // namespace orvex
