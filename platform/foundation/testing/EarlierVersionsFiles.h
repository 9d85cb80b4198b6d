#pragma once
// Files as the version before the writing line left them, written here by their own format: a marker
// of pending row deletions with no line of its writing, and a file of held records headed "held
// records 1" whose records are checked as that version checked them (a header's checksum over its
// kind too, a trailer over the body alone).
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace earlier_versions {

// A row's fingerprint as a marker keeps it: FNV-1a of the column's bytes, never 0.
inline uint64_t rowFingerprint(std::string_view content) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : content) hash = (hash ^ c) * 1099511628211ull;
    return hash ? hash : 1;
}

// The text of a marker, and of a held record of rows, as that version wrote both.
inline std::string markerText(const std::map<int64_t, uint64_t>& rows) {
    std::string text = "pending row deletions 1\n";
    for (const auto& [id, fingerprint] : rows)
        text += std::to_string(id) + ' ' + std::to_string(fingerprint) + '\n';
    return text;
}

inline uint32_t crc32Of(std::string_view bytes) {
    uint32_t crc = 0xffffffffu;
    for (const unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

template <typename T>
void append(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// One record (kind 1) or settlement (kind 2) of ids, framed as that version framed it.
inline std::string frame(uint8_t kind, uint64_t id, std::string_view body) {
    std::string out;
    append(out, uint32_t{0x43455248});
    append(out, kind);
    append(out, id);
    append(out, static_cast<uint32_t>(body.size()));
    append(out, crc32Of(out));
    out.append(body);
    append(out, crc32Of(body));
    return out;
}

inline std::string settlementBody(const std::vector<uint64_t>& ids) {
    std::string body;
    for (const uint64_t id : ids) append(body, id);
    return body;
}

// A whole file of held records: each of `records` (id, bytes) in order.
inline std::string heldRecordsFile(const std::vector<std::pair<uint64_t, std::string>>& records) {
    std::string file = "held records 1\n";
    for (const auto& [id, bytes] : records) file += frame(1, id, bytes);
    return file;
}

}  // namespace earlier_versions
