// Our binary property-list reader and builder stand where libplist's plist_from_bin and plist_to_bin
// would, for speed; this holds them to libplist. Any bytes read in place must give what libplist
// reads, or the same refusal. A list that reads is built again: the builder must write the bytes
// libplist writes for the same tree, and what it writes must read in place as libplist reads it.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/foundation/BinaryPlistBuilder.h"
#include "platform/foundation/testing/PlistDigest.h"

namespace {

// Shared objects are copied once per reference, as libplist's tree holds them; a list that expands
// beyond this many nodes is left at its reading.
constexpr size_t kMaxNodes = 1 << 14;

class Rebuild {
  public:
    Rebuild(const BinaryPlistReader& list, BinaryPlistBuilder& builder) : list_(list), builder_(builder) {}

    // False when the list expands beyond kMaxNodes.
    bool node(BinaryPlistReader::Ref ref, BinaryPlistBuilder::Id& out) {
        if (++nodes_ > kMaxNodes) return false;
        using Type = BinaryPlistReader::Type;
        switch (list_.type(ref)) {
            case Type::Bool:
                out = builder_.boolean(list_.boolean(ref));
                return true;
            case Type::Integer:
                out = builder_.integer(list_.integer(ref));
                return true;
            case Type::Real:
                out = builder_.real(list_.real(ref));
                return true;
            case Type::Date:
                out = builder_.date(list_.real(ref));
                return true;
            case Type::String:
                out = builder_.string(list_.rawText(ref));
                return true;
            case Type::Data: {
                const auto bytes = list_.data(ref);
                repeatsData_ |= !datas_.insert(bytes).second;
                out = builder_.data(Data(bytes.begin(), bytes.end()));
                return true;
            }
            case Type::Uid:
                out = builder_.uid(list_.uid(ref));
                return true;
            case Type::Array:
                return array(ref, out);
            case Type::Dictionary:
                return dictionary(ref, out);
        }
        return false;
    }

    // libplist writes equal data once when their nodes' addresses meet in its table, else each
    // time: where two are equal only what its bytes read as can be compared.
    bool repeatsData() const { return repeatsData_; }

  private:
    bool array(BinaryPlistReader::Ref ref, BinaryPlistBuilder::Id& out) {
        out = builder_.array();
        for (uint64_t i = 0; i < list_.count(ref); ++i) {
            BinaryPlistBuilder::Id item = 0;
            if (!node(list_.item(ref, i), item)) return false;
            builder_.append(out, item);
        }
        return true;
    }

    bool dictionary(BinaryPlistReader::Ref ref, BinaryPlistBuilder::Id& out) {
        out = builder_.dictionary();
        for (uint64_t i = 0; i < list_.count(ref); ++i) {
            BinaryPlistBuilder::Id value = 0;
            if (!node(list_.value(ref, i), value)) return false;
            builder_.set(out, list_.rawText(list_.key(ref, i)), value);
        }
        return true;
    }

    const BinaryPlistReader& list_;
    BinaryPlistBuilder& builder_;
    size_t nodes_ = 0;
    std::set<std::string_view> datas_;
    bool repeatsData_ = false;
};

[[noreturn]] void differs(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Data bytes(data, data + size);
    if (const std::string difference = PlistDigest::differenceOfReadings(bytes); !difference.empty())
        differs("reading: " + difference);
    const auto list = BinaryPlistReader::open(bytes, nullptr);
    if (!list) return 0;
    BinaryPlistBuilder builder;
    BinaryPlistBuilder::Id root = 0;
    Rebuild rebuild(*list, builder);
    if (!rebuild.node(list->top(), root)) return 0;
    const Data written = builder.write(root);
    const auto libplistWritten =
        plist::tree::serialize(builder.toTree(root).get(), plist::tree::Form::Binary);
    if (!libplistWritten) differs("writing: libplist wrote nothing");
    if (rebuild.repeatsData()) {
        const auto ours = BinaryPlistReader::open(written, nullptr);
        const auto theirs = BinaryPlistReader::open(*libplistWritten, nullptr);
        if (!ours || !theirs || PlistDigest::of(*ours) != PlistDigest::of(*theirs))
            differs("writing: the builder's list reads unlike libplist's");
    } else if (written != *libplistWritten) {
        differs("writing: the builder's bytes differ from libplist's");
    }
    if (const std::string difference = PlistDigest::differenceOfReadings(written); !difference.empty())
        differs("reading what the builder wrote: " + difference);
    return 0;
}
