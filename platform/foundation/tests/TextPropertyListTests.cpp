/*
 * Exercises the text property-list reader in three ways. Well-formed input mixes comments, bare
 * and quoted strings, nesting and escapes. Malformed input must fail with an error naming its
 * line. dictionaryWithContentsOfURL must read the same dictionary from XML, binary and text files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <utility>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TextPropertyList.h"

namespace {

// Each call gets its own randomly named folder below QUORVANE_TEST_TMP, or below the system
// temporary folder when that variable is unset.
std::filesystem::path writeTemporary(const std::string& name, const std::string& bytes) {
    const char* base = std::getenv("QUORVANE_TEST_TMP");
    auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().c_str()) /
               ("plist-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
}

TEST(TextPropertyList, ReadsDictionariesArraysStringsAndComments) {
    // Five entries: the bare moveToEndOfDocument: reads as a string, '' is an empty single-quoted
    // key, and \U00e9 is a four-hex-digit escape read back as é.
    const char* text = R"(/* key bindings */
{
    "^f" = "moveForward:";   // a comment
    "@a" = ( "selectAll:", moveToEndOfDocument: );
    "^x" = { "^s" = "save:"; };
    ''  = "quoted \"key\" \U00e9";
    "~" = "";
})";
    Error error;
    auto value = plist::readText(text, &error);
    ASSERT_TRUE(value) << error.description;
    const Dictionary& d = *value->asDictionary();
    EXPECT_EQ(d.size(), 5u);
    EXPECT_EQ(d["^f"], Value("moveForward:"));
    EXPECT_EQ(d["@a"], Value(Value::Array{Value("selectAll:"), Value("moveToEndOfDocument:")}));
    EXPECT_EQ(*d["^x"].asDictionary(), (Dictionary{{"^s", "save:"}}));
    EXPECT_EQ(d[""], Value("quoted \"key\" é"));
    EXPECT_EQ(d["~"], Value(""));
}

TEST(TextPropertyList, MalformedTextIsAnErrorNamingTheLine) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"{ a = b }", "line 1"},
        {"{\n a = b;\n c = ;\n}", "line 3"},
        {"( a, b", "line 1"},
        {"\"open", "line 1"},
        {"/* never closed", "line 1"},
        {"{ (a) = b; }", "line 1"},
        {"{ a = \"\\U12\"; }", "line 1"},
        {"a b", "line 1"},
        {"", "line 1"},
    };
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(plist::readText(c.text, &error)) << c.text;
        EXPECT_EQ(error.code, 3840) << c.text;
        EXPECT_NE(error.description.find(c.line), std::string::npos) << c.text << ": " << error.description;
    }
    // Ten thousand unclosed arrays must still end in a failed read.
    std::string deep(10000, '(');
    EXPECT_FALSE(plist::readText(deep));
}

TEST(TextPropertyList, FilesAreReadInEveryForm) {
    // The same one-entry dictionary is written as XML and as binary, and a text form is added by
    // hand, so each form is read back from a file named .dict.
    auto xml = plist::write(Value(Dictionary{{"@a", "selectAll:"}}), plist::Format::XML);
    auto binary = plist::write(Value(Dictionary{{"@a", "selectAll:"}}), plist::Format::Binary);
    ASSERT_TRUE(xml && binary);
    for (const auto& bytes :
         {std::string(xml->begin(), xml->end()), std::string(binary->begin(), binary->end()),
          std::string("{ \"@a\" = selectAll:; }")}) {
        Error error;
        auto read = dictionaryWithContentsOfURL(writeTemporary("bindings.dict", bytes), &error);
        ASSERT_TRUE(read) << error.description;
        // as_const makes this use the dictionary's const subscript.
        EXPECT_EQ(std::as_const(*read)["@a"], Value("selectAll:"));
    }
    Error error;
    // A file that parses to an array is refused, since the call wants a dictionary, and the error
    // still gets a description.
    EXPECT_FALSE(dictionaryWithContentsOfURL(writeTemporary("array.dict", "( a )"), &error));
    EXPECT_FALSE(error.description.empty());
    // A missing file is reported with code 260.
    EXPECT_FALSE(dictionaryWithContentsOfURL("/nonexistent/DefaultKeyBinding.dict", &error));
    EXPECT_EQ(error.code, 260);
}

}  // namespace
