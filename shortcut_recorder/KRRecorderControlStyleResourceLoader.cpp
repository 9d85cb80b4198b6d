/*
 * Loads a recorder style's resources and caches them. From a JSON data asset it reads the style's
 * supported components and metrics; from that list it makes lookup prefixes ordered by closeness
 * to the style's effective components; and it finds images by trying those prefixes in turn. The
 * three public lookups take one mutex and share one cache, whose keys are a variant: an identifier
 * string, a prefixes key or an image key. The locked helpers call one another (image → prefixes →
 * info) and run only while that mutex is held. A missing or malformed resource throws
 * NSInternalInconsistencyException, and its reason names the bad value's path.
 */
#include "shortcut_recorder/KRRecorderControlStyleResourceLoader.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/NSDataAsset.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/SystemTrace.h"
#include "platform/foundation/ValueClassName.h"
#include "shortcut_recorder/KRRecorderControlStyle.h"

namespace {

// Every refusal in this file ends here. Being noreturn lets the callers go on as though the
// checked value were valid.
[[noreturn]] void fail(const std::string& reason) {
    throw Exception(NSInternalInconsistencyException, reason);
}

// Whole numbers under 1e15 print without a fraction, so 4.0 gives "4" rather than std::to_string's
// "4.000000". Other values keep six decimals.
std::string numberText(double value) {
    if (value == std::floor(value) && std::abs(value) < 1e15) return std::to_string(int64_t(value));
    return std::to_string(value);
}

// The class a value would have after JSON parsing; a missing value prints as nil does.
std::string className(const Value* value) {
    return value ? classNameOf(*value) : "(null)";
}

// Builds dotted paths for messages, so "minSize" and "width" give "minSize.width".
std::string member(const std::string& path, const std::string& key) {
    return path + "." + key;
}

// Reads the info file's JSON into typed values; every refusal names the path of the bad value.
class InfoReader {
  public:
    // Only the top-level message carries the asset name. Nested paths start at the key names, such
    // as "supportedComponents.[0]".
    static KRStyleInfo read(const Value& root, const std::string& assetName) {
        const Dictionary* top = root.asDictionary();
        // A file whose top level is no object has neither key; say so rather than read into it.
        if (!top) fail(assetName + ": expected NSDictionary but got " + className(&root));
        KRStyleInfo info;
        info.supportedComponents = components((*top).find("supportedComponents"), "supportedComponents");
        info.metrics = metrics((*top).find("metrics"), "metrics");
        return info;
    }

  private:
    // The four typed accessors treat a null value like a value of the wrong type, so a missing key
    // reads as "got (null)". The references they return point into the value passed in.
    static const Value::Array& array(const Value* value, const std::string& path) {
        if (!value || !value->isArray()) fail(path + ": expected NSArray but got " + className(value));
        return *value->asArray();
    }
    static const Dictionary& dictionary(const Value* value, const std::string& path) {
        if (!value || !value->isDictionary())
            fail(path + ": expected NSDictionary but got " + className(value));
        return *value->asDictionary();
    }
    static double number(const Value* value, const std::string& path) {
        if (!value || !value->isNumber()) fail(path + ": expected NSNumber but got " + className(value));
        return value->realOr(0);
    }
    static const std::string& string(const Value* value, const std::string& path) {
        if (!value || !value->isString()) fail(path + ": expected NSString but got " + className(value));
        return *value->asString();
    }

    // A missing key is unspecified (0).
    static uint64_t bounded(const Dictionary& object, const std::string& key, const std::string& path,
                            uint64_t upper) {
        // The range is [0, upper). With an upper of 3, the value 2 passes, 3 fails with "value >=
        // 3", and -1 fails with "value < 0".
        const Value* value = object.find(key);
        if (!value) return 0;
        std::string at = member(path, key);
        double n = number(value, at);
        if (n >= double(upper)) fail(at + ": value >= " + numberText(double(upper)));
        if (n < 0) fail(at + ": value < 0");
        return uint64_t(n);
    }
    static uint64_t masked(const Dictionary& object, const std::string& key, const std::string& path,
                           uint64_t mask) {
        const Value* value = object.find(key);
        if (!value) return 0;
        std::string at = member(path, key);
        // The check below also refuses 2^64 and above, which keeps the conversion to uint64_t
        // defined. With a mask of 3, the value 2 passes and 4 fails, because 4 & ~3 is 4.
        double n = number(value, at);
        // A negative or fractional number has bits no mask allows.
        if (n < 0 || n != std::floor(n) || n >= 18446744073709551616.0 || (uint64_t(n) & ~mask))
            fail(at + ": value must be with mask " + std::to_string(mask));
        return uint64_t(n);
    }

    // Each entry must be an object, and its path in messages looks like "supportedComponents.[2]".
    // Its four fields may be left out; each one left out counts as 0.
    static std::vector<KRComponentsPtr> components(const Value* value, const std::string& path) {
        const Value::Array& entries = array(value, path);
        std::vector<KRComponentsPtr> out;
        for (size_t i = 0; i < entries.size(); ++i) {
            std::string at = path + ".[" + std::to_string(i) + "]";
            const Dictionary& entry = dictionary(&entries[i], at);
            uint64_t appearance =
                bounded(entry, "appearance", at, KRRecorderControlStyleComponentsAppearanceMax);
            uint64_t accessibility =
                masked(entry, "accessibility", at, KRRecorderControlStyleComponentsAccessibilityMask);
            uint64_t direction =
                bounded(entry, "layoutDirection", at, KRRecorderControlStyleComponentsLayoutDirectionMax);
            uint64_t tint = bounded(entry, "tint", at, KRRecorderControlStyleComponentsTintMax);
            // "none" with high contrast passes the mask but is no look; refuse it here rather than
            // fail an assertion deep inside the components.
            if (accessibility == (KRRecorderControlStyleComponentsAccessibilityNone |
                                  KRRecorderControlStyleComponentsAccessibilityHighContrast))
                fail(member(at, "accessibility") +
                     ": None cannot be combined with other accessibility options.");
            out.push_back(KRRecorderControlStyleComponents::initWithAppearance(appearance, accessibility,
                                                                               direction, tint));
        }
        // The components made by init() always go last. So even an empty array gives one entry,
        // and every prefix list has at least one prefix.
        out.push_back(KRRecorderControlStyleComponents::init());
        return out;
    }

    // An object of exactly these keys, each present.
    static const Dictionary& fixedObject(const Value* value, const std::string& path,
                                         std::initializer_list<const char*> keys) {
        // Comparing the sizes first and then testing each key allows no extra and no missing keys.
        // For example, {"width": 1} against width and height fails as "unexpected keys", not as
        // "missing height".
        const Dictionary& object = dictionary(value, path);
        if (object.size() != keys.size()) fail(path + ": unexpected keys");
        for (const char* key : keys)
            if (!object.contains(key)) fail(path + ": missing " + key);
        return object;
    }
    static CGSize size(const Value* value, const std::string& path) {
        const Dictionary& object = fixedObject(value, path, {"width", "height"});
        return {number(object.find("width"), member(path, "width")),
                number(object.find("height"), member(path, "height"))};
    }
    static NSEdgeInsets insets(const Value* value, const std::string& path) {
        const Dictionary& object = fixedObject(value, path, {"top", "left", "bottom", "right"});
        return {number(object.find("top"), member(path, "top")),
                number(object.find("left"), member(path, "left")),
                number(object.find("bottom"), member(path, "bottom")),
                number(object.find("right"), member(path, "right"))};
    }
    // All four keys are required. A font name equal to the system font name asks for the system
    // font at the given size rather than looking the name up. Every label is centred and truncated
    // in the middle.
    static KRLabelAttributes label(const Value* value, const std::string& path) {
        const Dictionary& object =
            fixedObject(value, path, {"fontName", "fontSize", "fontColorCatalogName", "fontColorName"});
        const std::string& fontName = string(object.find("fontName"), member(path, "fontName"));
        double fontSize = number(object.find("fontSize"), member(path, "fontSize"));
        const std::string& catalog =
            string(object.find("fontColorCatalogName"), member(path, "fontColorCatalogName"));
        const std::string& colorName = string(object.find("fontColorName"), member(path, "fontColorName"));

        KRLabelAttributes attributes;
        attributes.paragraphStyle = {NSTextAlignment::Center, NSLineBreakMode::ByTruncatingMiddle};
        std::optional<NSFont> font = fontName == NSFont::systemFontName
                                         ? NSFont::systemFontOfSize(fontSize)
                                         : NSFont::fontWithName(fontName, fontSize);
        // Without these the label would be drawn in whatever the drawing code falls back to: refuse
        // the file instead, naming what the system lacks.
        if (!font) fail(member(path, "fontName") + ": no font named " + fontName);
        auto color = NSColor::colorWithCatalogName(catalog, colorName);
        if (!color) fail(member(path, "fontColorName") + ": no color named " + colorName + " in " + catalog);
        attributes.text = {font, color, attributes.paragraphStyle};
        // This is the width of a lone ellipsis, measured with the same font, colour and paragraph
        // style the label is drawn with.
        attributes.minimalDrawableWidth = NSStringSize("\u2026", attributes.text).width;
        return attributes;
    }

    // Unlike the nested objects, this object may carry extra keys. Each key read below must be
    // present and of the right type. Paths here are the bare key names, with no "metrics." before
    // them.
    static KRStyleMetrics metrics(const Value* value, const std::string& path) {
        const Dictionary& object = dictionary(value, path);
        auto at = [&](const char* key) { return std::string(key); };
        auto numberAt = [&](const char* key) { return number(object.find(key), at(key)); };
        KRStyleMetrics m;
        m.minSize = size(object.find("minSize"), "minSize");
        m.labelToCancel = numberAt("labelToCancel");
        m.cancelToClear = numberAt("cancelToClear");
        m.buttonToAlignment = numberAt("buttonToAlignment");
        m.baselineFromTop = numberAt("baselineFromTop");
        m.alignmentToLabel = numberAt("alignmentToLabel");
        m.labelToAlignment = numberAt("labelToAlignment");
        m.baselineLayoutOffsetFromBottom = numberAt("baselineLayoutOffsetFromBottom");
        m.baselineDrawingOffsetFromBottom = numberAt("baselineDrawingOffsetFromBottom");
        m.focusRingCornerRadius = size(object.find("focusRingCornerRadius"), "focusRingCornerRadius");
        m.focusRingInsets = insets(object.find("focusRingInsets"), "focusRingInsets");
        m.alignmentInsets = insets(object.find("alignmentInsets"), "alignmentInsets");
        m.normalLabelAttributes = label(object.find("normalLabelAttributes"), "normalLabelAttributes");
        m.recordingLabelAttributes =
            label(object.find("recordingLabelAttributes"), "recordingLabelAttributes");
        m.disabledLabelAttributes = label(object.find("disabledLabelAttributes"), "disabledLabelAttributes");
        return m;
    }
};

// The resource bundle is tried first, so its asset wins when both bundles have one by that name.
// The result is null when neither bundle has it.
std::shared_ptr<NSDataAsset> infoAsset(const std::string& name) {
    if (auto asset = NSDataAsset::initWithName(name, *KRResourceBundle())) return asset;
    return NSDataAsset::initWithName(name, *Bundle::mainBundle());
}

// A cache entry records which source succeeded, so a cache hit reloads from that same place.
std::shared_ptr<NSImage> loadImage(const std::string& resolvedName, bool fromResourceBundle) {
    return fromResourceBundle ? KRImage(resolvedName) : NSImage::imageNamed(resolvedName);
}

// Keeps only the low 32 bits, so 0x100000005 becomes 5.
size_t low32(size_t value) {
    return value & 0xFFFFFFFFu;
}

}  // namespace

// Components are compared with isEqual rather than by pointer, so two equal components objects
// find the same entry.
bool KRRecorderControlStyleResourceLoader::PrefixesKey::operator==(const PrefixesKey& other) const {
    return identifier == other.identifier && components->isEqual(other.components.get());
}

bool KRRecorderControlStyleResourceLoader::ImageKey::operator==(const ImageKey& other) const {
    return identifier == other.identifier && name == other.name &&
           components->isEqual(other.components.get());
}

// Image keys hash only the components and the name. Keys that differ only in identifier therefore
// share a hash, and operator== tells them apart.
size_t KRRecorderControlStyleResourceLoader::KeyHash::operator()(const Key& key) const {
    std::hash<std::string> text;
    if (auto* identifier = std::get_if<std::string>(&key)) return text(*identifier);
    if (auto* prefixes = std::get_if<PrefixesKey>(&key))
        return (low32(prefixes->components->hash()) << 32) ^ text(prefixes->identifier);
    const auto& image = std::get<ImageKey>(key);
    return ((low32(image.components->hash()) ^ low32(text(image.name))) << 32) ^ image.components->hash();
}

KRRecorderControlStyleResourceLoader::KRRecorderControlStyleResourceLoader()
    : cache_("KRRecorderControlStyleResourceLoader") {}

// The mutex is held for the whole lookup, including any read and parse of the asset.
std::shared_ptr<const KRStyleInfo> KRRecorderControlStyleResourceLoader::infoForStyle(
    const KRRecorderControlStyle& style) {
    TraceActivity activity("-[KRRecorderControlStyleResourceLoader infoForStyle:]");
    std::lock_guard lock(mutex_);
    return lockedInfo(style.identifier());
}

// Reads the asset named identifier + "-info", so "X" reads "X-info". Info is cached only after a
// full, successful parse. A failure throws and leaves the cache as it was.
std::shared_ptr<const KRStyleInfo> KRRecorderControlStyleResourceLoader::lockedInfo(
    const std::string& identifier) {
    traceLog(TraceLevel::Debug, "Fetching info", Dictionary{{"identifier", identifier}});
    if (auto hit = cache_.objectForKey(identifier)) {
        traceLog(TraceLevel::Debug, "Info is in cache");
        // Under an identifier key only info is ever stored, so this std::get matches what
        // setObject put there.
        return std::get<std::shared_ptr<const KRStyleInfo>>(*hit);
    }
    traceLog(TraceLevel::Debug, "Info is not in cache");
    std::string name = identifier + "-info";
    auto asset = infoAsset(name);
    if (!asset) fail("Missing " + name);
    Error error;
    auto root = json::parse(
        std::string_view(reinterpret_cast<const char*>(asset->data().data()), asset->data().size()), &error);
    if (!root) fail(name + " is an invalid JSON: " + error.description);
    auto info = std::make_shared<const KRStyleInfo>(InfoReader::read(*root, name));
    cache_.setObject(info, identifier);
    return info;
}

std::shared_ptr<const std::vector<std::string>> KRRecorderControlStyleResourceLoader::lookupPrefixesForStyle(
    const KRRecorderControlStyle& style) {
    TraceActivity activity("-[KRRecorderControlStyleResourceLoader lookupPrefixesForStyle:]");
    std::lock_guard lock(mutex_);
    return lockedPrefixes(style.identifier(), style.effectiveComponents());
}

// A prefix is the identifier with the components' string form appended directly, with no separator
// between them.
std::shared_ptr<const std::vector<std::string>> KRRecorderControlStyleResourceLoader::lockedPrefixes(
    const std::string& identifier, const KRComponentsPtr& components) {
    traceLog(TraceLevel::Debug, "Fetching lookup prefixes", Dictionary{{"identifier", identifier}});
    Key key = PrefixesKey{identifier, components};
    if (auto hit = cache_.objectForKey(key)) {
        traceLog(TraceLevel::Debug, "Lookup prefixes are in cache");
        return std::get<std::shared_ptr<const std::vector<std::string>>>(*hit);
    }
    traceLog(TraceLevel::Debug, "Lookup prefixes are not in cache");
    // This is a copy, so the sort below leaves the cached info's order untouched.
    auto supported = lockedInfo(identifier)->supportedComponents;
    // Ordered by compare() relative to the effective components. stable_sort keeps the file's
    // order among entries that compare equal.
    std::stable_sort(supported.begin(), supported.end(),
                     [&](const KRComponentsPtr& a, const KRComponentsPtr& b) {
                         return a->compare(*b, *components) == NSComparisonResult::OrderedAscending;
                     });
    auto prefixes = std::make_shared<std::vector<std::string>>();
    for (const auto& entry : supported) prefixes->push_back(identifier + entry->stringRepresentation());
    std::shared_ptr<const std::vector<std::string>> result = prefixes;
    cache_.setObject(result, key);
    return result;
}

// Tries each prefix in order and, for each, the resource bundle before the main bundle. With
// prefixes ["Xa", "Xb"] and name "bezel" the order is Xa-bezel in the resource bundle, Xa-bezel in
// the main bundle, then Xb-bezel the same way. The first hit is cached.
std::shared_ptr<NSImage> KRRecorderControlStyleResourceLoader::imageNamed(
    const std::string& name, const KRRecorderControlStyle& style) {
    TraceActivity activity("-[KRRecorderControlStyleResourceLoader imageNamed:forStyle:]");
    std::lock_guard lock(mutex_);
    const std::string& identifier = style.identifier();
    traceLog(TraceLevel::Debug, "Fetching image name",
             Dictionary{{"identifier", identifier}, {"image", name}});
    Key key = ImageKey{identifier, style.effectiveComponents(), name};
    if (auto hit = cache_.objectForKey(key)) {
        traceLog(TraceLevel::Debug, "Image name is in cache");
        const auto& entry = std::get<ImageEntry>(*hit);
        // Only the resolved name and its source are cached, so each hit loads the image again by
        // name.
        return loadImage(entry.resolvedName, entry.fromResourceBundle);
    }
    traceLog(TraceLevel::Debug, "Image name is not in cache");
    for (const auto& prefix : *lockedPrefixes(identifier, style.effectiveComponents())) {
        std::string resolved = prefix + "-" + name;
        for (bool fromBundle : {true, false}) {
            if (auto image = loadImage(resolved, fromBundle)) {
                cache_.setObject(ImageEntry{resolved, fromBundle}, key);
                return image;
            }
        }
    }
    // Reached only when no prefix finds an image in either source.
    fail("Missing image named " + name);
}
