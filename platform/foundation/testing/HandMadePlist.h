#pragma once
// Binary property lists laid out by hand, for tests of what readers make of them.
#include <cstdint>
#include <vector>

#include "platform/foundation/Data.h"

// A binary list of the given objects (marker and payload each), references of `refSize` bytes,
// two-byte offsets.
inline Data handMadePlist(const std::vector<std::vector<uint8_t>>& objects, uint8_t refSize = 1,
                          uint64_t top = 0) {
    Data bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint8_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(static_cast<uint8_t>(bytes.size() >> 8));
        offsets.push_back(static_cast<uint8_t>(bytes.size()));
        bytes.insert(bytes.end(), object.begin(), object.end());
    }
    const uint64_t table = bytes.size();
    bytes.insert(bytes.end(), offsets.begin(), offsets.end());
    bytes.insert(bytes.end(), 6, 0);
    bytes.push_back(2);
    bytes.push_back(refSize);
    for (uint64_t value : {uint64_t{objects.size()}, top, table})
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
    return bytes;
}

// A small binary property list that expands by every shared reference: `levels` arrays, each holding
// the next one twice, above `leaf` (marker and payload), 2^levels copies of it once expanded.
// One-byte offsets and references, as a hand-made file has them: 28 levels over a boolean are 154
// bytes, 31 over a three-letter string 169.
inline Data expandingPlist(int levels, const std::vector<uint8_t>& leaf) {
    Data bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint8_t> offsets;
    for (int i = 0; i < levels; ++i) {
        offsets.push_back(static_cast<uint8_t>(bytes.size()));
        const auto next = static_cast<uint8_t>(i + 1);
        bytes.insert(bytes.end(), {0xA2, next, next});
    }
    offsets.push_back(static_cast<uint8_t>(bytes.size()));
    bytes.insert(bytes.end(), leaf.begin(), leaf.end());
    const auto table = static_cast<uint8_t>(bytes.size());
    bytes.insert(bytes.end(), offsets.begin(), offsets.end());
    bytes.insert(bytes.end(), 6, 0);
    bytes.insert(bytes.end(), {1, 1});
    for (uint8_t value : {static_cast<uint8_t>(levels + 1), uint8_t{0}, table}) {
        bytes.insert(bytes.end(), 7, 0);
        bytes.push_back(value);
    }
    return bytes;
}
