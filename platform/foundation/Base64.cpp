#include "platform/foundation/Base64.h"

#include <array>
#include <cstring>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> table{};
    for (auto& t : table) t = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kTable = makeTable();

// The four sextets of a group, each already in its place among the group's 24 bits; any character
// outside the alphabet sets the top bit, so one test over the four finds it.
constexpr uint32_t kNotInAlphabet = 0x80000000u;
constexpr std::array<uint32_t, 256> makeShiftedTable(int shift) {
    std::array<uint32_t, 256> table{};
    for (size_t c = 0; c < 256; ++c)
        table[c] = kTable[c] < 0 ? kNotInAlphabet : static_cast<uint32_t>(kTable[c]) << shift;
    return table;
}
constexpr std::array<std::array<uint32_t, 256>, 4> kShifted = {makeShiftedTable(18), makeShiftedTable(12),
                                                               makeShiftedTable(6), makeShiftedTable(0)};

// Each pair of alphabet characters for a 12-bit value: half the lookups of one per sextet.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t n = 0; n < 4096; ++n) pairs[n] = {kAlphabet[n >> 6], kAlphabet[n & 63]};
    return pairs;
}
constexpr auto kPairs = makePairTable();

// Decodes the alphabet characters of `text` into bytes, skipping every other character. The
// bytes are written in place: the log store decodes every stored log it loads.
Data decodeSkippingUnknown(std::string_view text) {
    Data out(text.size() * 3 / 4);
    uint8_t* next = out.data();
    uint32_t buffer = 0;
    int bits = 0;
    const auto sextetAt = [&](size_t i) { return kTable[static_cast<uint8_t>(text[i])]; };
    for (size_t i = 0; i < text.size();) {
        // Four alphabet characters on a byte boundary, the rule in stored text, are three bytes.
        if (bits == 0 && i + 4 <= text.size()) {
            const auto at = [&](size_t k) { return kShifted[k][static_cast<uint8_t>(text[i + k])]; };
            const uint32_t group = at(0) | at(1) | at(2) | at(3);
            if (!(group & kNotInAlphabet)) {
                *next++ = static_cast<uint8_t>(group >> 16);
                *next++ = static_cast<uint8_t>(group >> 8);
                *next++ = static_cast<uint8_t>(group);
                i += 4;
                continue;
            }
        }
        const int8_t sextet = sextetAt(i++);
        if (sextet < 0) continue;
        buffer = (buffer << 6) | static_cast<uint32_t>(sextet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *next++ = static_cast<uint8_t>(buffer >> bits);
        }
    }
    out.resize(static_cast<size_t>(next - out.data()));
    return out;
}
}  // namespace

std::string base64Encode(const Data& data) {
    // Sized and padded up front, then filled in place: every log the store saves is encoded.
    std::string out((data.size() + 2) / 3 * 4, '=');
    char* next = out.data();
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t n = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        std::memcpy(next, kPairs[n >> 12].data(), 2);
        std::memcpy(next + 2, kPairs[n & 0xFFF].data(), 2);
        next += 4;
    }
    const size_t rest = data.size() - i;
    if (rest > 0) {
        const uint32_t n = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        *next++ = kAlphabet[n >> 18];
        *next++ = kAlphabet[(n >> 12) & 63];
        if (rest == 2) *next = kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<Data> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view sextets = text.substr(0, text.size() - padding);
    for (char c : sextets)
        if (kTable[static_cast<uint8_t>(c)] < 0) return std::nullopt;
    return decodeSkippingUnknown(sextets);
}

Data base64DecodeIgnoringUnknown(std::string_view text) {
    return decodeSkippingUnknown(text);
}
