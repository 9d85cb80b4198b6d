/*
 * Tests the style resource loader as a client uses it: a style's info file is read into supported
 * components and metrics, bad files raise a reason naming the path of the bad value, lookup
 * prefixes follow the current appearance and layout direction, and images are found under those
 * prefixes and cached. Each test writes info files or PNGs with the StyleTest helpers, makes a
 * style, and reads back through infoForStyle, lookupPrefixesForStyle or imageNamed. Cache
 * behaviour is checked by counting the loader's trace messages. The appearance and layout
 * direction are set before the style they should affect is created.
 */
#include <gtest/gtest.h>

#include "shortcut_recorder/tests/StyleFixture.h"

namespace {

using Components = KRRecorderControlStyleComponents;

class KRStyleResourceLoader : public StyleTest {
  protected:
    // A new loader for each test, so its caches start empty; the trace counts in the cache test
    // depend on this.
    std::shared_ptr<KRRecorderControlStyleResourceLoader> loader =
        std::make_shared<KRRecorderControlStyleResourceLoader>();
};

// One component, for the cases where only the metrics are under test.
const char* kOneComponent = R"([{"appearance": 1}])";

// piece must occur in text: if it is absent, find gives npos and erase throws std::out_of_range.
std::string without(std::string text, const std::string& piece) {
    return text.erase(text.find(piece), piece.size());
}

TEST_F(KRStyleResourceLoader, ReadsMetricsAndLabelAttributes) {
    writeInfo("test-read",
              infoJSON(R"([{"appearance": 3, "tint": 2}, {"layoutDirection": 2, "accessibility": 2}])",
                       standardMetrics()));
    // Two components are written but three are read back; the third, with an empty representation,
    // stands for the bare identifier.
    auto info = loader->infoForStyle(*KRRecorderControlStyle::initWithIdentifier("test-read", nullptr));
    ASSERT_EQ(info->supportedComponents.size(), 3u);
    // Appearance 3 with tint 2 reads as "-darkaqua-graphite", and layout direction 2 with
    // accessibility 2 as "-acc-rtl".
    EXPECT_EQ(info->supportedComponents[0]->stringRepresentation(), "-darkaqua-graphite");
    EXPECT_EQ(info->supportedComponents[1]->stringRepresentation(), "-acc-rtl");
    EXPECT_EQ(info->supportedComponents[2]->stringRepresentation(), "");
    const auto& m = info->metrics;
    EXPECT_EQ(m.minSize, (CGSize{100, 22}));
    // These eight values and the sizes below come from standardMetrics.
    EXPECT_EQ((std::vector<CGFloat>{m.labelToCancel, m.cancelToClear, m.buttonToAlignment, m.baselineFromTop,
                                    m.alignmentToLabel, m.labelToAlignment, m.baselineLayoutOffsetFromBottom,
                                    m.baselineDrawingOffsetFromBottom}),
              (std::vector<CGFloat>{4, 5, 6, 15, 7, 8, 9, 10}));
    EXPECT_EQ(m.focusRingCornerRadius, (CGSize{4, 5}));
    EXPECT_EQ(m.alignmentInsets.left, 2);
    EXPECT_EQ(m.alignmentInsets.right, 4);
    const auto& label = m.normalLabelAttributes;
    EXPECT_EQ(label.paragraphStyle.alignment, NSTextAlignment::Center);
    EXPECT_EQ(label.paragraphStyle.lineBreakMode, NSLineBreakMode::ByTruncatingMiddle);
    EXPECT_EQ(label.text.font, NSFont::systemFontOfSize(13));
    EXPECT_EQ(label.text.foregroundColor, NSColor::colorWithCatalogName("System", "controlTextColor"));
    // The smallest drawable width is the width of an ellipsis in the label's own text attributes,
    // so it changes with the font.
    EXPECT_DOUBLE_EQ(label.minimalDrawableWidth, NSStringSize("\u2026", label.text).width);
    EXPECT_GT(label.minimalDrawableWidth, 0);
}

TEST_F(KRStyleResourceLoader, BadInfoFilesFailWithThePathOfTheBadValue) {
    // Swaps the leading minSize entry of standardMetrics for replacement; it relies on
    // standardMetrics starting with exactly that text, since it replaces from position 0 for that
    // length.
    auto metricsWith = [](const std::string& replacement) {
        return standardMetrics().replace(0, std::string(R"("minSize": {"width": 100, "height": 22})").size(),
                                         replacement);
    };
    struct Row {
        const char* identifier;
        std::string json;
        std::string reason;
    };
    // Each reason is checked as a prefix of the raised one, so a reason may carry more, such as
    // the parser's detail after "is an invalid JSON: ". Paths read as key.key or
    // supportedComponents.[index].key.
    const Row rows[] = {
        {"test-nofile", "", "Missing test-nofile-info"},
        {"test-json", "{\"supportedComponents\": [", "test-json-info is an invalid JSON: "},
        {"test-minsize-extra",
         infoJSON(kOneComponent, metricsWith(R"("minSize": {"width": 1, "height": 2, "depth": 3})")),
         "minSize: unexpected keys"},
        {"test-minsize-missing",
         infoJSON(kOneComponent, metricsWith(R"("minSize": {"width": 1, "depth": 3})")),
         "minSize: missing height"},
        {"test-minsize-type",
         infoJSON(kOneComponent, metricsWith(R"("minSize": {"width": "1", "height": 2})")),
         "minSize.width: expected NSNumber but got NSString"},
        {"test-mask", infoJSON(R"([{"accessibility": 4}])", standardMetrics()),
         "supportedComponents.[0].accessibility: value must be with mask 3"},
        {"test-upper", infoJSON(R"([{"appearance": 5}])", standardMetrics()),
         "supportedComponents.[0].appearance: value >= 5"},
        {"test-lower", infoJSON(R"([{}, {}, {"tint": -1}])", standardMetrics()),
         "supportedComponents.[2].tint: value < 0"},
        {"test-element", infoJSON(R"([{}, 7])", standardMetrics()),
         "supportedComponents.[1]: expected NSDictionary but got NSNumber"},
        {"test-components", infoJSON(R"({"appearance": 1})", standardMetrics()),
         "supportedComponents: expected NSArray but got NSDictionary"},
        {"test-nometrics", R"({"supportedComponents": []})", "metrics: expected NSDictionary but got (null)"},
        {"test-nonumber", infoJSON(kOneComponent, without(standardMetrics(), R"("labelToCancel": 4,)")),
         "labelToCancel: expected NSNumber but got (null)"},
        {"test-insets",
         infoJSON(kOneComponent, standardMetrics(R"({"width": 100, "height": 22})", R"({"top": 1})")),
         "alignmentInsets: unexpected keys"},
        // Mended: a font or colour the system lacks, a "none" combined with high contrast, and a
        // file that is no object are refused with a reason rather than read into nothing.
        {"test-font",
         infoJSON(kOneComponent, standardMetrics() + R"(, "normalLabelAttributes": {"fontName": "NoFont",
             "fontSize": 13, "fontColorCatalogName": "System", "fontColorName": "controlTextColor"})"),
         "normalLabelAttributes.fontName: no font named NoFont"},
        {"test-color",
         infoJSON(kOneComponent, standardMetrics() + R"(, "disabledLabelAttributes": {"fontName": "Menlo",
             "fontSize": 13, "fontColorCatalogName": "System", "fontColorName": "plaid"})"),
         "disabledLabelAttributes.fontColorName: no color named plaid in System"},
        {"test-nonebits", infoJSON(R"([{"accessibility": 3}])", standardMetrics()),
         "supportedComponents.[0].accessibility: None cannot be combined with other accessibility options."},
        {"test-array", "[1, 2]", "test-array-info: expected NSDictionary but got NSArray"},
    };
    // Example: "test-upper" writes appearance 5, and since 5 is not below the limit of 5 the
    // reason is "supportedComponents.[0].appearance: value >= 5".
    for (const auto& r : rows) {
        // An empty json writes no file at all, which gives the "Missing test-nofile-info" case.
        if (!r.json.empty()) writeInfo(r.identifier, r.json);
        auto style = KRRecorderControlStyle::initWithIdentifier(r.identifier, nullptr);
        std::string reason = raisedReason([&] { loader->infoForStyle(*style); });
        EXPECT_TRUE(reason.starts_with(r.reason)) << r.identifier << ": " << reason;
        // Also fails a row where no reason was raised, since an empty string still starts with an
        // empty prefix.
        EXPECT_FALSE(reason.empty()) << r.identifier;
    }
}

TEST_F(KRStyleResourceLoader, EmptySupportedComponentsLeaveTheBareIdentifier) {
    // An empty component list leaves the identifier itself as the only lookup prefix.
    writeInfo("test-empty", infoJSON("[]", standardMetrics()));
    auto style = KRRecorderControlStyle::initWithIdentifier("test-empty", nullptr);
    EXPECT_EQ(*loader->lookupPrefixesForStyle(*style), std::vector<std::string>{"test-empty"});
}

TEST_F(KRStyleResourceLoader, PrefixesOfTheStandardStyleFollowTheLookInEffect) {
    // Under Dark Aqua the dark prefixes come first, then the light ones, each with ltr before rtl,
    // and the bare identifier last.
    NSAppearance::setCurrentAppearance(NSAppearance::appearanceNamed(NSAppearanceNameDarkAqua));
    auto dark = KRRecorderControlStyle::init();
    EXPECT_EQ(*loader->lookupPrefixesForStyle(*dark),
              (std::vector<std::string>{"sr-mojave-darkaqua-ltr", "sr-mojave-darkaqua-rtl",
                                        "sr-mojave-aqua-ltr", "sr-mojave-aqua-rtl", "sr-mojave"}));
    // Clearing the current appearance falls back to the light one, as the next list shows with
    // aqua first.
    NSAppearance::setCurrentAppearance(nullptr);
    NSApplication::sharedApplication()->setUserInterfaceLayoutDirection(
        NSUserInterfaceLayoutDirection::RightToLeft);
    auto rtl = KRRecorderControlStyle::init();
    // Right-to-left puts rtl before ltr within each look, with the order of the looks unchanged.
    EXPECT_EQ(*loader->lookupPrefixesForStyle(*rtl),
              (std::vector<std::string>{"sr-mojave-aqua-rtl", "sr-mojave-aqua-ltr", "sr-mojave-darkaqua-rtl",
                                        "sr-mojave-darkaqua-ltr", "sr-mojave"}));
    // Every image of both standard styles is there, for every look they support.
    for (const char* identifier : {"sr-mojave", "sr-yosemite"})
        for (const auto& look : {NSAppearanceNameAqua, NSAppearanceNameDarkAqua})
            for (auto direction :
                 {NSUserInterfaceLayoutDirection::LeftToRight, NSUserInterfaceLayoutDirection::RightToLeft}) {
                // Appearance and direction are set before the style is created in each pass.
                NSAppearance::setCurrentAppearance(NSAppearance::appearanceNamed(look));
                NSApplication::sharedApplication()->setUserInterfaceLayoutDirection(direction);
                auto style = KRRecorderControlStyle::initWithIdentifier(identifier, nullptr);
                auto info = loader->infoForStyle(*style);
                // Each standard style supports five components.
                EXPECT_EQ(info->supportedComponents.size(), 5u);
                auto suffix = style->effectiveComponents()->stringRepresentation();
                auto bezel = loader->imageNamed("bezel-normal-left", *style);
                ASSERT_TRUE(bezel);
                // The image found carries the most specific prefix for the look and direction in
                // effect, followed by the image's name.
                EXPECT_EQ(bezel->name(),
                          std::string(identifier) +
                              (look == std::string(NSAppearanceNameAqua) ? "-aqua" : "-darkaqua") +
                              (direction == NSUserInterfaceLayoutDirection::LeftToRight ? "-ltr" : "-rtl") +
                              "-bezel-normal-left");
                // Every name styleImageNames lists must be found for every look and direction.
                for (const auto& name : styleImageNames())
                    EXPECT_TRUE(loader->imageNamed(name, *style)) << name;
            }
}

TEST_F(KRStyleResourceLoader, AnImageOnlyInTheProgramsResourcesIsFoundAndCached) {
    // The program's image stands under a prefix that comes before the library's bare one.
    writePNG(resources / "sr-mojave-aqua-ltr-button-cancel-normal.png", 9, 7);
    auto style = KRRecorderControlStyle::init();
    auto image = loader->imageNamed("button-cancel-normal", *style);
    ASSERT_TRUE(image);
    // The program's file is found under its aqua-ltr prefix, which comes before the bare one in
    // the lookup order.
    EXPECT_EQ(image->name(), "sr-mojave-aqua-ltr-button-cancel-normal");
    EXPECT_EQ(image->size(), (CGSize{9, 7}));
    // Cleared so the count below sees only the second lookup.
    trace.clear();
    auto again = loader->imageNamed("button-cancel-normal", *style);
    EXPECT_EQ(trace.count("Image name is in cache"), 1u);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), (CGSize{9, 7}));
    // The library's own image, found in its bundle.
    EXPECT_EQ(loader->imageNamed("button-clear-normal", *style)->size(), (CGSize{14, 14}));
    // A name found under no prefix raises instead of returning null.
    EXPECT_EQ(raisedReason([&] { loader->imageNamed("no-such-image", *style); }),
              "Missing image named no-such-image");
}

TEST_F(KRStyleResourceLoader, CacheEntriesAreSharedByKeyAndRebuiltAfterEviction) {
    auto first = KRRecorderControlStyle::init();
    auto second = KRRecorderControlStyle::init();
    // Two default styles share one cache key: the second call returns the same info object and
    // logs a hit.
    auto info = loader->infoForStyle(*first);
    EXPECT_EQ(loader->infoForStyle(*second), info);
    EXPECT_EQ(trace.count("Info is not in cache"), 1u);
    EXPECT_EQ(trace.count("Info is in cache"), 1u);

    loader->imageNamed("bezel-normal-left", *first);
    loader->imageNamed("bezel-normal-left", *second);
    // The lookup prefixes and the image name are worked out once for both styles.
    EXPECT_EQ(trace.count("Lookup prefixes are not in cache"), 1u);
    EXPECT_EQ(trace.count("Image name is not in cache"), 1u);

    // A dark style needs new prefixes and a new image name, but its info comes from the cache, so
    // the info miss count stays at 1.
    NSAppearance::setCurrentAppearance(NSAppearance::appearanceNamed(NSAppearanceNameDarkAqua));
    auto dark = KRRecorderControlStyle::init();
    loader->imageNamed("bezel-normal-left", *dark);
    EXPECT_EQ(trace.count("Lookup prefixes are not in cache"), 2u);
    EXPECT_EQ(trace.count("Image name is not in cache"), 2u);
    EXPECT_EQ(trace.count("Info is not in cache"), 1u);

    // Memory pressure empties the caches, so the next info call misses, builds a new object and
    // reads the same values.
    NSCacheBase::simulateMemoryPressure();
    auto rebuilt = loader->infoForStyle(*first);
    EXPECT_EQ(trace.count("Info is not in cache"), 2u);
    EXPECT_NE(rebuilt, info);
    EXPECT_EQ(rebuilt->metrics.minSize, info->metrics.minSize);

    // Each line ran inside its method's activity, the fetch lines naming what was asked.
    auto lines = trace.lines();
    // The first fetch line is checked for the activity it ran in and the image and identifier it
    // was asked for.
    auto fetch = std::find_if(lines.begin(), lines.end(),
                              [](const TraceLine& l) { return l.message == "Fetching image name"; });
    ASSERT_NE(fetch, lines.end());
    EXPECT_EQ(fetch->activity, "-[KRRecorderControlStyleResourceLoader imageNamed:forStyle:]");
    EXPECT_EQ(fetch->payload.asDictionary()->find("image")->stringOr(""), "bezel-normal-left");
    EXPECT_EQ(fetch->payload.asDictionary()->find("identifier")->stringOr(""), "sr-mojave");
}

// Both parts are bad: the supported components are read, and refused, first.
TEST_F(KRStyleResourceLoader, SupportedComponentsAreCheckedBeforeTheMetrics) {
    // tint 3 is out of range and minSize is no object, yet only the components' reason is raised.
    writeInfo("test-both", infoJSON(R"([{"tint": 3}])", R"("minSize": 1)"));
    EXPECT_EQ(raisedReason([&] {
                  loader->infoForStyle(*KRRecorderControlStyle::initWithIdentifier("test-both", nullptr));
              }),
              "supportedComponents.[0].tint: value >= 3");
}

// An image the library's bundle has wins over one of the same name among the program's resources.
TEST_F(KRStyleResourceLoader, TheLibrarysImageComesBeforeTheProgramsOfTheSameName) {
    // The program's file sits under the bare prefix with the same name as the library's image.
    writePNG(resources / "sr-mojave-button-clear-normal.png", 9, 7);
    auto style = KRRecorderControlStyle::init();
    auto image = loader->imageNamed("button-clear-normal", *style);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->name(), "sr-mojave-button-clear-normal");
    // The library's 14×14 image is returned, not the program's 9×7 one.
    EXPECT_EQ(image->size(), (CGSize{14, 14}));
}

}  // namespace
