/*
 * Turns property-list bytes into owned libplist trees and reads and writes node values where
 * libplist's own accessors fall short. parse screens its input first: binary lists go through
 * BinaryPlistReader, while XML text is scanned for element depth before libplist sees it.
 * arrayItems and forEachEntry walk containers once with libplist iterators, freeing each iterator
 * and key they are handed. Dates travel through a one-object binary list, built in newDate and
 * read back in dateValue, so the stored double crosses in both directions bit for bit.
 */
#include "platform/foundation/PlistTree.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/foundation/BinaryPlistReader.h"
#include "platform/foundation/Unicode.h"

namespace plist::tree {
namespace {

constexpr char kBinaryMagic[] = "bplist00";
constexpr size_t kMagicSize = 8;
constexpr size_t kTrailerSize = 32;

// Reads `size` bytes, most significant first; for example, {0x01, 0x02} with size 2 gives 0x0102,
// which is 258.
uint64_t readBigEndian(const uint8_t* p, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
    return value;
}

void writeBigEndian(uint8_t* p, uint64_t value, size_t size) {
    // Fills from the last byte backward, shifting `value` right eight bits each step, so 258 with
    // size 2 writes {0x01, 0x02}; any higher bytes of `value` are dropped.
    for (size_t i = size; i-- > 0; value >>= 8) p[i] = static_cast<uint8_t>(value);
}

// libplist parses XML iteratively but frees trees recursively; element nesting is counted the way
// its parser reads the text (comments, CDATA, declarations and processing instructions skipped).
bool xmlDepthAcceptable(const Data& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto skipPast = [&](size_t from, std::string_view terminator) {
        const size_t at = text.find(terminator, from);
        return at == std::string_view::npos ? text.size() : at + terminator.size();
    };
    int depth = 0;
    // Each pass starts at a '<' and leaves `i` past whatever construct began there; once `i`
    // passes the end, or no '<' is left, the loop stops.
    for (size_t i = text.find('<'); i < text.size(); i = text.find('<', i)) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            i = skipPast(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skipPast(i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // Bracket counting keeps a '>' inside a declaration's bracketed part from ending it;
            // only a '>' met at bracket level zero does.
            int brackets = 0;
            for (i += 2; i < text.size() && (text[i] != '>' || brackets > 0); ++i) {
                if (text[i] == '[') ++brackets;
                if (text[i] == ']') --brackets;
            }
            // Steps past the '>'; if the text ended first, `i` lands beyond the end and the loop
            // stops.
            ++i;
        } else if (rest.starts_with("</")) {
            // Closing tags only lower the count and are never checked, so only opening tags can
            // make the scan refuse.
            --depth;
            i = skipPast(i + 2, ">");
        } else {
            const size_t close = text.find('>', i + 1);
            if (close == std::string_view::npos) break;
            // A tag ending in "/>" opens and closes at once and adds no depth.
            if (text[close - 1] != '/') ++depth;
            // With kMaxDepth at 512, up to 513 open elements are allowed; the 514th nested opening
            // tag makes this return false.
            if (depth > kMaxDepth + 1) return false;
            i = close + 1;
        }
    }
    return true;
}

}  // namespace

Node parse(const Data& bytes, std::string* reason) {
    auto refuse = [&](const char* text) {
        if (reason) *reason = text;
        return Node();
    };
    if (bytes.empty()) return refuse("The data is empty.");
    // libplist takes the length as a uint32_t, so anything longer is refused here rather than cut
    // short by the cast below.
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        return refuse("The data is too large for a property list.");
    const auto* chars = reinterpret_cast<const char*>(bytes.data());
    const auto size = static_cast<uint32_t>(bytes.size());
    plist_t root = nullptr;
    if (BinaryPlistReader::isBinary(bytes)) {
        // bearable fills in `reason` on its own, so there is no refuse call here.
        if (!BinaryPlistReader::bearable(bytes, reason)) return Node();
        plist_from_bin(chars, size, &root);
    } else {
        if (!xmlDepthAcceptable(bytes)) return refuse("The property list is nested too deeply.");
        plist_from_xml(chars, size, &root);
    }
    // libplist leaves `root` null on bytes it cannot parse, whichever reader ran.
    if (!root) return refuse("The data is not a property list.");
    return Node(root);
}

std::vector<plist_t> arrayItems(plist_t array) {
    std::vector<plist_t> items;
    // Only the capacity comes from the size call; the items themselves come from a single pass of
    // the iterator.
    items.reserve(plist_array_get_size(array));
    plist_array_iter iter = nullptr;
    plist_array_new_iter(array, &iter);
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(array, iter, &item);
        // The iterator hands back a null item once the array is exhausted.
        if (!item) break;
        items.push_back(item);
    }
    std::free(iter);
    return items;
}

bool forEachEntry(plist_t dictionary, const std::function<bool(const char* key, plist_t item)>& visit) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dictionary, &iter);
    bool completed = true;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dictionary, iter, &key, &item);
        // `visit` is called only for a real item. The key is freed on every pass, including the
        // last one that yields no item, so each key libplist allocates is released.
        const bool visited = item && visit(key, item);
        std::free(key);
        if (!item) break;
        if (!visited) {
            completed = false;
            break;
        }
    }
    std::free(iter);
    return completed;
}

std::optional<Data> serialize(plist_t root, Form form) {
    char* out = nullptr;
    uint32_t length = 0;
    if (form == Form::Binary) {
        plist_to_bin(root, &out, &length);
    } else {
        plist_to_xml(root, &out, &length);
    }
    // No buffer from libplist means the tree could not be written; the caller gets nullopt.
    if (!out) return std::nullopt;
    Data bytes(out, out + length);
    if (form == Form::Binary) {
        // Each buffer goes back through the free function that matches the writer that made it.
        plist_to_bin_free(out);
    } else {
        plist_to_xml_free(out);
    }
    return bytes;
}

int64_t integerValue(plist_t node) {
    uint64_t bits = 0;
    plist_get_uint_val(node, &bits);
    // Reinterprets the stored bit pattern, so -1, stored by newInteger as 0xFFFFFFFFFFFFFFFF,
    // reads back as -1.
    return static_cast<int64_t>(bits);
}

// libplist 2.2 keeps a date as a double but hands it in and out as int32 seconds plus
// microseconds: the seconds overflow beyond 2069 and the sign of a fraction before 2001 is lost.
// A one-object binary list carries the double unchanged in both directions.
plist_t newDate(double secondsSinceReference) {
    // The buffer holds the 8-byte magic, a marker byte followed by the 8-byte double, one more
    // byte, and a 32-byte trailer. The trailer fields set below are what plist_from_bin needs to
    // find and read that single object.
    uint8_t list[kMagicSize + 9 + 1 + kTrailerSize] = {};
    std::memcpy(list, kBinaryMagic, kMagicSize);
    list[8] = 0x33;
    // The double's raw bits are written big-endian, so no conversion of the value takes place.
    writeBigEndian(list + 9, std::bit_cast<uint64_t>(secondsSinceReference), 8);
    list[17] = 8;
    uint8_t* trailer = list + 18;
    trailer[6] = 1;
    trailer[7] = 1;
    writeBigEndian(trailer + 8, 1, 8);
    writeBigEndian(trailer + 24, 17, 8);
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(list), sizeof list, &node);
    return node;
}

double dateValue(plist_t node) {
    char* out = nullptr;
    uint32_t length = 0;
    // Writing the node out as binary puts its double back in the same place newDate wrote it.
    plist_to_bin(node, &out, &length);
    double seconds = 0;
    // The double is read only when the buffer is long enough and carries the same marker byte
    // newDate writes at offset 8; otherwise the result stays 0.
    if (out && length >= kMagicSize + 9 && static_cast<uint8_t>(out[8]) == 0x33) {
        seconds = std::bit_cast<double>(readBigEndian(reinterpret_cast<const uint8_t*>(out) + 9, 8));
    }
    if (out) plist_to_bin_free(out);
    return seconds;
}

std::optional<std::string> textValue(plist_t node) {
    uint64_t length = 0;
    const char* chars = plist_get_string_ptr(node, &length);
    // libplist keeps a UTF-16 string's NUL and its tail; a one-byte string ends at its NUL. Both
    // read up to it, as every reader of the tree sees them.
    std::string text = chars ? std::string(chars, std::find(chars, chars + length, '\0')) : std::string();
    // The check runs on the text up to the NUL, so bytes after it do not affect the result.
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

Data dataValue(plist_t node) {
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    // A node without a data pointer gives empty Data.
    return bytes ? Data(bytes, bytes + length) : Data();
}

}  // namespace plist::tree
