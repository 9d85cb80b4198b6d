/*
 * Checks environment facts read from process variables or from a supplied language source. It
 * covers the time-zone offset taken from TZ, the preferred language taken from LANGUAGE or LANG or
 * from a language-list function, and the shared instance's device model and OS version. Variables
 * are set through EnvironmentOverride, and the fixture's last sampled message shows whether a
 * lookup reported an error.
 */
#include <gtest/gtest.h>

#include "measurement/foundation/ZDMEnvironmentInfo.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "testing/EnvironmentOverride.h"

namespace {

using EnvironmentInfo = SharedMonitorFixture;

TEST_F(EnvironmentInfo, TimeZoneOffsetInWholeMinutes) {
    struct Case {
        const char* zone;
        int32_t minutes;
    };
    // POSIX zones count hours west of GMT: "5:30" is behind it.
    for (const Case& c : {Case{"XXX5:30", -330}, Case{"YYY-0:45", 45}, Case{"UTC0", 0}, Case{"ZZZ-9", 540}}) {
        EnvironmentOverride environment;
        environment.set("TZ", c.zone);
        // Worked case: "XXX5:30" is 5 h 30 min west, so the expected offset is -(5*60+30) = -330;
        // "ZZZ-9" is 9 h east, giving 540.
        EXPECT_EQ(ZDMEnvironmentInfo().timeZoneOffsetMinutes(), c.minutes) << c.zone;
    }
}

TEST_F(EnvironmentInfo, PreferredLanguageInLowerCase) {
    EnvironmentOverride environment;
    // LC_ALL and LC_MESSAGES are cleared so that only the variable under test can supply the
    // language.
    environment.set("LC_ALL", nullptr);
    environment.set("LC_MESSAGES", nullptr);
    for (const char* variable : {"LANGUAGE", "LANG"}) {
        // Both are cleared on each pass, so the one set next is the only source.
        environment.set("LANGUAGE", nullptr);
        environment.set("LANG", nullptr);
        environment.set(variable, "en_US.UTF-8");
        // "en_US.UTF-8" is expected back as "en-us": the underscore becomes a hyphen, the encoding
        // suffix is dropped and the text is lower-cased.
        EXPECT_EQ(ZDMEnvironmentInfo().userDefaultLanguage(), "en-us") << variable;
    }
    EXPECT_EQ(lastSampledMessage(), "");

    // One instance answers every event: a language changed in between is the one answered.
    std::vector<std::string> languages{"EN-US"};
    // The function is asked again on each query, so replacing the captured vector changes the next
    // answer.
    const ZDMEnvironmentInfo changing([&] { return languages; });
    EXPECT_EQ(changing.userDefaultLanguage(), "en-us");
    languages = {"FR-CA"};
    EXPECT_EQ(changing.userDefaultLanguage(), "fr-ca");

    const ZDMEnvironmentInfo withoutLanguages([] { return std::vector<std::string>{}; });
    // An empty list yields no language and samples an error message.
    EXPECT_EQ(withoutLanguages.userDefaultLanguage(), std::nullopt);
    EXPECT_EQ(lastSampledMessage(), "E:Failed to get preferred language");
}

TEST_F(EnvironmentInfo, DeviceFactsOfTheMachine) {
    auto info = ZDMEnvironmentInfo::sharedInstance();
    EXPECT_EQ(info, ZDMEnvironmentInfo::sharedInstance());
    const std::string model = info->deviceModel();
    EXPECT_FALSE(model.empty());
    // A second query gives the same model string.
    EXPECT_EQ(info->deviceModel(), model);
    EXPECT_FALSE(info->deviceOSVersion().empty());
    EXPECT_EQ(lastSampledMessage(), "");
}

}  // namespace
