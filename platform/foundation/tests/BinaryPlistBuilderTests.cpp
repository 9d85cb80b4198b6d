#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/BinaryPlistBuilder.h"
#include "platform/foundation/testing/PlistDigest.h"

namespace {

using Id = BinaryPlistBuilder::Id;

Data libplistBytes(const BinaryPlistBuilder& builder, Id root) {
    return plist::tree::serialize(builder.toTree(root).get(), plist::tree::Form::Binary).value_or(Data());
}

// Values chosen to sit on every boundary of the binary form: integer and reference widths, short
// and long counts, reals a float holds exactly and ones it does not, text that is ASCII, that needs
// UTF-16 (a surrogate pair included), and repeats that are shared or not.
class RandomTree {
  public:
    explicit RandomTree(uint32_t seed) : random_(seed) {}

    Id build(BinaryPlistBuilder& builder, int depth) {
        const int kind = pick(depth > 0 ? 11 : 8);
        switch (kind) {
            case 0:
                return builder.boolean(pick(2) == 1);
            case 1:
                return builder.integer(kIntegers[pick(std::size(kIntegers))]);
            case 2:
                return builder.real(kReals[pick(std::size(kReals))]);
            case 3:
                return builder.date(kReals[pick(std::size(kReals))]);
            case 4:
                return builder.string(text());
            case 5: {
                // libplist writes equal data once when their nodes' addresses fall together in its
                // table, else each time: bytes compared with its own hold data that differ.
                std::string bytes = text();
                while (!datas_.insert(bytes).second) bytes += '#';
                return builder.data(Data(bytes.begin(), bytes.end()));
            }
            case 6:
                return builder.uid(static_cast<uint64_t>(kIntegers[pick(std::size(kIntegers))]));
            case 7:
                return builder.string(kWords[pick(std::size(kWords))]);
            case 8: {
                const Id array = builder.array();
                for (int i = pick(10); i > 0; --i) builder.append(array, build(builder, depth - 1));
                return array;
            }
            default: {
                const Id dictionary = builder.dictionary();
                // A key set twice keeps its place and takes the later value.
                for (int i = pick(10); i > 0; --i)
                    builder.set(dictionary, kWords[pick(std::size(kWords))], build(builder, depth - 1));
                return dictionary;
            }
        }
    }

  private:
    static constexpr int64_t kIntegers[] = {
        0,        1,        14,         15,         255, 256,  65535,  65536,
        16777215, 16777216, 4294967295, 4294967296, -1,  -255, 100000, std::numeric_limits<int64_t>::min()};
    static constexpr double kReals[] = {0.0,
                                        -0.0,
                                        1.5,
                                        0.1,
                                        -2.25,
                                        1e300,
                                        1e-300,
                                        3e38,
                                        1e39,
                                        1.0e-45,
                                        123456789.0,
                                        std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN()};
    static constexpr const char* kWords[] = {
        "$class", "NS.objects", "root", "", "grüße", "😀 smile", "fourteen chars", "fifteen chars!!", "$null"};

    int pick(size_t count) { return static_cast<int>(random_() % count); }

    std::string text() {
        static constexpr const char* kPieces[] = {"a", "Z", "é", "✓", "😀", "$", " ", "0"};
        std::string out;
        for (int i = pick(24); i > 0; --i) out += kPieces[pick(std::size(kPieces))];
        return out;
    }

    std::mt19937 random_;
    std::set<std::string> datas_;
};

TEST(BinaryPlistBuilderTests, WritesTheBytesLibplistWritesForTheSameTree) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        BinaryPlistBuilder builder;
        RandomTree tree(seed);
        const Id root = builder.dictionary();
        for (int i = 0; i < 6; ++i) builder.set(root, "k" + std::to_string(i), tree.build(builder, 2));
        ASSERT_EQ(builder.write(root), libplistBytes(builder, root)) << "seed " << seed;
    }
}

// Read in place, what the builder writes is what libplist reads, references and offsets of every
// width included.
TEST(BinaryPlistBuilderTests, WrittenListsReadInPlaceAsLibplistReadsThem) {
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        BinaryPlistBuilder builder;
        RandomTree tree(seed);
        const Id root = builder.dictionary();
        for (int i = 0; i < 6; ++i) builder.set(root, "k" + std::to_string(i), tree.build(builder, 2));
        if (seed % 10 == 0) {
            const Id wide = builder.array();
            for (int i = 0; i < 300; ++i) builder.append(wide, builder.integer(i * 1000));
            builder.set(root, "wide", wide);
        }
        if (seed % 25 == 0) builder.set(root, "long", builder.data(Data(70000, 1)));
        EXPECT_EQ(PlistDigest::differenceOfReadings(builder.write(root)), "") << "seed " << seed;
    }
}

// Equal data are written each time, unlike equal strings, and read back as they were.
TEST(BinaryPlistBuilderTests, EqualDataAreWrittenEachTime) {
    BinaryPlistBuilder builder;
    const Id array = builder.array();
    for (int i = 0; i < 3; ++i) {
        builder.append(array, builder.data(Data{1, 2, 3}));
        builder.append(array, builder.string("same"));
    }
    const Data bytes = builder.write(array);
    const auto read = BinaryPlistReader::open(bytes, nullptr);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->count(read->top()), 6u);
    std::set<BinaryPlistReader::Ref> data, strings;
    for (uint64_t i = 0; i < 6; ++i) {
        const auto item = read->item(read->top(), i);
        if (i % 2 == 0) {
            data.insert(item);
            EXPECT_EQ(read->data(item), std::string_view("\x01\x02\x03", 3));
        } else {
            strings.insert(item);
            EXPECT_EQ(read->text(item), "same");
        }
    }
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(strings.size(), 1u);
}

// libplist would write an overlong NUL as a UTF-16 NUL and stop at other bytes that are not UTF-8;
// each such byte is U+FFFD instead, in keys too, so the list reads back as it was written.
TEST(BinaryPlistBuilderTests, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"overlong NUL", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Latin-1 and a cut sequence", "caf\xE9 \xFF\xC3", "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate between text", "a\xED\xA0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"valid text kept", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryPlistBuilder builder;
        const Id dictionary = builder.dictionary();
        builder.set(dictionary, c.text, builder.string(c.text));
        const Data bytes = builder.write(dictionary);
        EXPECT_EQ(bytes, libplistBytes(builder, dictionary));
        const auto read = BinaryPlistReader::open(bytes, nullptr);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->count(read->top()), 1u);
        EXPECT_EQ(read->text(read->key(read->top(), 0)), c.written);
        EXPECT_EQ(read->text(read->value(read->top(), 0)), c.written);
    }
}

// A text ends at its first NUL, as libplist keeps it, wherever the NUL falls in the words the ASCII
// scan reads: "a\0b" is the key "a". Characters at the edges of the basic plane take one UTF-16
// unit up to U+FFFF and two from U+10000 on.
TEST(BinaryPlistBuilderTests, TextIsCutAtItsFirstNulAndSizedInUtf16Units) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"a NUL in a short text", "a\0b"s, "a"},
        {"a NUL in the first word of a long text", "abc\0defghijklmn"s, "abc"},
        {"a NUL in a later word", "abcdefghijk\0mnopq"s, "abcdefghijk"},
        {"a NUL after a character past ASCII", "\xC3\xA9\0x"s, "\xC3\xA9"},
        {"U+FFFF", "a\xEF\xBF\xBF", "a\xEF\xBF\xBF"},
        {"U+10000", "a\xF0\x90\x80\x80", "a\xF0\x90\x80\x80"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBFz", "\xF4\x8F\xBF\xBFz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryPlistBuilder builder;
        const Id dictionary = builder.dictionary();
        builder.set(dictionary, c.text, builder.string(c.text));
        builder.set(dictionary, "other", builder.string(c.text));
        // The same key as the first: its value is replaced, and no second key comes.
        builder.set(dictionary, c.written, builder.integer(7));
        const Data bytes = builder.write(dictionary);
        EXPECT_EQ(bytes, libplistBytes(builder, dictionary));
        const auto read = BinaryPlistReader::open(bytes, nullptr);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->count(read->top()), 2u);
        EXPECT_EQ(read->text(read->key(read->top(), 0)), c.written);
        EXPECT_EQ(read->integer(read->value(read->top(), 0)), 7);
        EXPECT_EQ(read->text(read->value(read->top(), 1)), c.written);
    }
}

// References and offsets widen with the list: one byte up to 255 objects, two from 256 on, three
// bytes for offsets from 2^16 on; counts from 15 on are integers of their own.
TEST(BinaryPlistBuilderTests, WidensReferencesOffsetsAndCountsWhereLibplistDoes) {
    struct Case {
        int items;
        size_t textSize;
    };
    for (const Case& c : {Case{253, 1}, Case{254, 1}, Case{255, 1}, Case{256, 1}, Case{14, 1}, Case{15, 1},
                          Case{1, 65500}, Case{1, 65600}}) {
        BinaryPlistBuilder builder;
        const Id array = builder.array();
        for (int i = 0; i < c.items; ++i) builder.append(array, builder.integer(1000 + i));
        builder.append(array, builder.string(std::string(c.textSize, 'x')));
        builder.append(array, builder.data(Data(c.textSize, 7)));
        EXPECT_EQ(builder.write(array), libplistBytes(builder, array)) << c.items << " items, " << c.textSize;
    }
}

}  // namespace
