// Debug forms of check inputs and values, as failure reports print them.
//
//   compact: 7    [1, 2, 3]    []    (0, [1, 2])    [(0, [1]), (1, [])]
//   pretty:  integers as compact; a non-empty list or byte string opens a
//            bracket, prints each element on its own line indented four
//            spaces deeper and followed by ",", and closes at the opening
//            bracket's indentation.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace proptest {

template <class T>
struct is_list : std::false_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_list<std::span<T, N>> : std::true_type {};

template <class T>
std::string debug(const T& v);

template <class A, class B>
std::string debug(const std::pair<A, B>& p) {
    return "(" + debug(p.first) + ", " + debug(p.second) + ")";
}

template <class T>
std::string debug(const T& v) {
    if constexpr (std::integral<T>) {
        return std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
    } else if constexpr (is_list<T>::value) {
        std::string s = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) s += ", ";
            first = false;
            s += debug(e);
        }
        return s + "]";
    } else {
        static_assert(sizeof(T) == 0, "no debug form for this type");
    }
}

template <class T>
std::string pretty(const T& v, int indent = 0) {
    if constexpr (is_list<T>::value) {
        if (std::empty(v)) return "[]";
        std::string s = "[\n";
        const std::string pad(static_cast<std::size_t>(indent + 4), ' ');
        for (const auto& e : v) s += pad + pretty(e, indent + 4) + ",\n";
        return s + std::string(static_cast<std::size_t>(indent), ' ') + "]";
    } else {
        return debug(v);
    }
}

}  // namespace proptest
