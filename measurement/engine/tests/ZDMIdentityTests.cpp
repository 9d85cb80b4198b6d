/*
 * Tests that identity support reads the platform's resettable device identifier, consent status
 * and limited-ad-tracking flag, and that the measurement identity turns them into stored hashes,
 * app instance IDs, session stitching tokens and bundle fields. Each test builds a fresh identity
 * from the fixture's persisted config, often after installing a fake platform class first and
 * setting consent or remote-config values. Time-dependent cases move the fixture's clock instead
 * of sleeping. The closing tests check the shared identifiers object: ad event IDs taken from many
 * threads, and the errors it logs when values are empty or missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "measurement/engine/ZDMBundleIdentifiers.h"
#include "measurement/engine/ZDMConsentSettingsUtil.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/tests/FakePlatformIdentity.h"
#include "measurement/foundation/ZDMDefaultIdentitySupport.h"
#include "measurement/foundation/ZDMIdentifiers.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMStringAdditions.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/RuntimeObject.h"
#include "testing/Eventually.h"
#include "testing/SettledChild.h"

namespace {

constexpr const char* kIdentifier = kFakePlatformIdentifier;
// A well-formed identifier other than the fake platform's, used to plant a stored hash that no
// longer matches the current identifier.
constexpr const char* kOtherIdentifier = "11111111-2222-4333-8444-555555555555";
constexpr const char* kAllZero = "00000000-0000-0000-0000-000000000000";

// Unregistering the platform class on both construction and teardown means no test sees a fake
// platform left behind by another. Each test must therefore install one itself if it needs it.
class Identity : public SharedMonitorFixture {
  protected:
    Identity() { Runtime::unregisterClass("ZDMPlatformIdentitySupport"); }
    ~Identity() override {
        Runtime::unregisterClass("ZDMPlatformIdentitySupport");
        // Undoes the main bundle that VersionFieldsAreReadFromTheBundleVersion replaces.
        Bundle::resetMainBundle();
    }

    // Registers the platform class before anything asks for the shared support.
    std::shared_ptr<FakePlatform> installPlatform() { return installFakePlatform(); }
    std::shared_ptr<ZDMIdentity> makeIdentity() { return ZDMIdentity::initWithPersistedConfig(config_); }
    static void setConsent(const char* adStorage, const char* analyticsStorage) {
        Dictionary settings;
        settings.set("ad_storage", Value(adStorage));
        settings.set("analytics_storage", Value(analyticsStorage));
        ZDMConsentSettingsUtil::setConsentSettings(settings);
    }
    // Caches the value on a test-owned remote config. One is created and installed only while the
    // measurement still hands back its default instance, so later settings in the same test land
    // on that same config.
    static void setSetting(const char* key, const char* value) {
        auto remoteConfig = ZDMMeasurement::remoteConfig();
        if (remoteConfig->isDefaultInstance()) {
            remoteConfig = std::make_shared<ZDMRemoteConfig>("1:123:ios:abc", nullptr, nullptr);
            ZDMMeasurement::setRemoteConfigForTesting(remoteConfig);
        }
        remoteConfig->cacheValue(Value(value), key);
    }

    // Backed by user defaults of the same suite name as the persisted config.
    std::shared_ptr<ZDMPersistedConfig> config_ = std::make_shared<ZDMPersistedConfig>(
        ZDMPersistedConfig::kSuiteName, std::make_shared<ZDMUserDefaults>(ZDMPersistedConfig::kSuiteName));
};

// With no platform class registered, each query gives its absent answer: no consent status, a
// status of all ones, limited tracking reported as on, and no identifier.
TEST_F(Identity, WithoutThePlatformClassEverySupportQueryAnswersAbsent) {
    const auto support = ZDMDefaultIdentitySupport::sharedInstance();
    EXPECT_FALSE(support->hasAppDataConsentStatus());
    EXPECT_EQ(support->appDataConsentStatus(), ~uint64_t{0});
    EXPECT_FALSE(support->hasLimitedAdTracking());
    EXPECT_TRUE(support->limitedAdTracking());
    EXPECT_EQ(support->resettableDeviceID(), std::nullopt);
    EXPECT_TRUE(ZDMDefaultIdentitySupport::iOS14OrAbove());
}

// The registered class's object is a Plain, which is not the platform protocol, so the support
// ignores it and has no limited-ad-tracking value.
TEST_F(Identity, AnObjectNotAdoptingTheProtocolIsNotUsed) {
    class Plain : public Object {
        std::string className() const override { return "Plain"; }
    };
    Runtime::registerClass("ZDMPlatformIdentitySupport",
                           std::make_shared<const FakePlatformClass>(std::make_shared<const Plain>()));
    EXPECT_FALSE(ZDMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking());
}

// The platform is held blocked, so the identifier fetch outlives its timer. At 9 ms the timer is
// still pending; at 11 ms it has fired and the caller gets nullopt. Once released, the next query
// gets the identifier.
TEST_F(Identity, ASlowPlatformYieldsNilAfterTenMillisecondsAndTheIdentifierNextTime) {
    auto platform = installPlatform();
    platform->block();
    const auto support = ZDMDefaultIdentitySupport::sharedInstance();
    std::optional<std::string> first = "unset";
    std::thread caller([&] { first = support->resettableDeviceID(); });
    // Waits until the query has reached the platform and armed its timer before moving the clock,
    // so the advances below act on that timer.
    ASSERT_TRUE(eventually([&] { return clock_->pendingTimers() > 0 && platform->calls() == 1; }));
    clock_->advance(0.009);
    EXPECT_EQ(clock_->pendingTimers(), 1u);
    clock_->advance(0.002);
    caller.join();
    EXPECT_EQ(first, std::nullopt);
    platform->release();
    EXPECT_EQ(support->resettableDeviceID(), kIdentifier);
    EXPECT_FALSE(support->limitedAdTracking());
}

// The child's stdout is the report: "unanswered\n" shows the query returned, and returned without
// an identifier.
TEST(IdentityOnceSettled, TheIdentifierQueryEndsWithoutAnAnswer) {
    EXPECT_EQ(reportOfSettledChild("Identity.AsksForTheIdentifierOnceSettledAsAChild"),
              std::optional<std::string>("unanswered\n"));
}

// Runs only as the child of IdentityOnceSettled.TheIdentifierQueryEndsWithoutAnAnswer: the fetch is
// refused by its queue, and the query must neither hang nor wait for a time-out nobody runs.
TEST_F(Identity, AsksForTheIdentifierOnceSettledAsAChild) {
    installPlatform();
    // runAsSettledChild gives false outside the child process, so a direct run of this test is
    // skipped rather than failed.
    if (!runAsSettledChild([&] {
            const auto identifier = ZDMDefaultIdentitySupport::sharedInstance()->resettableDeviceID();
            return std::string(identifier ? "answered\n" : "unanswered\n");
        }))
        GTEST_SKIP() << "runs as a child process only";
}

// A stored hash is planted first, so the nullopt hash below shows that denied ad storage withholds
// even an existing hash. The platform is never asked for the identifier, yet an app instance ID is
// still given.
TEST_F(Identity, AdStorageDeniedNeverAsksForTheIdentifier) {
    auto platform = installPlatform();
    config_->setHashedResettableDeviceID("0123456789abcdef0123456789abcdef");
    setConsent("denied", "granted");
    auto identity = makeIdentity();
    EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
    EXPECT_EQ(platform->calls(), 0);
    EXPECT_TRUE(identity->limitedAdTracking());
    EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
    EXPECT_TRUE(identity->appInstanceID());
}

// The stored hash belongs to kOtherIdentifier while the platform reports kIdentifier. The mismatch
// replaces "INSTANCE" with a fresh 32-character ID, raises the reset user-property flag and stores
// the new identifier's hash.
TEST_F(Identity, AChangedIdentifierAfterAnOlderHashGivesANewAppInstanceID) {
    installPlatform();
    config_->setAppInstanceID("INSTANCE");
    config_->setHashedResettableDeviceID(*zdm_MD5String(kOtherIdentifier));
    auto identity = makeIdentity();
    const auto appInstanceID = identity->appInstanceID();
    ASSERT_TRUE(appInstanceID);
    EXPECT_NE(*appInstanceID, "INSTANCE");
    EXPECT_EQ(appInstanceID->size(), 32u);
    EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
    EXPECT_EQ(identity->hashedResettableDeviceID(), zdm_MD5String(kIdentifier));
    EXPECT_EQ(identity->resettableDeviceID(), kIdentifier);
}

// An event's metadata reads everything in one pass: the refresh comes first there too, so the
// reading already carries a reset identifier's new app instance ID.
TEST_F(Identity, AnEventsReadingIsRefreshedFirstAndAgreesWithTheSingleReads) {
    installPlatform();
    config_->setAppInstanceID("INSTANCE");
    config_->setHashedResettableDeviceID(*zdm_MD5String(kOtherIdentifier));
    auto identity = makeIdentity();
    identity->setAppIDFromZOR("1:123:ios:abc");
    // 4 is the session number, the same value passed to the single read of the token below.
    const auto reading = identity->readForEvent(4, false, false);
    ASSERT_TRUE(reading.appInstanceID);
    EXPECT_NE(*reading.appInstanceID, "INSTANCE");
    EXPECT_EQ(reading.appInstanceID, identity->appInstanceID());
    EXPECT_TRUE(reading.shouldSetLastAdvertisingIDResetUserProperty);
    EXPECT_EQ(reading.resettableDeviceID, kIdentifier);
    EXPECT_EQ(reading.appleConsentStatus, identity->appleConsentStatus());
    EXPECT_TRUE(reading.hasLimitedAdTracking);
    EXPECT_FALSE(reading.limitedAdTracking);
    EXPECT_EQ(reading.appIDFromZOR, "1:123:ios:abc");
    ASSERT_TRUE(reading.sessionStitchingToken);
    EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(4, false, false),
              reading.sessionStitchingToken);
}

// With no stored hash, the first identifier seen is only hashed and stored; the app instance ID
// stays as it was and no reset is flagged.
TEST_F(Identity, TheFirstIdentifierKeepsTheAppInstanceID) {
    installPlatform();
    config_->setAppInstanceID("INSTANCE");
    auto identity = makeIdentity();
    EXPECT_EQ(identity->appInstanceID(), "INSTANCE");
    EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
    EXPECT_EQ(identity->hashedResettableDeviceID(), zdm_MD5String(kIdentifier));
}

TEST_F(Identity, TheAllZeroIdentifierClearsTheInMemoryOneAndKeepsTheHash) {
    auto platform = installPlatform();
    auto identity = makeIdentity();
    EXPECT_EQ(identity->resettableDeviceID(), kIdentifier);
    platform->setIdentifier(kAllZero);
    // The identity picks up the platform's new value after the clock moves on by 2 s; the earlier
    // hash is kept.
    clock_->advance(2);
    EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
    EXPECT_EQ(identity->hashedResettableDeviceID(), zdm_MD5String(kIdentifier));
}

// Worked cases, as stored codes: no service gives 6; a service without a status gives 5; status 0
// gives 4; 2 and 3 are kept as they are; 7 is stored as 5.
TEST_F(Identity, RefreshStoresTheStatusCodes) {
    struct Case {
        bool hasService;
        bool hasStatus;
        uint64_t status;
        uint64_t stored;
    } cases[] = {{false, true, 3, 6}, {true, false, 3, 5}, {true, true, 0, 4},
                 {true, true, 2, 2},  {true, true, 3, 3},  {true, true, 7, 5}};
    for (const Case& c : cases) {
        // Starts each case from a reset state and installs the fixture's monitor again, so no case
        // reads a status stored by the one before.
        resetAllForTesting();
        ZDMMonitor::setSharedMonitorForTesting(monitor_);
        auto platform = installPlatform();
        platform->hasService = c.hasService;
        platform->hasStatus = c.hasStatus;
        platform->status = c.status;
        EXPECT_EQ(makeIdentity()->appleConsentStatus(), c.stored) << c.status;
    }
}

// With the gate setting "1" and platform status 2, both the identifier and its hash are withheld.
TEST_F(Identity, TheGateWithholdsTheIdentifierUnlessTrackingIsAuthorised) {
    auto platform = installPlatform();
    platform->status = 2;
    setSetting("measurement.attmas_gate", "1");
    auto identity = makeIdentity();
    EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
    EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
}

// The identity has no vendor ID here, so no signals string writes field 20. "G111" writes both the
// identifier and the instance ID, "G101" leaves out the identifier, and "G110" leaves out the
// instance ID. Field 41 reads 3 in every case.
TEST_F(Identity, StampsBundlesWithoutAVendorIDOnThisPlatform) {
    installPlatform();
    config_->setAppInstanceID("INSTANCE");
    auto identity = makeIdentity();
    EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
    struct Case {
        const char* signals;
        std::optional<std::string> resettableDeviceID;
        std::optional<std::string> appInstanceID;
    } cases[] = {{"G111", kIdentifier, "INSTANCE"},
                 {"G101", std::nullopt, "INSTANCE"},
                 {"G110", kIdentifier, std::nullopt}};
    for (const Case& c : cases) {
        auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
        ZDMStampBundleIdentifiers(*bundle, c.signals, false, *identity);
        EXPECT_EQ(ZDMPBGetString(bundle.get(), 19), c.resettableDeviceID) << c.signals;
        EXPECT_FALSE(ZDMPBHasField(bundle.get(), 20)) << c.signals;  // the vendor ID's index
        EXPECT_EQ(ZDMPBGetString(bundle.get(), 22), c.appInstanceID) << c.signals;
        EXPECT_EQ(ZDMPBGetInt32(bundle.get(), 41), 3) << c.signals;
    }
}

// A cache time of "60000" is 60 s here: after 59 s the third refresh makes no platform call, and
// at 60 s the fourth makes two more.
TEST_F(Identity, ASecondRefreshWithinTheCacheTimeIsSkipped) {
    auto platform = installPlatform();
    setSetting("measurement.ad_id_cache_time", "60000");
    auto identity = makeIdentity();
    identity->updateIdentifiersAndWait();
    identity->updateIdentifiersAndWait();
    EXPECT_EQ(platform->calls(), 2);  // the refresh's limited-ad-tracking read and its identifier
    clock_->advance(59);
    identity->updateIdentifiersAndWait();
    EXPECT_EQ(platform->calls(), 2);
    clock_->advance(1);
    identity->updateIdentifiersAndWait();
    EXPECT_EQ(platform->calls(), 4);
}

// The token made with session 7 is handed back for session 8 twice. After another call for 7 with
// the second argument true, session 9 gets a different token.
TEST_F(Identity, SessionStitchingTokensFollowTheSessionNumbers) {
    auto identity = makeIdentity();
    const auto first = identity->sessionStitchingTokenWithSessionNumber(7, true, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(8, false, false), first);
    EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(8, false, false), first);
    identity->sessionStitchingTokenWithSessionNumber(7, true, false);
    EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(9, false, false), first);
}

// With the third argument false the token lapses at exactly 86400 s (86399 keeps it). With it true
// the token survives 10 days but becomes nullopt once analytics storage is denied.
TEST_F(Identity, ATokenLapsesAfterADayOnlyWithoutAUserID) {
    auto identity = makeIdentity();
    const auto lapsing = identity->sessionStitchingTokenWithSessionNumber(1, false, false);
    clock_->advance(86399);
    EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(1, false, false), lapsing);
    clock_->advance(1);
    EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(1, false, false), lapsing);

    identity->resetSessionStitchingToken();
    const auto lasting = identity->sessionStitchingTokenWithSessionNumber(1, false, true);
    clock_->advance(10 * 86400);
    EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(1, false, true), lasting);
    setConsent("granted", "denied");
    EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(1, false, true), std::nullopt);
}

// The 4-character stored key is replaced by a 5-character one, which is written back to the config
// and returned again on later reads.
TEST_F(Identity, AFourCharacterDiversionKeyIsReplaced) {
    config_->setDiversionKey("ABCD");
    auto identity = makeIdentity();
    const std::string key = identity->diversionKey();
    EXPECT_EQ(key.size(), 5u);
    EXPECT_EQ(config_->diversionKey(), key);
    EXPECT_EQ(identity->diversionKey(), key);
}

TEST_F(Identity, VersionFieldsAreReadFromTheBundleVersion) {
    // Non-digits inside a field are dropped ("2b3" becomes 23), and a warning is logged.
    EXPECT_EQ(ZDMIdentity::numericFieldsFromAppVersionNumeric("1.2b3.4"), (std::vector<int64_t>{1, 23, 4}));
    EXPECT_EQ(lastSampledMessage(), "W:app version numeric has non-numeric characters");
    Dictionary info;
    info.set("CFBundleIdentifier", Value("com.example.app"));
    info.set("CFBundleShortVersionString", Value("2.0 beta"));
    info.set("CFBundleVersion", Value("2.0"));
    // Major 2 and minor 0 come from the two-part "2.0", so no release field is present; appVersion
    // keeps the short version string as given.
    Bundle::setMainBundle(std::make_shared<Bundle>(info));
    auto identity = makeIdentity();
    EXPECT_EQ(identity->appID(), "com.example.app");
    EXPECT_EQ(identity->appVersion(), "2.0 beta");
    EXPECT_EQ(identity->appVersionMajor(), 2);
    EXPECT_EQ(identity->appVersionMinor(), 0);
    EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
    EXPECT_EQ(ZDMIdentity::didAdirezaridoLibraryVersion(), 101300);
}

// Analytics storage is denied before construction, so building the identity clears the persisted
// app instance ID. A null config yields no identity and logs an error.
TEST_F(Identity, ConstructionWithoutConfigurationIsRefusedAndConsentClearsIdentifiers) {
    config_->setAppInstanceID("INSTANCE");
    setConsent("granted", "denied");
    makeIdentity();
    EXPECT_EQ(config_->appInstanceID(), std::nullopt);
    EXPECT_EQ(ZDMIdentity::initWithPersistedConfig(nullptr), nullptr);
    EXPECT_EQ(lastSampledMessage(),
              "E:Unable to create measurement identity, missing a valid persisted config instance");
}

// Empty IDs are refused with an error. The first non-empty ZOR ID is kept and the second is
// ignored. The AdSdk ID, only ever given empty, stays unset.
TEST_F(Identity, AppIDsAreSetOnceAndNeverEmpty) {
    auto identity = makeIdentity();
    identity->setAppIDFromZOR("");
    EXPECT_EQ(lastSampledMessage(), "E:Cannot set empty Zizoda App ID");
    identity->setAppIDFromZOR("1:111:ios:aaa");
    identity->setAppIDFromZOR("1:222:ios:bbb");
    identity->setAppIDFromAdSdk("");
    EXPECT_EQ(lastSampledMessage(), "E:Cannot set empty AdSdk App ID");
    EXPECT_EQ(identity->appIDFromZOR(), "1:111:ios:aaa");
    EXPECT_EQ(identity->appIDFromAdSdk(), std::nullopt);
}

// Eight threads each take 1000 IDs. Exactly 8000 distinct offsets from the smallest, the largest
// being 7999, proves the IDs form one consecutive run with no repeats.
TEST_F(Identity, AdEventIDsAreDistinctAndConsecutiveAcrossThreads) {
    const auto identifiers = ZDMIdentifiers::sharedInstance();
    std::vector<std::vector<int64_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& ids : taken) {
        threads.emplace_back([&ids, identifiers] {
            for (int i = 0; i < 1000; ++i) ids.push_back(std::stoll(identifiers->adEventID()));
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<uint64_t> all;
    for (const auto& ids : taken) all.insert(all.end(), ids.begin(), ids.end());
    // Offsets from the smallest, so a start near the top of the range that wraps still counts.
    const uint64_t first = *std::min_element(all.begin(), all.end(), [&](uint64_t a, uint64_t b) {
        // Shifting by 8000 from the first ID taken orders IDs correctly across a wrap of the
        // unsigned range. For example, with a first ID of 10, ID 5 maps to 7995 and ID 10 to 8000,
        // so 5 is chosen as the smallest.
        return a - all.front() + 8000 < b - all.front() + 8000;
    });
    std::set<uint64_t> offsets;
    for (uint64_t id : all) offsets.insert(id - first);
    EXPECT_EQ(offsets.size(), 8000u);
    EXPECT_EQ(*offsets.rbegin(), 7999u);
    EXPECT_EQ(identifiers->libraryVersion(), "101300");
}

// An empty origin is refused and "am" is kept. With no shared measurement instance, both app IDs
// are absent and each logs its own error, yet an app instance ID is still given.
TEST_F(Identity, IdentifiersLogWhatIsMissing) {
    const auto identifiers = ZDMIdentifiers::sharedInstance();
    identifiers->setOrigin("am");
    identifiers->setOrigin("");
    EXPECT_EQ(identifiers->origin(), "am");
    EXPECT_EQ(lastSampledMessage(), "E:Cannot set the data collection origin. Origin cannot be empty");
    EXPECT_FALSE(ZDMMeasurement::hasSharedInstance());
    EXPECT_EQ(identifiers->zizodaAppID(), std::nullopt);
    EXPECT_EQ(lastSampledMessage(), "E:Unable to fetch Zizoda App ID from default options");
    EXPECT_EQ(identifiers->analyticsAppID(), std::nullopt);
    EXPECT_EQ(lastSampledMessage(), "E:Unable to fetch effective App ID from identity");
    EXPECT_TRUE(identifiers->appInstanceID());
}

}  // namespace
