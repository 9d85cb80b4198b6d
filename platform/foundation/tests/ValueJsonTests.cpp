/*
 * Checks the foundation's JSON writer and parser, the Value and Dictionary types, Base64 and UUID,
 * each in its own gtest case. The JSON cases pin the exact output text, compare string escaping
 * against nlohmann::json's serializer, and feed malformed or too-deep text to the parser; the
 * Dictionary case runs thousands of random edits against a vector of pairs used as a model. Random
 * inputs come from std::mt19937 with fixed seeds, so every run sees the same sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/Value.h"

namespace {

TEST(Json, NestedDictionariesKeepKeyOrder) {
    // Keys are given out of alphabetical order, so a writer that sorted them would fail the next
    // check; the nested array mixes integer, string, real and null.
    Value v = Dictionary{{"zeta", 1},
                         {"alpha", Dictionary{{"y", true}, {"b", Value::Array{1, "two", 3.5, nullptr}}}},
                         {"mid", "text"}};
    // Compact output with no spaces, and keys in insertion order at every level.
    EXPECT_EQ(json::write(v), R"({"zeta":1,"alpha":{"y":true,"b":[1,"two",3.5,null]},"mid":"text"})");
    // Parsing the written text must give back the same order, checked at the top level and inside
    // "alpha", and a value equal to the original.
    auto back = json::parse(json::write(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->asDictionary()->keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ((*back)["alpha"].asDictionary()->keys(), (std::vector<std::string>{"y", "b"}));
    EXPECT_EQ(*back, v);
}

// The text is laid out exactly as it always was: escapes, number forms, empty containers, indents.
TEST(Json, WritesTheEstablishedTextInBothStyles) {
    // One value exercising many writer rules at once: a string with quote, backslash, slash,
    // newline, a control byte and a byte that is not UTF-8; reals of several magnitudes plus
    // negative zero and infinity; the lowest integer, binary data and a date.
    const Value value = Dictionary{
        {"s", std::string("q\"b\\/\n\x01 \xC3\xA9 \xFF")},
        {"reals", Value::Array{3.5, 1e300, 1.0, -0.0, 1e-7, std::numeric_limits<double>::infinity()}},
        {"ints", Value::Array{INT64_MIN, Value(dataFromString("hi")), Date::fromUnixMillis(5)}},
        {"empty", Value::Array{Dictionary{}, Value::Array{}, nullptr, true}},
    };
    EXPECT_EQ(
        json::write(value),
        "{\"s\":\"q\\\"b\\\\/\\n\\u0001 \xC3\xA9 \xEF\xBF\xBD\",\"reals\":[3.5,1e+300,1.0,-0.0,1e-07,null],"
        "\"ints\":[-9223372036854775808,\"aGk=\",5],\"empty\":[{},[],null,true]}");
    // Pretty style indents two spaces per level, puts a space after each colon and leaves an empty
    // container on one line.
    EXPECT_EQ(json::write(Value::Array{Dictionary{{"a", Value::Array{1}}, {"b", Dictionary{}}}},
                          json::Style::Pretty),
              "[\n  {\n    \"a\": [\n      1\n    ],\n    \"b\": {}\n  }\n]");
}

// Every string and key comes out as the library's own serializer writes it, escapes and the
// replacement of what is not UTF-8 included: each byte alone, characters at the edges of each
// encoded length, broken sequences, and random bytes.
TEST(Json, StringsAndKeysAreWrittenAsTheLibraryWritesThem) {
    // Hand-picked cases first: empty, a plain string with a slash, then valid and broken byte
    // sequences, some mixed with a quote or backslash.
    std::vector<std::string> texts = {
        "",
        "plain/text",
        "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
        "\xC0\x80",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "a\xE2\x82",
        "\xE2\x82\x41\"",
        "\x80\\\xF5\x01"};
    // Each of the 256 byte values alone, followed by an ASCII x, which can never continue a
    // multi-byte sequence.
    for (int byte = 0; byte < 256; ++byte) texts.push_back(std::string(1, static_cast<char>(byte)) + "x");
    std::mt19937 random(117);
    for (int i = 0; i < 2000; ++i) {
        // 2000 strings of 0 to 11 bytes; about one byte in four is a control character below 0x20
        // and the rest are any byte, so escapes and broken sequences mix.
        std::string text(random() % 12, ' ');
        for (char& c : text) c = static_cast<char>(random() % 4 == 0 ? random() % 0x20 : random() % 256);
        texts.push_back(std::move(text));
    }
    for (const auto& text : texts) {
        // The reference text: compact (indent -1), non-ASCII left as is (ensure_ascii false), and
        // invalid UTF-8 replaced instead of throwing.
        const std::string expected =
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(json::write(Value(text)), expected) << testing::PrintToString(text);
        // Keys must go through the same escaping as values.
        EXPECT_EQ(json::write(Value(Dictionary{{text, 1}})), "{" + expected + ":1}")
            << testing::PrintToString(text);
    }
}

TEST(Json, DatesRoundTripToTheMillisecond) {
    // A date is written as an integer count of milliseconds, so parsing yields an integer, not a
    // date; rebuilding from it must give the same instant, sub-second part included.
    Date d = Date::fromUnixMillis(1767225600123);
    auto back = json::parse(json::write(Value(d)));
    ASSERT_TRUE(back && back->isInteger());
    EXPECT_EQ(Date::fromUnixMillis(*back->asInteger()), d);
    EXPECT_EQ(d.unixMillis(), 1767225600123);
}

TEST(Json, MalformedTextIsAnErrorNotACrash) {
    // One level deeper than the 512 that are accepted further down.
    const std::string nested513 = std::string(513, '[') + std::string(513, ']');
    // Empty, truncated, trailing comma, missing colon, partial literal, far too deep, too deep by
    // one, reals that overflow at top level and inside an array and an object, a NUL after a
    // complete document, a NUL inside a string, and trailing text.
    for (const std::string& text :
         std::vector<std::string>{"", "{", "[1,]", "{\"a\" 1}", "nul", std::string(100000, '['), nested513,
                                  "1e400", "[-1e400]", "{\"a\":1e400}", std::string("{}\0garbage", 10),
                                  std::string("[1]\0", 4), std::string("\"a\0b\"", 5), "[1] x"}) {
        Error error;
        EXPECT_FALSE(json::parse(text, &error)) << text.substr(0, 10);
        // Every kind of failure reports the same error code.
        EXPECT_EQ(error.code, 3840);
    }
    // Whitespace around the document is allowed, and nesting exactly 512 deep still parses.
    EXPECT_TRUE(json::parse(" " + std::string(512, '[') + std::string(512, ']') + " \n"));
    auto big = json::parse("18446744073709551615");  // beyond int64: kept as a real
    ASSERT_TRUE(big && big->isReal());
}

TEST(Value, NumbersCompareAcrossKindsAndDictionariesIgnoreOrder) {
    // Numbers compare by value across integer, real and boolean; a string never equals a number.
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value("1"), Value(1));
    // Equality ignores key order, although writing keeps it.
    EXPECT_EQ(Value(Dictionary{{"a", 1}, {"b", 2}}), Value(Dictionary{{"b", 2}, {"a", 1}}));
    // A real beyond the integer range clamps to INT64_MAX instead of wrapping.
    EXPECT_EQ(Value(1e300).asInteger(), INT64_MAX);
    // Subscripting a null value gives null rather than failing.
    EXPECT_TRUE(Value()["missing"].isNull());
}

// Against a plain list of pairs: dictionaries small and large, through every kind of change,
// keep their keys in insertion order and find each one, copies included.
TEST(Value, DictionaryKeepsInsertionOrderThroughEveryChange) {
    // Keys are drawn from 60 names, so inserts, overwrites and erases of present and absent keys
    // all happen often.
    std::mt19937 random(7);
    Dictionary dictionary;
    std::vector<std::pair<std::string, int>> model;
    for (int step = 0; step < 4000; ++step) {
        // Growing past the size from which keys are indexed, then shrinking below it again.
        const bool shrinking = step >= 2000;
        const std::string key = "k" + std::to_string(random() % 60);
        auto inModel =
            std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        const unsigned operation = random() % 4;
        // While growing, only operation 0 erases (one in four) and the rest insert or overwrite;
        // while shrinking, operations 0 to 2 erase and only 3 sets. Example: step 2500 with
        // operation 2 gives 2 < 3, so case 0.
        switch (operation < (shrinking ? 3u : 1u) ? 0 : operation) {
            case 0:
                EXPECT_EQ(dictionary.erase(key), inModel != model.end());
                if (inModel != model.end()) model.erase(inModel);
                break;
            case 1:
                // The model expects operator[] to append a new key and to overwrite an existing
                // one in place.
                dictionary[key] = step;
                if (inModel != model.end())
                    inModel->second = step;
                else
                    model.emplace_back(key, step);
                break;
            default:
                dictionary.set(key, step);
                if (inModel != model.end())
                    inModel->second = step;
                else
                    model.emplace_back(key, step);
        }
        // Every 97th step replaces the dictionary with a copy, so lookup and order are checked on
        // copies too.
        if (step % 97 == 0) dictionary = Dictionary(dictionary);
        ASSERT_EQ(dictionary.size(), model.size()) << step;
        for (const auto& [k, v] : model)
            ASSERT_EQ(std::as_const(dictionary)[k], Value(v)) << k << " at " << step;
        ASSERT_FALSE(dictionary.contains("absent"));
    }
    std::vector<std::string> order;
    for (const auto& [k, v] : model) order.push_back(k);
    // After all steps the key order must match the model's insertion order exactly.
    EXPECT_EQ(dictionary.keys(), order);

    Dictionary large;
    // Forty keys; the erase below is handed a reference to the first stored key.
    for (int i = 0; i < 40; ++i) large.set("k" + std::to_string(i), i);
    // erase must still find and remove the key although its argument refers into the entry being
    // removed.
    EXPECT_TRUE(large.erase(large.begin()->first)) << "a key given by the dictionary itself";
    EXPECT_EQ(large.size(), 39u);
    EXPECT_EQ(std::as_const(large)["k39"], Value(39));
}

TEST(Base64, EncodesAndDecodesStrictlyOrLeniently) {
    // Each pair must encode and decode both ways; the plain texts grow one byte at a time,
    // covering every amount of padding.
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xFF\xFE\xFD", "//79"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(dataFromString(c.plain)), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), dataFromString(c.plain));
    }
    // Strict decoding rejects a newline and a length that is not a multiple of four; lenient
    // decoding skips anything outside the alphabet, a stray = inside the text included.
    EXPECT_FALSE(base64Decode("Zm9v\nYg=="));
    EXPECT_FALSE(base64Decode("Zm9"));
    EXPECT_EQ(base64DecodeIgnoringUnknown("Zm9v\nYg==\r\n"), dataFromString("foob"));
    EXPECT_EQ(base64DecodeIgnoringUnknown("Z m9v*Ym=Fy"), dataFromString("foobar"));

    // Every byte value at every place of a group, and every alphabet character at every place of
    // four, with and without characters to skip between them.
    Data bytes;
    // 768 bytes; since 7 is odd, each round covers all 256 values, shifted by one per round.
    for (int round = 0; round < 3; ++round)
        for (int byte = 0; byte < 256; ++byte) bytes.push_back(static_cast<uint8_t>(byte * 7 + round));
    // Lengths 768, 767 and 766 leave zero, two and one bytes over after the last full group of
    // three.
    for (size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        const Data part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string encoded = base64Encode(part);
        EXPECT_EQ(base64Decode(encoded), part);
        std::string noisy;
        // A newline after the characters at i = 3, 8, 13, and so on.
        for (size_t i = 0; i < encoded.size(); ++i) noisy += encoded.substr(i, 1) + (i % 5 == 3 ? "\n" : "");
        EXPECT_EQ(base64DecodeIgnoringUnknown(noisy), part);
    }
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The 64-character alphabet rotated by 0 to 3 places puts each character at each position
    // within a group of four; decoding and re-encoding must return the text unchanged.
    for (size_t shift = 0; shift < 4; ++shift) {
        const std::string text = alphabet.substr(shift) + alphabet.substr(0, shift);
        EXPECT_EQ(base64Encode(*base64Decode(text)), text) << shift;
    }
}

TEST(UUID, IsRandomVersion4InUpperCaseAndParses) {
    // Two default-constructed UUIDs must differ, so construction generates a fresh value.
    UUID a, b;
    EXPECT_NE(a, b);
    std::string text = a.uuidString();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the first digit of the third group, the version digit in the 8-4-4-4-12 layout.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    // Parsing the upper-case text gives back the same value; text that is not a UUID gives an
    // empty result.
    EXPECT_EQ(UUID::fromString(text), a);
    EXPECT_FALSE(UUID::fromString("not-a-uuid"));
}

}  // namespace
