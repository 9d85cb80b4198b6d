#pragma once
// Raw bytes, as the design's NSData.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Data = std::vector<uint8_t>;

// Copied between pointers of the element type itself, which is one block copy: from iterators of
// another character type the copy goes byte by byte (a batch's whole payload passes here).
inline Data dataFromString(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    return Data(bytes, bytes + s.size());
}
inline std::string stringFromData(const Data& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
