/*
 * Keeps the process-wide consent settings, a dictionary holding ad- and analytics-storage values,
 * together with the source that set them, behind one mutex, and answers questions over them. Every
 * accessor goes through read or write, which hold the lock only while their lambda runs.
 * consentSettings hands back a copy, so the questions below are evaluated outside the lock.
 * setConsentSettings replaces the whole dictionary, and clearing it also resets the source, while
 * updateSettings merges key by key. At static initialisation the two storage-denied queries are
 * installed into the foundation layer.
 */
#include "measurement/engine/ZDMConsentSettingsUtil.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "measurement/foundation/ZDMConsentQueries.h"
#include "measurement/foundation/ZDMDescription.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/SharedInstance.h"

namespace {
// The engine reads the settings for every event it writes: a lock, not a hop to a queue of their
// own and back, keeps reads and writes in the order they were made.
struct ConsentState {
    std::mutex lock;
    std::optional<Dictionary> settings;
    int64_t source = ZDMConsentSettingsUtil::kSourceNone;
};
// One shared state per process; resetForTesting discards it.
constinit SharedInstance<ConsentState> sharedState;

template <class Read>
auto read(Read read) {
    const auto state = sharedState.get();
    std::lock_guard guard(state->lock);
    return read(*state);
}

template <class Write>
void write(Write write) {
    const auto state = sharedState.get();
    std::lock_guard guard(state->lock);
    write(*state);
}

// Compares byte by byte, lowercasing each byte, so a text differing only in letter case matches.
// Values that are not text never match.
bool equalsIgnoringCase(const Value& value, std::string_view expected) {
    const std::string* text = value.asString();
    return text && std::ranges::equal(*text, expected, [](unsigned char a, unsigned char b) {
               return std::tolower(a) == std::tolower(b);
           });
}

bool isDenied(const std::optional<Dictionary>& settings, const char* key) {
    return settings && equalsIgnoringCase((*settings)[key], ZDMConsentSettingsUtil::kDenied);
}

char signalOf(const std::optional<Dictionary>& settings, const char* key) {
    if (!settings) return '-';
    const Value& value = (*settings)[key];
    // Denied gives '0', granted gives '1', and an absent or other value gives '-'. Example: ad
    // storage denied and analytics storage unset yield "G10-" from consentSignals.
    if (equalsIgnoringCase(value, ZDMConsentSettingsUtil::kDenied)) return '0';
    if (equalsIgnoringCase(value, ZDMConsentSettingsUtil::kGranted)) return '1';
    return '-';
}

std::string describedValue(const std::optional<Dictionary>& settings, const char* key) {
    const Value* value = settings ? settings->find(key) : nullptr;
    // An absent or null key is described as kGranted.
    return value && !value->isNull() ? ZDMDescription(*value) : ZDMConsentSettingsUtil::kGranted;
}

// The identity below the engine asks these questions through its own seam.
const bool consentQueriesInstalled = [] {
    ZDMInstallConsentQueries(&ZDMConsentSettingsUtil::isAdStorageDenied,
                             &ZDMConsentSettingsUtil::isAnalyticsStorageDenied);
    return true;
}();
}  // namespace

std::optional<Dictionary> ZDMConsentSettingsUtil::consentSettings() {
    return read([](const ConsentState& state) { return state.settings; });
}

int64_t ZDMConsentSettingsUtil::consentSource() {
    return read([](const ConsentState& state) { return state.source; });
}

void ZDMConsentSettingsUtil::setConsentSettings(const std::optional<Dictionary>& settings) {
    write([settings](ConsentState& state) {
        state.settings = settings;
        // Setting a dictionary keeps the current source; only clearing the settings resets it.
        if (!settings) state.source = kSourceNone;
    });
}

void ZDMConsentSettingsUtil::setConsentSource(int64_t source) {
    write([source](ConsentState& state) { state.source = source; });
}

void ZDMConsentSettingsUtil::updateSettings(const Dictionary& settings) {
    write([settings](ConsentState& state) {
        // Keys in the update overwrite existing ones, and keys not mentioned are kept. The whole
        // merge happens under a single lock.
        Dictionary merged = state.settings.value_or(Dictionary());
        for (const auto& [key, value] : settings) merged.set(key, value);
        state.settings = std::move(merged);
    });
}

bool ZDMConsentSettingsUtil::isConsentSourceHigherPriority(int64_t source) {
    // Equal sources count as higher priority too. Example: a current source of 3 against 3 returns
    // true.
    return consentSource() >= source;
}

bool ZDMConsentSettingsUtil::isAdStorageDenied() {
    return isDenied(consentSettings(), kAdStorage);
}

bool ZDMConsentSettingsUtil::isAnalyticsStorageDenied() {
    return isDenied(consentSettings(), kAnalyticsStorage);
}

Dictionary ZDMConsentSettingsUtil::consentSettingsFromDictionary(const Dictionary& dictionary) {
    Dictionary settings;
    for (const char* key : {kAdStorage, kAnalyticsStorage})
        if (const Value* value = dictionary.find(key)) settings.set(key, *value);
    return settings;
}

Dictionary ZDMConsentSettingsUtil::consentSettingsFromPlist() {
    Dictionary settings;
    const auto bundle = Bundle::mainBundle();
    if (!bundle) return settings;
    const std::pair<const char*, const char*> defaults[] = {
        {kDefaultAllowAdStorageKey, kAdStorage}, {kDefaultAllowAnalyticsStorageKey, kAnalyticsStorage}};
    for (const auto& [plistKey, key] : defaults) {
        const auto value = bundle->objectForInfoDictionaryKey(plistKey);
        // Only numeric plist values count: true becomes kGranted and false becomes kDenied.
        if (value && value->isNumber()) settings.set(key, Value(value->boolOr(false) ? kGranted : kDenied));
    }
    return settings;
}

bool ZDMConsentSettingsUtil::didWithdrawPreviousConsent(const Value& previous) {
    // Any previous value other than null or a dictionary returns false, and so do missing current
    // settings. Consent is withdrawn when a key that was not denied before, including an absent
    // one, is denied now. Example: ad storage granted before and denied now returns true.
    if (!previous.isNull() && !previous.isDictionary()) return false;
    const auto current = consentSettings();
    if (!current) return false;
    const std::optional<Dictionary> before =
        previous.isDictionary() ? std::optional<Dictionary>(*previous.asDictionary()) : std::nullopt;
    if (before == current) return false;
    return std::ranges::any_of(
        std::initializer_list<const char*>{kAdStorage, kAnalyticsStorage},
        [&](const char* key) { return !isDenied(before, key) && isDenied(current, key); });
}

std::string ZDMConsentSettingsUtil::consentSignals() {
    const auto settings = consentSettings();
    return std::string("G1") + signalOf(settings, kAdStorage) + signalOf(settings, kAnalyticsStorage);
}

std::string ZDMConsentSettingsUtil::description() {
    const auto settings = consentSettings();
    return std::string(kAdStorage) + " is " + describedValue(settings, kAdStorage) + ". " +
           kAnalyticsStorage + " is " + describedValue(settings, kAnalyticsStorage) + ".";
}

void ZDMConsentSettingsUtil::resetForTesting() {
    sharedState.reset();
}
