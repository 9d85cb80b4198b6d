#pragma once
// What a property list holds as one number, for comparing two readings of it: types, values, the
// bytes of texts and data, and the order of items and entries; not how the list shares objects.
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/foundation/BinaryPlistReader.h"

class PlistDigest {
  public:
    static uint64_t of(const BinaryPlistReader& list) { return PlistDigest(list).object(list.top()); }

    // Empty when `bytes` read in place and as libplist reads them give the same list, or are
    // refused for the same reason; else what differs.
    static std::string differenceOfReadings(const Data& bytes) {
        std::string inPlaceReason, libplistReason;
        const auto inPlace = BinaryPlistReader::open(bytes, &inPlaceReason);
        const auto libplist = BinaryPlistReader::openThroughLibplist(bytes, &libplistReason);
        if (inPlace && libplist) return of(*inPlace) == of(*libplist) ? "" : "the lists read differ";
        if (inPlace || libplist) {
            return inPlace ? "libplist refuses what is read in place: " + libplistReason
                           : "libplist reads what is refused in place: " + inPlaceReason;
        }
        return inPlaceReason == libplistReason
                   ? ""
                   : "refused in place for '" + inPlaceReason + "', by libplist for '" + libplistReason + "'";
    }

  private:
    using Type = BinaryPlistReader::Type;
    explicit PlistDigest(const BinaryPlistReader& list) : list_(list) {}

    static uint64_t mix(uint64_t hash, uint64_t value) {
        for (int i = 0; i < 8; ++i, value >>= 8) hash = (hash ^ (value & 0xFF)) * 0x100000001B3ull;
        return hash;
    }
    static uint64_t mix(uint64_t hash, std::string_view bytes) {
        hash = mix(hash, bytes.size());
        for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001B3ull;
        return hash;
    }

    // Each object once, however often it is referred to.
    uint64_t object(BinaryPlistReader::Ref ref) {
        if (auto known = digests_.find(ref); known != digests_.end()) return known->second;
        const Type type = list_.type(ref);
        uint64_t hash = mix(0xCBF29CE484222325ull, static_cast<uint64_t>(type));
        switch (type) {
            case Type::Bool:
                hash = mix(hash, list_.boolean(ref));
                break;
            case Type::Integer:
                hash = mix(hash, static_cast<uint64_t>(list_.integer(ref)));
                break;
            case Type::Real:
            case Type::Date:
                hash = mix(hash, std::bit_cast<uint64_t>(list_.real(ref)));
                break;
            case Type::Uid:
                hash = mix(hash, list_.uid(ref));
                break;
            case Type::String:
                hash = mix(mix(hash, list_.rawText(ref)), list_.text(ref).has_value());
                break;
            case Type::Data:
                hash = mix(hash, list_.data(ref));
                break;
            case Type::Array:
                hash = mix(hash, list_.count(ref));
                for (uint64_t i = 0; i < list_.count(ref); ++i) hash = mix(hash, object(list_.item(ref, i)));
                break;
            case Type::Dictionary:
                hash = mix(hash, list_.count(ref));
                for (uint64_t i = 0; i < list_.count(ref); ++i)
                    hash = mix(mix(hash, object(list_.key(ref, i))), object(list_.value(ref, i)));
                break;
        }
        return digests_[ref] = hash;
    }

    const BinaryPlistReader& list_;
    std::unordered_map<BinaryPlistReader::Ref, uint64_t> digests_;
};
