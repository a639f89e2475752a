// Byte strings written as hex text ("60 00 00 00"), for the 6LoWPAN tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lowpan_test {

using bytes = std::vector<uint8_t>;

inline bytes hex(const std::string &s) {
    bytes out;
    std::string digits;
    for (char c : s) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace lowpan_test
