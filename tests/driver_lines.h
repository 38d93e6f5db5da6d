// What the key/value test drivers share: one "key<TAB>value" line per
// result, errors and broken preconditions printed in place of the value.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace orvex::test {

// Runs f; an OrvexException prints "key<TAB>error <display text>", a
// PreconditionError "key<TAB>abort <message>".
template <class F>
void report(const std::string& key, F&& f) {
    try {
        f();
    } catch (const OrvexException& e) {
        std::printf("%s\terror %s\n", key.c_str(), e.error().display().c_str());
    } catch (const PreconditionError& e) {
        std::printf("%s\tabort %s\n", key.c_str(), e.what());
    }
}

// Appends `piece` after a space unless `s` is empty.
inline void add(std::string& s, const std::string& piece) {
    if (!s.empty()) s += ' ';
    s += piece;
}

// The numbers in shortest form, separated by spaces.
template <class T>
std::string join(std::span<const T> v) {
    std::string s;
    for (const T& x : v) add(s, fmt_num(x));
    return s;
}
template <class T>
std::string join(const std::vector<T>& v) {
    return join(std::span<const T>(v));
}
inline std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) add(s, x);
    return s;
}

}  // namespace orvex::test
