// Hex text to bytes and back, for test vectors.
#pragma once

#include <string>
#include <vector>

// A last odd digit is dropped, so "abc" gives the one byte 0xab, and a pair such as "zz" makes
// std::stoi throw std::invalid_argument.
inline std::vector<unsigned char> from_hex(const std::string &h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0x4b becomes "4b".
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const std::vector<unsigned char> &v) {
    return to_hex(v.data(), v.size());
}
