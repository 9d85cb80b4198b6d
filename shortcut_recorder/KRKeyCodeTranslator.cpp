/*
 * Turns a key code plus modifier flags into the text a keyboard layout types, by calling
 * UCKeyTranslate on a TISInputSource's Unicode layout data. The source is either fixed at
 * construction or made anew by the creator on each call, so the shared instance follows the
 * current layout. Results are cached by source ID, masked flags and key code under mutex_, so one
 * translator can serve several threads. When the cache is full it is emptied entirely instead of
 * trimmed.
 */
#include "shortcut_recorder/KRKeyCodeTranslator.h"

#include "platform/appkit/NSEventModifierFlags.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/SystemTrace.h"
#include "platform/foundation/UnicodeText.h"

namespace {

// The shared translator has no fixed source, so each translation asks the system for the current
// keyboard layout.
constinit SharedInstance<KRKeyCodeTranslator> sharedTranslator{[] {
    return std::make_shared<KRKeyCodeTranslator>(
        KRKeyCodeTranslator::InputSourceCreator(&TISCopyCurrentKeyboardLayoutInputSource));
}};

// UCKeyTranslate's modifier state: the Carbon modifier bits (Command 0x100, Shift 0x200, Option
// 0x800, Control 0x1000) shifted right by 8.
uint32_t carbonModifierState(uint64_t flags) {
    uint32_t state = 0;
    if (flags & NSEventModifierFlagCommand) state |= kUCModifierCommand;
    if (flags & NSEventModifierFlagShift) state |= kUCModifierShift;
    if (flags & NSEventModifierFlagOption) state |= kUCModifierOption;
    if (flags & NSEventModifierFlagControl) state |= kUCModifierControl;
    return state;
}

// Size of the UTF-16 output buffer handed to UCKeyTranslate.
constexpr UniCharCount kMaxTranslationLength = 255;

}  // namespace

// Both flag sets are masked, so bits outside KRModifierFlagsMask never make two keys differ.
KRKeyCodeTranslatorCacheKey::KRKeyCodeTranslatorCacheKey(std::string identifier,
                                                         uint64_t implicitModifierFlags,
                                                         uint64_t explicitModifierFlags, uint16_t keyCode)
    : keyCode_(keyCode),
      identifier_(std::move(identifier)),
      implicitModifierFlags_(implicitModifierFlags & KRModifierFlagsMask),
      explicitModifierFlags_(explicitModifierFlags & KRModifierFlagsMask) {}

bool KRKeyCodeTranslatorCacheKey::operator==(const KRKeyCodeTranslatorCacheKey& other) const {
    return keyCode_ == other.keyCode_ && explicitModifierFlags_ == other.explicitModifierFlags_ &&
           implicitModifierFlags_ == other.implicitModifierFlags_ && identifier_ == other.identifier_;
}

// The parts are combined with OR and can overlap, so different keys may share a hash; operator==
// still tells them apart.
size_t KRKeyCodeTranslatorCacheKey::hash() const {
    return size_t(keyCode_) | size_t(implicitModifierFlags_ >> 1) | size_t(explicitModifierFlags_ << 3) |
           (std::hash<std::string>{}(identifier_) << 24);
}

std::shared_ptr<KRKeyCodeTranslator> KRKeyCodeTranslator::shared() {
    return sharedTranslator.get();
}

KRKeyCodeTranslator::KRKeyCodeTranslator(InputSourceCreator creator) : creator_(std::move(creator)) {}

KRKeyCodeTranslator::KRKeyCodeTranslator(TISInputSourceRef source) : inputSource_(std::move(source)) {}

// A fixed source always wins. Otherwise the creator is called on every use, and with neither the
// result is null, which translateKeyCode reports as a failure.
TISInputSourceRef KRKeyCodeTranslator::inputSource() const {
    if (inputSource_) return inputSource_;
    return creator_ ? creator_() : nullptr;
}

std::optional<std::string> KRKeyCodeTranslator::translateKeyCode(uint16_t keyCode,
                                                                 uint64_t implicitModifierFlags,
                                                                 uint64_t explicitModifierFlags,
                                                                 bool usingCache) {
    // The no-key code yields an empty string, not a failure, and it never reaches the layout.
    if (keyCode == KRKeyCodeNone) return "";
    return translateKeyCode(inputSource(), keyCode, implicitModifierFlags, explicitModifierFlags, usingCache);
}

std::optional<std::string> KRKeyCodeTranslator::translateKeyCode(const TISInputSourceRef& source,
                                                                 uint16_t keyCode,
                                                                 uint64_t implicitModifierFlags,
                                                                 uint64_t explicitModifierFlags,
                                                                 bool usingCache) {
    if (!source) {
        traceLog(TraceLevel::Fault, "#Critical Failed to create an input source");
        return std::nullopt;
    }
    // Only the implicit flags reach translate; the explicit flags only separate cache entries.
    implicitModifierFlags &= KRModifierFlagsMask;
    std::optional<KRKeyCodeTranslatorCacheKey> cacheKey;
    // A source without an ID is still translated, just without caching.
    if (usingCache) {
        if (const auto& identifier = source->inputSourceID())
            cacheKey.emplace(*identifier, implicitModifierFlags, explicitModifierFlags, keyCode);
        else
            traceLog(TraceLevel::Error, "#Error Input source misses an ID");
    }

    // The lock spans lookup, translation and insert, so two threads never fill the same entry at
    // once.
    std::lock_guard lock(mutex_);
    if (cacheKey) {
        if (auto hit = translationCache_.find(*cacheKey); hit != translationCache_.end()) {
            traceLog(TraceLevel::Debug, "Translation cache hit");
            return hit->second;
        }
        traceLog(TraceLevel::Debug, "Translation cache miss");
    }
    // Runs on a miss, and on every call when no cache key was made.
    auto translation = translate(*source, keyCode, implicitModifierFlags);
    if (translation && cacheKey) {
        // Failures are never cached, so a failed key is retried on every call. When the cache
        // reaches kCacheLimit it is cleared before the new entry goes in.
        if (translationCache_.size() >= kCacheLimit) translationCache_.clear();
        translationCache_.emplace(std::move(*cacheKey), *translation);
    }
    return translation;
}

std::optional<std::string> KRKeyCodeTranslator::translate(const TISInputSource& source, uint16_t keyCode,
                                                          uint64_t implicitFlags) {
    // Some input methods bring no layout of their own; reading through the missing data is what a
    // translation must never do, so it fails like any other.
    const UCKeyboardLayout* layout = source.unicodeKeyLayoutData();
    // Zero-filled so the buffer holds no stale data if the call fails.
    UniChar units[kMaxTranslationLength] = {};
    UniCharCount length = 0;
    // Starts at zero on each call, so no dead-key state carries from one translation to the next.
    uint32_t deadKeyState = 0;
    OSStatus status =
        layout ? UCKeyTranslate(layout, keyCode, kUCKeyActionDisplay, carbonModifierState(implicitFlags),
                                LMGetKbdType(), 0, &deadKeyState, kMaxTranslationLength, &length, units)
               : paramErr;
    if (status != noErr) {
        traceLogFormat(TraceLevel::Error, "#Error Unable to translate keyCode %hu and modifierFlags %lu: %d",
                       keyCode, static_cast<unsigned long>(implicitFlags), status);
        return std::nullopt;
    }
    // A key that types nothing, for example a pure modifier, counts as no translation and is
    // logged at debug level only.
    if (length == 0) {
        traceLogFormat(TraceLevel::Debug,
                       "#Error No translation exists for keyCode %hu and modifierFlags %lu", keyCode,
                       static_cast<unsigned long>(implicitFlags));
        return std::nullopt;
    }
    // Only the units UCKeyTranslate reported are converted to UTF-8; the rest of the buffer is
    // ignored.
    return utf8String(std::u16string(units, units + length));
}
