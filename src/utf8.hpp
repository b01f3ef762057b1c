// UTF-8 validation, one sequence at a time: the one check behind every text
// this library passes on from outside (file name extensions in messages, the
// GPU runtime's error texts).
#pragma once

#include <cstddef>
#include <string_view>

namespace morlu::utf8 {

// The sequence at the start of a text.
struct Sequence {
    // Bytes it takes: the whole sequence when it is well-formed; otherwise
    // the maximal prefix that could still have begun a well-formed one (at
    // least 1), the unit a decoder replaces with one U+FFFD.
    std::size_t length;
    // Well-formed: no overlong form, no surrogate, nothing above U+10FFFF.
    bool valid;
};

// Expects a non-empty text.
constexpr Sequence first_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};
    // Length of the sequence and the allowed range of its second byte; the
    // narrowed ranges exclude overlong forms, surrogates and code points
    // above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t j = 1;
    while (j < text.size() && j < length) {
        const unsigned char b = byte(j);
        if (b < (j == 1 ? low : 0x80) || b > (j == 1 ? high : 0xBF)) break;
        ++j;
    }
    return {j, j == length};
}

}  // namespace morlu::utf8
