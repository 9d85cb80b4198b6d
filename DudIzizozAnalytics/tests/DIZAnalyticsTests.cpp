/*
 * Exercises the analytics service through the client fixture. It covers tracking before and after
 * start, how flags choose the unit and priority, and the transmission interval. It also covers the
 * name and property limits, the crash buffer and the store's reuse of a log's archive, and the
 * typed property setters. The Core Schema conversion, archives and their exact bytes, sessions,
 * disabling and manual sessions are tested too, along with the move of old defaults and the
 * delegate's send results. Two helper delegates, PreparedLogs and BufferedEvents, join the channel
 * group after start to watch logs as they are prepared. Tests that run several cases call
 * forgetTheProcess at the end of each case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <typeinfo>

#include "DudIzizoz/Internals/Channel/DIZChannelDelegate.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitConfiguration.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitProtocol.h"
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"
#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Model/DIZStartServiceLog.h"
#include "DudIzizozAnalytics/Model/DIZStartSessionLog.h"
#include "DudIzizozAnalytics/tests/DIZClientTesting.h"
#include "DudIzizozCrashes/Internals/Util/DIZCrashesBufferedLog.h"
#include "platform/appkit/NSApplication.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PlistTree.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/FuzzSeeds.h"

namespace {

// Logged once when an event is tracked before start.
const std::string kNotStarted =
    "Analytics service hasn't been started. You need to call [DIZDudIzizoz start:YOUR_APP_SECRET "
    "withServices:LIST_OF_SERVICES] first.";

// The logs prepared by the units of the group, with their flags, in order.
class PreparedLogs : public DIZChannelDelegate {
  public:
    struct Entry {
        std::shared_ptr<DIZLog> log;
        uint64_t flags;
    };
    // Records every prepared log with its flags; the mutex keeps recording apart from the reads in
    // of().
    void channelDidPrepareLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log, const std::string&,
                              uint64_t flags) override {
        std::lock_guard guard(mutex_);
        entries_.push_back({log, flags});
    }
    // The recorded logs of one type, such as "event" or "startSession", in the order they were
    // prepared.
    std::vector<Entry> of(const std::string& type) {
        std::lock_guard guard(mutex_);
        std::vector<Entry> found;
        for (const auto& entry : entries_)
            if (entry.log->type() == type) found.push_back(entry);
        return found;
    }

  private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

class DIZAnalyticsTest : public DIZClientTest {
  protected:
    // Counts log lines equal to the whole text, so a test names a message in full; part of a line
    // never matches.
    size_t count(const std::string& text) {
        auto texts = logs.texts();
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
    }
    // The stored event logs of `groupId` with their priorities, in the order stored.
    std::vector<std::pair<std::shared_ptr<DIZEventLog>, std::string>> storedEvents(
        const std::string& groupId) {
        settle();
        std::vector<std::pair<std::shared_ptr<DIZEventLog>, std::string>> events;
        for (const auto& row : storedRows()) {
            auto event = std::dynamic_pointer_cast<DIZEventLog>(row.log);
            if (event && row.groupId == groupId) events.emplace_back(event, row.priority);
        }
        return events;
    }
    // The name of the index-th stored Analytics event, or nothing when fewer are stored.
    std::optional<std::string> storedEventName(size_t index) {
        auto events = storedEvents("Analytics");
        if (index >= events.size()) return std::nullopt;
        return events[index].first->name();
    }
};

// Before start, the call only logs the not-started message, and nothing of it is stored later.
// After start, the event is stored in the Analytics group at priority "1". It is sent with a
// 36-character UUID id and the current session id, and with no properties or typedProperties keys.
TEST_F(DIZAnalyticsTest, SwitchIsStoredAsNormalAndPostedAsAnEventWithItsIdAndSession) {
    DIZAnalytics::trackEvent("switch");
    EXPECT_EQ(count(kNotStarted), 1u);

    startBoth();
    EXPECT_TRUE(storedEvents("Analytics").empty()) << "nothing of the early call was kept";
    DIZAnalytics::trackEvent("switch");
    auto stored = storedEvents("Analytics");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].second, "1");

    auto sent = sentLogs();
    // The last request the test server received carries the upload target checked here.
    const auto request = server.received().back();
    EXPECT_EQ(request.target, "/logs?api-version=1.0.0");
    auto event =
        std::find_if(sent.begin(), sent.end(), [](const Value& log) { return log["type"] == "event"; });
    ASSERT_NE(event, sent.end());
    EXPECT_EQ((*event)["name"].stringOr(""), "switch");
    const std::string id = (*event)["id"].stringOr("");
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(UUID::fromString(id));
    EXPECT_EQ(id, UUID::fromString(id)->uuidString()) << "upper case";
    ASSERT_TRUE(DIZSessionContext::sharedInstance()->sessionId());
    EXPECT_EQ((*event)["sid"].stringOr(""), *DIZSessionContext::sharedInstance()->sessionId());
    EXPECT_FALSE(event->asDictionary()->contains("properties"));
    EXPECT_FALSE(event->asDictionary()->contains("typedProperties"));
}

// Text from the application need not be UTF-8; each stray byte is stored as U+FFFD, so the stored
// log reads back, is not deleted as damaged, and is sent as valid JSON.
TEST_F(DIZAnalyticsTest, TextThatIsNotUtf8IsStoredReadBackAndSent) {
    startBoth();
    DIZAnalytics::trackEvent("bytes \xC0\x80", Dictionary{{"note", Value("caf\xE9")}});
    ASSERT_EQ(storedEventName(0), "bytes \xEF\xBF\xBD\xEF\xBF\xBD");

    auto sent = sentLogs();
    auto event =
        std::find_if(sent.begin(), sent.end(), [](const Value& log) { return log["type"] == "event"; });
    ASSERT_NE(event, sent.end());
    EXPECT_EQ((*event)["name"].stringOr(""), "bytes \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(
        (*event)["typedProperties"],
        Value(Value::Array{Dictionary{{"type", "string"}, {"name", "note"}, {"value", "caf\xEF\xBF\xBD"}}}));
    // The stored row was read back without a deserialization failure.
    EXPECT_FALSE(logs.contains("Deserialization failed"));
}

// Each flag value is tracked under its own name. Its event must be the last one stored in the
// expected group, with the expected priority, and the invalid-flags warning is counted. 0 and 3
// fall back to normal with a warning.
TEST_F(DIZAnalyticsTest, FlagsChooseTheUnitAndTheStoredPriority) {
    struct Case {
        uint64_t flags;
        const char* groupId;
        const char* priority;
        const char* warning;  // null: none
    } cases[] = {
        {0, "Analytics", "1", "Invalid flags (0) received, using normal as a default."},
        {3, "Analytics", "1", "Invalid flags (3) received, using normal as a default."},
        {0x102, "Analytics_critical", "2", nullptr},
        {2, "Analytics_critical", "2", nullptr},
        {1, "Analytics", "1", nullptr},
    };
    startBoth();
    for (const auto& c : cases) {
        const std::string name = "flags" + std::to_string(c.flags);
        DIZAnalytics::trackEvent(name, std::nullopt, c.flags);
        auto events = storedEvents(c.groupId);
        ASSERT_FALSE(events.empty()) << c.flags;
        EXPECT_EQ(events.back().first->name(), name);
        EXPECT_EQ(events.back().second, c.priority) << c.flags;
        EXPECT_EQ(count(c.warning ? c.warning : "-"), c.warning ? 1u : 0u) << c.flags;
    }
    // Every case stored exactly one event across the two groups.
    EXPECT_EQ(storedEvents("Analytics").size() + storedEvents("Analytics_critical").size(), std::size(cases));
}

// A refused value keeps the earlier setting: 5 is refused and the value reads 6, and 86401 still
// gives 6. Then 86400, 6 and 3600 are taken in turn.
TEST_F(DIZAnalyticsTest, TransmissionIntervalIsTakenWithinItsRangeAndOnlyBeforeStart) {
    const std::string outOfRange =
        "The transmission interval is not valid, it should be between 6 second(s) and 86400 second(s) (1 "
        "day).";
    struct Case {
        uint64_t seconds;
        uint64_t expected;
    } cases[] = {{5, 6}, {86401, 6}, {86400, 86400}, {6, 6}, {3600, 3600}};
    for (const auto& c : cases) {
        const auto refusedBefore = count(outOfRange);
        DIZAnalytics::setTransmissionInterval(c.seconds);
        EXPECT_EQ(DIZAnalytics::transmissionInterval(), c.expected) << c.seconds;
        // The range message is logged once for each refused value and never for an accepted one.
        EXPECT_EQ(count(outOfRange) - refusedBefore, c.seconds == c.expected ? 0u : 1u) << c.seconds;
    }
    EXPECT_EQ(count("Transmission interval set to 86400 second(s)"), 1u);

    startBoth();
    // Set to 3600 before start, the normal unit flushes every 3600 seconds, while the critical
    // unit keeps 6.
    EXPECT_EQ(DIZAnalytics::sharedInstance()->channelUnit()->configuration()->flushInterval(), 3600u);
    EXPECT_EQ(DIZAnalytics::sharedInstance()->criticalChannelUnit()->configuration()->flushInterval(), 6u);
    // After start, every call is refused, even for values in range, and the interval stays 3600.
    // Each refusal logs the before-start message.
    for (uint64_t seconds : {uint64_t{6}, uint64_t{5}, uint64_t{600}}) {
        DIZAnalytics::setTransmissionInterval(seconds);
        EXPECT_EQ(DIZAnalytics::transmissionInterval(), 3600u);
    }
    EXPECT_EQ(count("The transmission interval should be set before the DIZAnalytics service is started."),
              3u);
}

// Names are cut or dropped, then typed properties are counted and cut, then untyped properties are
// filtered, all checked on the stored events in order.
TEST_F(DIZAnalyticsTest, ValidationCutsTooLongPartsAndDropsOnlyAnUnusableName) {
    startBoth();
    const std::string name256(256, 'n'), name257(257, 'n');
    // A character outside the basic plane counts two units and is never split.
    const std::string name255AndEmoji = std::string(255, 'e') + "\xF0\x9F\x98\x80";
    // The empty name is dropped, so three of these four events are stored.
    DIZAnalytics::trackEvent(name256);
    DIZAnalytics::trackEvent(name257);
    DIZAnalytics::trackEvent("");
    DIZAnalytics::trackEvent(name255AndEmoji);
    auto events = storedEvents("Analytics");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first->name(), name256);
    EXPECT_EQ(events[1].first->name(), name256);
    EXPECT_EQ(events[2].first->name(), std::string(255, 'e'));
    EXPECT_EQ(count("event '" + name257 +
                    "' : name length cannot be longer than 256 characters. Name will be truncated."),
              1u);
    EXPECT_EQ(count("event name cannot be null or empty"), 1u);

    auto typed = std::make_shared<DIZEventProperties>();
    // 25 typed properties are tracked; k0 to k19 are kept and the limit warning appears once.
    for (int i = 0; i < 25; ++i) typed->setInt64(i, "k" + std::to_string(i));
    DIZAnalytics::trackEvent("many", typed);
    const std::string key125(125, 'k'), key126(126, 'K'), value125(125, 'v'), value126(126, 'w');
    auto lengths = std::make_shared<DIZEventProperties>();
    // One key and one value exactly at 125 units, and one of each a unit over. Only the second
    // property is cut, and it is found under its cut key.
    lengths->setString(value125, key125).setString(value126, key126);
    DIZAnalytics::trackEvent("lengths", lengths);
    // Untyped properties keep string values only: "number" is dropped with a message and "text" is
    // kept.
    DIZAnalytics::trackEvent("strings", Dictionary{{"text", "kept"}, {"number", 7}});

    events = storedEvents("Analytics");
    // Indices 3 to 5 are the three events tracked just above, after the three names.
    ASSERT_EQ(events.size(), 6u);
    const auto& many = events[3].first->typedProperties();
    ASSERT_TRUE(many);
    EXPECT_EQ(many->count(), 20u);
    EXPECT_TRUE(many->property("k19") && !many->property("k20"));
    EXPECT_EQ(count("Typed properties cannot contain more than 20 items. Skipping other properties."), 1u);

    const auto& cut = events[4].first->typedProperties();
    ASSERT_TRUE(cut);
    auto kept = std::dynamic_pointer_cast<DIZStringTypedProperty>(cut->property(key125));
    auto shortened = std::dynamic_pointer_cast<DIZStringTypedProperty>(cut->property(std::string(125, 'K')));
    ASSERT_TRUE(kept && shortened);
    EXPECT_EQ(kept->value(), value125);
    EXPECT_EQ(shortened->value(), std::string(125, 'w'));
    EXPECT_EQ(count("Typed property '" + key126 +
                    "': key length cannot exceed 125 characters. Property value will be truncated."),
              1u);
    EXPECT_EQ(
        count("Typed property value length cannot exceed 125 characters. Property value will be truncated."),
        1u);

    const auto& strings = events[5].first->typedProperties();
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings->count(), 1u);
    EXPECT_TRUE(strings->property("text"));
    EXPECT_EQ(count("Event property contains an invalid value for key number, dropping the property."), 1u);
}

// A filter call returning false keeps the log. Only event and page logs are changed by it.
TEST_F(DIZAnalyticsTest, FilterChecksOnlyEventAndPageLogs) {
    startBoth();
    auto analytics = DIZAnalytics::sharedInstance();
    auto unit = analytics->channelUnit();
    // A log of another service passes as it came, even with what an event could not carry.
    auto other = std::make_shared<DIZLogWithProperties>();
    other->setType("appleError");
    DIZProperties properties;
    for (int i = 0; i < 30; ++i) properties["p" + std::to_string(i)] = std::string(200, 'x');
    other->setProperties(properties);
    EXPECT_FALSE(analytics->channelUnitShouldFilterLog(*unit, other));
    EXPECT_EQ(other->properties(), properties);

    auto page = std::make_shared<DIZPageLog>();
    // An empty page name filters the page, and the message names the log's type.
    page->setName("");
    EXPECT_TRUE(analytics->channelUnitShouldFilterLog(*unit, page));
    EXPECT_EQ(count("page name cannot be null or empty"), 1u);
    page->setName("Spaces");
    // The same 30 properties of 200 characters are cut on the page: 20 are kept, each value at
    // 125.
    page->setProperties(properties);
    EXPECT_FALSE(analytics->channelUnitShouldFilterLog(*unit, page));
    EXPECT_EQ(page->properties()->size(), 20u);
    EXPECT_EQ(page->properties()->begin()->second.size(), 125u);
}

// What the crash buffer holds of each event and page as it is prepared, and its archive then.
// Joined after the analytics service, it also hears, once the validation let a log pass, whether
// the log still carries the archive made for the crash buffer, which the store then takes.
class BufferedEvents : public DIZChannelDelegate {
  public:
    // buffered is the crash buffer slot for the log's internal id, and archivedWhenPrepared a
    // fresh archive made at that moment. keptWhenPrepared is the archive object the log carried.
    // keptThroughValidation tells whether that same object was still there in the filter call.
    struct Entry {
        std::shared_ptr<DIZLog> log;
        std::string buffered, archivedWhenPrepared;
        std::shared_ptr<const Data> keptWhenPrepared;
        std::optional<bool> keptThroughValidation;
    };
    void channelDidPrepareLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log,
                              const std::string& internalId, uint64_t) override {
        // Only named logs, events and pages among them, are watched.
        if (!std::dynamic_pointer_cast<DIZLogWithNameAndProperties>(log)) return;
        Entry entry{log, {}, {}, DIZLog::keyedArchive(log), std::nullopt};
        // Scans every crash buffer slot for the log's internal id.
        for (size_t i = 0; i < kDIZCrashesLogBufferSize; ++i)
            if (diz_log_buffer[i].internalId == internalId) entry.buffered = diz_log_buffer[i].buffer;
        const auto archive = DIZUtility::archiveKeyedData(log);
        if (archive) entry.archivedWhenPrepared.assign(archive->begin(), archive->end());
        std::lock_guard guard(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Never filters. It compares archive pointers, so it tells whether the very same archive
    // object is still held, not merely equal bytes.
    bool channelUnitShouldFilterLog(DIZChannelUnitProtocol&, const std::shared_ptr<DIZLog>& log) override {
        std::lock_guard guard(mutex_);
        for (auto& entry : entries_)
            if (entry.log == log)
                entry.keptThroughValidation = DIZLog::keyedArchive(log) == entry.keptWhenPrepared;
        return false;
    }
    std::vector<Entry> entries() {
        std::lock_guard guard(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The crash buffer archives an event or page before the validation sees it; the store keeps it as
// validated, whether or not the validation changed it.
TEST_F(DIZAnalyticsTest, CrashBufferHoldsTheEventAsPreparedAndTheStoreItsValidatedArchive) {
    startBoth();
    // Added after start, so its filter call comes after the analytics service's validation.
    auto buffered = std::make_shared<BufferedEvents>();
    group()->addDelegate(buffered);
    const struct {
        const char* name;
        std::function<void()> track;
        bool changedByValidation;
    } cases[] = {
        {"a page left alone",
         [] {
             DIZAnalytics::trackPage("Spaces", Dictionary{{"pane", "General"}});
         },
         false},
        {"a page tracked without properties", [] { DIZAnalytics::trackPage("Spaces"); }, false},
        {"an event tracked without properties, as the agent tracks them",
         [] { DIZAnalytics::trackEvent("switched"); }, false},
        {"an event whose name is cut", [] { DIZAnalytics::trackEvent(std::string(257, 'n')); }, true},
    };
    for (const auto& c : cases) {
        settle();
        // Each case is tracked with nothing left pending from the one before.
        c.track();
    }
    settle();
    const auto entries = buffered->entries();
    std::vector<std::string> stored;
    // The stored archives of the Analytics group, in store order. Rows that do not decode to a
    // named log are skipped, so the rows line up with the cases one to one.
    for (const auto& text :
         sqlite_test::column(DIZUtility::dudIzizozDirectoryURL() / kDIZLogsDatabaseFilename,
                             "SELECT log FROM logs WHERE groupId = 'Analytics' ORDER BY id")) {
        const auto archived = DIZUtility::unarchiveKeyedData(base64Decode(text));
        if (archived && archived->objectAs<DIZLogWithNameAndProperties>()) stored.push_back(text);
    }
    ASSERT_EQ(entries.size(), std::size(cases));
    ASSERT_EQ(stored.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& entry = entries[i];
        EXPECT_FALSE(entry.buffered.empty());
        // The crash buffer holds the log as prepared, before any cut.
        EXPECT_EQ(entry.buffered, entry.archivedWhenPrepared);
        const auto validated = DIZUtility::archiveKeyedData(entry.log);
        ASSERT_TRUE(validated);
        // The store holds the archive of the validated log.
        EXPECT_EQ(stored[i], base64Encode(*validated));
        EXPECT_EQ(std::string(validated->begin(), validated->end()) != entry.archivedWhenPrepared,
                  cases[i].changedByValidation);
        // The archive made at prepare time survives validation exactly when validation changed
        // nothing. Even the cases tracked without properties are expected to come through
        // unchanged.
        EXPECT_EQ(entry.keptThroughValidation, !cases[i].changedByValidation) << "archived once";
    }
}

// A crash buffer file holding an agent's event, as this version buffers it or as an earlier one
// did (no properties at all), is replayed at the next start into the row the event was stored as:
// the two files hold one event, which is stored once.
TEST_F(DIZAnalyticsTest, AnEventReplayedFromTheCrashBufferIsStoredAsItWasStoredFirst) {
    startBoth();
    auto buffered = std::make_shared<BufferedEvents>();
    group()->addDelegate(buffered);
    // The delegate reads the crash buffer without the crash service's lock: nothing may be
    // completing on the log queue (the session's start) while the event is prepared.
    settle();
    DIZAnalytics::trackEvent("switched");
    settle();
    const auto entries = buffered->entries();
    // Nor while the replay below prepares its logs, which the log queue completes meanwhile.
    group()->removeDelegate(buffered);
    ASSERT_EQ(entries.size(), 1u);
    // The session's start is stored before the event.
    const auto rows = [] {
        return sqlite_test::column(DIZUtility::dudIzizozDirectoryURL() / kDIZLogsDatabaseFilename,
                                   "SELECT groupId || '|' || log FROM logs WHERE groupId IN ('Analytics', "
                                   "'CrashesBuffer') ORDER BY id");
    };
    const auto before = rows();
    ASSERT_EQ(before.size(), 2u);
    // The event's stored archive, without its group prefix.
    const std::string stored = before[1].substr(std::string("Analytics|").size());

    // current is the event as this version buffered it; earlier is the same event with its
    // properties removed.
    const Data current(entries[0].buffered.begin(), entries[0].buffered.end());
    const auto earlier = DIZUtility::unarchiveKeyedData(current)->objectAs<DIZEventLog>();
    ASSERT_TRUE(earlier);
    earlier->setProperties(std::nullopt);
    const auto earlierArchive = DIZUtility::archiveKeyedData(earlier);
    ASSERT_TRUE(earlierArchive);
    const auto bufferDirectory = DIZUtility::dudIzizozDirectoryURL() / "crasheslogbuffer";
    std::filesystem::create_directories(bufferDirectory);
    // Written as crash buffer files 0 and 1.
    for (const auto& [index, bytes] : {std::pair{0, current}, std::pair{1, *earlierArchive}})
        std::ofstream(bufferDirectory / (std::to_string(index) + ".dzcrasheslogbuffer"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    // Configuring the crash service again replays both files.
    DIZCrashes::sharedInstance()->updateConfigurationWithAppSecret(kSecret, std::nullopt);
    settle();
    auto after = rows();
    EXPECT_EQ(after[0], before[0]);
    // The session start and the Analytics row are untouched, and exactly one CrashesBuffer row is
    // added, carrying the archive first stored.
    EXPECT_EQ(std::vector(after.begin() + 1, after.end()),
              (std::vector<std::string>{"Analytics|" + stored, "CrashesBuffer|" + stored}));
    for (const int index : {0, 1})
        EXPECT_EQ(
            std::filesystem::file_size(bufferDirectory / (std::to_string(index) + ".dzcrasheslogbuffer")), 0u)
            << "replayed";
}

// The store takes the archive the crash buffer made unless the validation changed the event.
TEST_F(DIZAnalyticsTest, ValidationLetsTheStoreReuseTheArchiveOfAnEventItLeavesAlone) {
    startBoth();
    auto analytics = DIZAnalytics::sharedInstance();
    auto unit = analytics->channelUnit();
    // One unit over the value limit of 125.
    const std::string longText(126, 'p');
    const struct {
        const char* name;
        std::string eventName;
        std::optional<DIZProperties> properties;
        bool reused;
    } cases[] = {
        {"nothing to change", "switched", DIZProperties{{"space", "Left"}}, true},
        {"a name cut", std::string(257, 'n'), std::nullopt, false},
        {"a property value cut", "switched", DIZProperties{{"space", longText}}, false},
        {"no properties become empty ones", "switched", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = std::make_shared<DIZEventLog>();
        event->setName(c.eventName);
        event->setProperties(c.properties);
        // The archive the log carries before the filter call.
        const auto prepared = DIZLog::keyedArchive(event);
        ASSERT_TRUE(prepared);
        ASSERT_FALSE(analytics->channelUnitShouldFilterLog(*unit, event));
        // The archive the store would take: the same object when it is reused, a new one
        // otherwise. In every case its bytes are those of the validated event.
        const auto taken = DIZLog::takeKeyedArchive(event);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken == prepared, c.reused);
        EXPECT_EQ(*taken, *DIZUtility::archiveKeyedData(event));
    }
}

// Each case starts with a bool under "k". A refused call logs its message once and leaves that
// bool in place, not replaced.
TEST_F(DIZAnalyticsTest, PropertySettersRefuseMissingAndNonFiniteValues) {
    struct Case {
        std::function<void(DIZEventProperties&)> set;
        const char* message;
    } cases[] = {
        {[](DIZEventProperties& p) { p.setString("v", std::nullopt); },
         "Key cannot be null. Property will not be added."},
        {[](DIZEventProperties& p) { p.setString(std::nullopt, "k"); },
         "Value cannot be null. Property will not be added."},
        {[](DIZEventProperties& p) { p.setDate(std::nullopt, "k"); },
         "Value cannot be null. Property will not be added."},
        {[](DIZEventProperties& p) { p.setDouble(std::nan(""), "k"); },
         "Double value for property 'k' must be finite (cannot be INFINITY or NAN)."},
        {[](DIZEventProperties& p) { p.setDouble(-std::numeric_limits<double>::infinity(), "k"); },
         "Double value for property 'k' must be finite (cannot be INFINITY or NAN)."},
    };
    for (const auto& c : cases) {
        DIZEventProperties properties;
        properties.setBool(true, "k");
        const auto before = count(c.message);
        c.set(properties);
        EXPECT_EQ(count(c.message), before + 1) << c.message;
        ASSERT_EQ(properties.count(), 1u) << c.message;
        EXPECT_TRUE(std::dynamic_pointer_cast<DIZBooleanTypedProperty>(properties.property("k")))
            << c.message;
    }
}

// The Core Schema data and metadata of an event with these properties.
struct Converted {
    std::optional<Dictionary> data, metadata;
};
// Converts an event holding the filled bag, for a target token with flags 1. data and metadata
// stay empty when the conversion set none.
Converted convert(const std::function<void(DIZEventProperties&)>& fill) {
    DIZEventLog event;
    event.setName("converted");
    auto properties = std::make_shared<DIZEventProperties>();
    fill(*properties);
    event.setTypedProperties(properties);
    auto log = event.toCoreSchemaLogForTargetToken("target-token", 1);
    Converted out;
    if (log->data()) out.data = log->data()->properties();
    if (log->ext()->metadataExt()) out.metadata = log->ext()->metadataExt()->metadata();
    return out;
}

TEST_F(DIZAnalyticsTest, CoreSchemaNestsDottedNamesAndTypesNumbers) {
    auto nested =
        convert([](DIZEventProperties& p) { p.setInt64(7, "a.b.c").setDouble(1.5, "x").setBool(true, "y"); });
    ASSERT_TRUE(nested.data && nested.metadata);
    EXPECT_EQ(json::write(Value(*nested.data)), R"({"a":{"b":{"c":7}},"x":1.5,"y":true})");
    // The long and the double get type ids 4 and 6; the boolean gets none.
    EXPECT_EQ(json::write(Value(*nested.metadata)), R"({"f":{"a":{"f":{"b":{"f":{"c":4}}}},"x":6}})");

    auto paired =
        convert([](DIZEventProperties& p) { p.setString("T", "baseType").setInt64(1, "baseData.x"); });
    ASSERT_TRUE(paired.data);
    EXPECT_EQ(json::write(Value(*paired.data)), R"({"baseType":"T","baseData":{"x":1}})");

    // A baseType alone is dropped with a warning, and the other property stays.
    auto typeAlone = convert([](DIZEventProperties& p) { p.setString("T", "baseType").setString("v", "k"); });
    EXPECT_EQ(json::write(Value(*typeAlone.data)), R"({"k":"v"})");
    EXPECT_EQ(count("baseType was set but baseData is missing."), 1u);

    auto dataAlone =
        convert([](DIZEventProperties& p) { p.setInt64(1, "baseData.x").setInt64(2, "baseType"); });
    EXPECT_FALSE(dataAlone.data);
    EXPECT_FALSE(dataAlone.metadata);
    EXPECT_EQ(count("baseData was set but baseType is missing or invalid."), 1u);

    // "a" is placed first, so "a.b" finds a string under a and is refused at key b. A string has
    // no type id, so no metadata is written.
    auto clash = convert([](DIZEventProperties& p) { p.setString("s", "a").setInt64(2, "a.b"); });
    EXPECT_EQ(json::write(Value(*clash.data)), R"({"a":"s"})");
    EXPECT_FALSE(clash.metadata);
    EXPECT_EQ(count("Property key 'b' already has a value, choosing one."), 1u);
}

namespace {
// A log of every class the analytics service stores, with every kind of typed property.
std::vector<std::shared_ptr<DIZLog>> logOfEveryClass(const std::shared_ptr<DIZEventProperties>& typed) {
    auto device = std::make_shared<DIZDevice>();
    device->setSdkName("dudizizoz.macos");
    auto event = std::make_shared<DIZEventLog>();
    // Fixed id, timestamp, session id and device make the archives the same on every run, as the
    // seed check needs.
    event->setEventId("8A7C2E3B-1F00-4C6B-9B61-0E5D6A7B8C9D");
    event->setTypedProperties(typed);
    auto page = std::make_shared<DIZPageLog>();
    page->setProperties(DIZProperties{{"pane", "general"}});
    auto session = std::make_shared<DIZStartSessionLog>();
    auto named = std::make_shared<DIZLogWithNameAndProperties>();
    const std::vector<std::shared_ptr<DIZLog>> logs{event, page, session, named};
    for (const auto& log : logs) {
        log->setTimestamp(Date::fromUnix(1767225601));
        log->setSid("SID");
        log->setDevice(device);
        // Only named logs take the name.
        if (auto withName = std::dynamic_pointer_cast<DIZLogWithNameAndProperties>(log))
            withName->setName("n");
    }
    return logs;
}

// One property of each of the five typed classes; the date has a half-second fraction.
std::shared_ptr<DIZEventProperties> propertiesOfEveryKind() {
    auto typed = std::make_shared<DIZEventProperties>();
    typed->setString("s", "string").setInt64(-3, "long").setDouble(0.25, "double").setBool(true, "bool");
    typed->setDate(Date::fromUnix(1767225600.5), "date");
    return typed;
}
}  // namespace

// The log store fuzzer starts from stored rows of every class: their archives, as the store keeps them.
TEST_F(DIZAnalyticsTest, ArchivesOfEveryLogClassAreTheLogRowFuzzersSeeds) {
    DIZAnalytics::sharedInstance();  // registers the classes
    std::vector<Data> seeds;
    for (const auto& log : logOfEveryClass(propertiesOfEveryKind())) {
        auto archive = DIZUtility::archiveKeyedData(Archived(log));
        ASSERT_TRUE(archive);
        seeds.push_back(*archive);
    }
    // The corpus must hold each of the four archives as it stands.
    fuzz_seeds::expectSeedsInCorpus(std::filesystem::path(QUORVANE_FUZZ_CORPORA) / "log_row_fuzzer", seeds);
}

TEST_F(DIZAnalyticsTest, EveryLogClassComesBackEqualFromTheArchive) {
    DIZAnalytics::sharedInstance();  // registers the classes
    const auto typed = propertiesOfEveryKind();
    const auto logs = logOfEveryClass(typed);
    const auto event = std::dynamic_pointer_cast<DIZEventLog>(logs.front());
    for (const auto& log : logs) {
        // Archived and read back, each log keeps its class, compares equal, and serializes to the
        // same JSON.
        auto archived = DIZUtility::unarchiveKeyedData(DIZUtility::archiveKeyedData(Archived(log)));
        ASSERT_TRUE(archived) << *log->type();
        auto back = archived->objectAs<DIZLog>();
        ASSERT_TRUE(back) << *log->type();
        EXPECT_EQ(typeid(*back), typeid(*log));
        EXPECT_TRUE(log->isEqual(*back)) << *log->type();
        EXPECT_EQ(json::write(Value(*back->serializeToDictionary())),
                  json::write(Value(*log->serializeToDictionary())));
    }
    // DIZEventLog::isEqual does not look at typed properties, so the event's bag is compared on
    // its own.
    auto eventBack = std::dynamic_pointer_cast<DIZEventLog>(
        DIZUtility::unarchiveKeyedData(DIZUtility::archiveKeyedData(Archived(event)))->objectAs<DIZLog>());
    ASSERT_TRUE(eventBack && eventBack->typedProperties());
    EXPECT_TRUE(eventBack->typedProperties()->isEqual(*typed));
}

// The crash buffer and the log store keep a log as archived bytes, written by our own binary
// property-list writer. Those bytes must stay what libplist wrote for the same tree: read back and
// written again by libplist, every archive comes out the same, over logs of every shape a user's
// events take (names and values short and long, ASCII or not, with and without typed properties).
TEST_F(DIZAnalyticsTest, ArchivesOfLogsAreTheBytesLibplistWritesForThem) {
    DIZAnalytics::sharedInstance();  // registers the classes
    // Empty, ASCII and non-ASCII texts of several lengths, one of them with a character outside
    // the basic plane.
    const std::vector<std::string> texts{"",
                                         "a",
                                         "cycled",
                                         "switched",
                                         "fifteen chars!!",
                                         "grüße ✓",
                                         "😀 x",
                                         std::string(130, 'v'),
                                         std::string(70, 'y') + "é"};
    size_t archives = 0;
    // 36 rounds over the texts. In odd rounds the event gets every kind of typed property, plus a
    // string keyed by the text and a number that grows with the round: 69701 in round 1.
    for (size_t i = 0; i < 4 * texts.size(); ++i) {
        const std::string& text = texts[i % texts.size()];
        std::shared_ptr<DIZEventProperties> typed;
        if (i % 2) {
            typed = propertiesOfEveryKind();
            typed->setString(text, "t" + text).setInt64(static_cast<int64_t>(i) * 70001 - 300, "n");
        }
        auto logs = logOfEveryClass(typed ? typed : std::make_shared<DIZEventProperties>());
        DIZProperties properties;
        // Round i carries i mod 7 untyped properties, from 0 to 6.
        for (size_t p = 0; p < i % 7; ++p)
            properties[text + std::to_string(p)] = texts[(i + p) % texts.size()];
        for (const auto& log : logs) {
            // Timestamps step by a third of a second, so most are not whole seconds.
            log->setTimestamp(Date::fromUnix(1767225601.0 + double(i) / 3));
            if (auto named = std::dynamic_pointer_cast<DIZLogWithNameAndProperties>(log)) {
                named->setName(text);
                named->setProperties(properties);
            }
            const auto archive = DIZUtility::archiveKeyedData(Archived(log));
            ASSERT_TRUE(archive);
            std::string problem;
            const auto tree = plist::tree::parse(*archive, &problem);
            ASSERT_TRUE(tree) << problem;
            // libplist parses the archive and writes it again; the bytes must match exactly.
            EXPECT_EQ(plist::tree::serialize(tree.get(), plist::tree::Form::Binary), archive)
                << *log->type() << " " << i;
            ++archives;
        }
    }
    // 36 rounds of four logs make 144 archives.
    EXPECT_GE(archives, 100u);
}

// An event log as an older version archived it, under its old class name.
class StoredByAnOlderVersion : public DIZEventLog {
  public:
    // Archives under the old class names, which the decoder must map back.
    std::string archiveClassName() const override { return "DZEventLog"; }
    std::vector<std::string> archiveClassHierarchy() const override {
        return {"DZEventLog", "DZLogWithNameAndProperties", "DZLogWithProperties", "DZAbstractLog",
                "NSObject"};
    }
};

TEST_F(DIZAnalyticsTest, EventStoredUnderItsOldClassNameDecodesAsAnEventLog) {
    DIZAnalytics::sharedInstance();  // registers the old names
    auto old = std::make_shared<StoredByAnOlderVersion>();
    old->setName("cycled");
    old->setEventId("E");
    auto archived = DIZUtility::unarchiveKeyedData(DIZUtility::archiveKeyedData(Archived(old)));
    ASSERT_TRUE(archived);
    // Decoded as exactly DIZEventLog, not as the test subclass, with its name and id kept.
    auto event = archived->objectAs<DIZEventLog>();
    ASSERT_TRUE(event);
    EXPECT_EQ(typeid(*event), typeid(DIZEventLog));
    EXPECT_EQ(event->name(), "cycled");
    EXPECT_EQ(event->eventId(), "E");
}

// Sessions: the application resigns, stays away, becomes active again; then an event is tracked.
TEST_F(DIZAnalyticsTest, ComingBackAfterALongSilentAbsenceStartsANewSession) {
    // 30 s away with no log ends the session. 10 s away, or 30 s away with a log stamped 5 s
    // before coming back, keeps it.
    struct Case {
        const char* name;
        double away;              // seconds between resigning and becoming active again
        double loggedBeforeBack;  // seconds before coming back that a log was stamped; 0: none
        bool newSession;
    } cases[] = {
        {"30 s away, silent", 30, 0, true},
        {"10 s away", 10, 0, false},
        {"30 s away, a log 5 s before", 30, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = std::make_shared<PreparedLogs>();
        startBoth();
        group()->addDelegate(prepared);
        auto app = NSApplication::sharedApplication();
        // Activating first gives the session that the absence is measured against.
        app->activateIgnoringOtherApps(true);
        const auto first = DIZSessionContext::sharedInstance()->sessionId();
        ASSERT_TRUE(first);
        app->deactivate();
        // In the third case the meanwhile event is tracked 25 s after resigning, and 5 more
        // seconds pass before coming back.
        if (c.loggedBeforeBack > 0) {
            settle();
            clock->advance(c.away - c.loggedBeforeBack);
            DIZAnalytics::trackEvent("meanwhile");
            settle();
            clock->advance(c.loggedBeforeBack);
        } else {
            settle();
            clock->advance(c.away);
        }
        app->activateIgnoringOtherApps(true);
        DIZAnalytics::trackEvent("after");
        settle();

        const auto current = DIZSessionContext::sharedInstance()->sessionId();
        EXPECT_EQ(current != first, c.newSession);
        auto starts = prepared->of("startSession");
        // Exactly one start-session log appears when the session changed, with normal flags and
        // the new id.
        ASSERT_EQ(starts.size(), c.newSession ? 1u : 0u);
        if (c.newSession) {
            EXPECT_EQ(starts[0].flags, 1u);
            EXPECT_EQ(starts[0].log->sid(), current);
        }
        auto events = prepared->of("event");
        ASSERT_FALSE(events.empty());
        // The last event carries the session that is current after coming back.
        EXPECT_EQ(events.back().log->sid(), current);
        settle();
        forgetTheProcess();
    }
}

// Active again after a short absence, with no log for longer than the timeout: an application keeps
// its session, an extension (its executable inside an ".appex" bundle) starts a new one.
TEST_F(DIZAnalyticsTest, AnExtensionEndsItsSessionOnSilenceAlone) {
    struct Case {
        const char* name;
        bool extension;
    } cases[] = {{"application", false}, {"extension", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = DIZHostBundle();
        // A bundle path ending in ".appex" makes the host an extension.
        if (c.extension) bundle->setBundlePath(home.path() / "Share.appex");
        Bundle::setMainBundle(bundle);
        startBoth();
        auto app = NSApplication::sharedApplication();
        app->activateIgnoringOtherApps(true);
        const auto first = DIZSessionContext::sharedInstance()->sessionId();
        ASSERT_TRUE(first);
        settle();
        // 15 s active with no log, then 10 s away.
        clock->advance(15);
        app->deactivate();
        clock->advance(10);
        app->activateIgnoringOtherApps(true);
        const auto current = DIZSessionContext::sharedInstance()->sessionId();
        ASSERT_TRUE(current);
        // Only the extension gets a new session id.
        EXPECT_EQ(*current != *first, c.extension);
        settle();
        forgetTheProcess();
    }
}

TEST_F(DIZAnalyticsTest, DisablingEndsTheSessionAndDeletesBothUnitsLogs) {
    startBoth();
    DIZAnalytics::trackEvent("normal");
    DIZAnalytics::trackEvent("critical", std::nullopt, kDIZFlagsCritical);
    ASSERT_EQ(storedEvents("Analytics").size(), 1u);
    ASSERT_EQ(storedEvents("Analytics_critical").size(), 1u);
    auto crashesUnit = DIZCrashes::sharedInstance()->channelUnit();
    auto crashLog = [] {
        auto log = std::make_shared<DIZLogWithProperties>();
        log->setType("handledError");
        return log;
    };
    auto before = crashLog();
    // A log of another service, enqueued while analytics is enabled, carries the current session
    // id.
    crashesUnit->enqueueItem(before, 1);
    EXPECT_EQ(before->sid(), DIZSessionContext::sharedInstance()->sessionId());
    EXPECT_TRUE(before->sid());

    // Disabling deletes the logs of both groups and clears the session id. After that, other
    // services' logs carry no session id and tracking stores nothing.
    DIZAnalytics::classObject().setEnabled(false);
    settle();
    EXPECT_TRUE(storedEvents("Analytics").empty());
    EXPECT_TRUE(storedEvents("Analytics_critical").empty());
    EXPECT_FALSE(DIZSessionContext::sharedInstance()->sessionId());
    auto after = crashLog();
    crashesUnit->enqueueItem(after, 1);
    EXPECT_FALSE(after->sid());
    DIZAnalytics::trackEvent("while disabled");
    EXPECT_TRUE(storedEvents("Analytics").empty());
}

TEST_F(DIZAnalyticsTest, ManualSessionTrackerIsRefusedOnceStarted) {
    startBoth();
    // Enabled after start, the request is refused with a log line. The tracker stays automatic and
    // started, and a manual startSession is refused.
    DIZAnalytics::enableManualSessionTracker();
    EXPECT_EQ(count("Manual session tracker should be set before the DIZAnalytics service is started."), 1u);
    auto tracker = DIZAnalytics::sharedInstance()->sessionTracker();
    EXPECT_FALSE(tracker->isManualSessionTrackerEnabled());
    EXPECT_TRUE(tracker->isStarted());
    DIZAnalytics::startSession();
    EXPECT_EQ(count("Can't start new session because manual session tracker is disabled."), 1u);
}

TEST_F(DIZAnalyticsTest, ManualSessionsChangeOnlyOnRequest) {
    // Enabled before start, no session exists until startSession is called, and it logs the new
    // id.
    DIZAnalytics::enableManualSessionTracker();
    EXPECT_EQ(count("Manual session tracker is enabled."), 1u);
    startBoth();
    EXPECT_FALSE(DIZSessionContext::sharedInstance()->sessionId());
    DIZAnalytics::startSession();
    const auto session = DIZSessionContext::sharedInstance()->sessionId();
    ASSERT_TRUE(session);
    EXPECT_EQ(count("Started a new session: " + *session), 1u);
    // In manual mode the tracker does not follow the application; told of it, it says so.
    auto tracker = DIZAnalytics::sharedInstance()->sessionTracker();
    EXPECT_FALSE(tracker->isStarted());
    tracker->applicationDidEnterBackground();
    settle();
    clock->advance(60);
    tracker->applicationWillEnterForeground();
    // Each notification is logged as skipped exactly once, and the session survives 60 s away.
    for (const char* when : {"background", "foreground"})
        EXPECT_EQ(
            count(std::string("Manual session tracker is enabled. Skip tracking a session status request "
                              "after enter ") +
                  when + "."),
            1u);
    EXPECT_EQ(DIZSessionContext::sharedInstance()->sessionId(), session);
}

}  // namespace

namespace {

TEST_F(DIZAnalyticsTest, CreationMovesOldKeysAndDropsThePastSessions) {
    auto defaults = UserDefaults::standardUserDefaults();
    // Values left under the old keys before the service is created.
    defaults->setObject(Value(false), "kDZAnalyticsIsEnabledKey");
    defaults->setObject(Value("old sessions"), "pastSessionsKey");
    DIZAnalytics::sharedInstance();
    // The enabled flag is moved to its new key, and the old key is removed.
    EXPECT_EQ(defaults->objectForKey("DZDudIzizozAnalyticsIsEnabled"), Value(false));
    EXPECT_FALSE(defaults->objectForKey("kDZAnalyticsIsEnabledKey"));
    EXPECT_FALSE(defaults->objectForKey("pastSessionsKey"));
    EXPECT_FALSE(defaults->objectForKey("DZDudIzizozPastSessions")) << "the session tracker drops them";
}

TEST_F(DIZAnalyticsTest, PageKeepsItsStringPropertiesOnly) {
    startBoth();
    // The numeric "rows" value is dropped with a message. A page tracked without properties
    // serializes with no properties key.
    DIZAnalytics::trackPage("Spaces", Dictionary{{"pane", "spaces"}, {"rows", 3}});
    DIZAnalytics::trackPage("General");
    settle();
    std::vector<std::shared_ptr<DIZPageLog>> pages;
    for (const auto& row : storedRows())
        if (auto page = std::dynamic_pointer_cast<DIZPageLog>(row.log)) pages.push_back(page);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]->properties(), (DIZProperties{{"pane", "spaces"}}));
    EXPECT_EQ(count("Event property contains an invalid value for key rows, dropping the property."), 1u);
    EXPECT_FALSE(pages[1]->serializeToDictionary()->contains("properties"));
}

// Send results of events and pages, as the application's delegate hears them.
class ResultRecorder : public DIZAnalyticsDelegate {
  public:
    void analyticsWillSendEventLog(DIZAnalytics&, const std::shared_ptr<DIZEventLog>& log) override {
        record("will send event " + log->name().value_or(""));
    }
    void analyticsDidSucceedSendingEventLog(DIZAnalytics&, const std::shared_ptr<DIZEventLog>& log) override {
        record("sent event " + log->name().value_or(""));
    }
    void analyticsWillSendPageLog(DIZAnalytics&, const std::shared_ptr<DIZPageLog>& log) override {
        record("will send page " + log->name().value_or(""));
    }
    void analyticsDidSucceedSendingPageLog(DIZAnalytics&, const std::shared_ptr<DIZPageLog>& log) override {
        record("sent page " + log->name().value_or(""));
    }
    // Sorted so the comparison does not depend on the order the callbacks arrive in.
    std::vector<std::string> sorted() {
        std::lock_guard guard(mutex_);
        auto copy = events_;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

  private:
    void record(std::string event) {
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Each of the two logs gets one will-send call and one success call. No other log sent after start
// reaches the delegate.
TEST_F(DIZAnalyticsTest, DelegateHearsTheSendResultsOfEventsAndPagesOnly) {
    auto recorder = std::make_shared<ResultRecorder>();
    DIZAnalytics::setDelegate(recorder);
    startBoth();
    DIZAnalytics::trackEvent("switch");
    DIZAnalytics::trackPage("Spaces");
    sentLogs();
    EXPECT_EQ(recorder->sorted(),
              (std::vector<std::string>{"sent event switch", "sent page Spaces", "will send event switch",
                                        "will send page Spaces"}));
}

}  // namespace

namespace {

// A log that sets its own session id.
class OwnSessionLog : public DIZLogWithProperties, public DIZNoAutoAssignSessionIdLog {};

// Each kind of log is prepared after a long stay in the background, just before the application
// comes back: only logs that count as activity keep the session.
TEST_F(DIZAnalyticsTest, StampingCountsEveryLogButTheStartLogsAndKeepsOwnSessionIds) {
    // A plain log counts as activity and is stamped. A log with its own session id counts but
    // keeps its id. Both start logs neither count nor are stamped.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<DIZLog>()> make;
        bool counts;
        bool stamped;
    } cases[] = {
        {"plain", [] { return std::make_shared<DIZLogWithProperties>(); }, true, true},
        {"own session id", [] { return std::make_shared<OwnSessionLog>(); }, true, false},
        {"start session", [] { return std::make_shared<DIZStartSessionLog>(); }, false, false},
        {"start service", [] { return std::make_shared<DIZStartServiceLog>(); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startBoth();
        auto analytics = DIZAnalytics::sharedInstance();
        auto tracker = analytics->sessionTracker();
        const auto first = DIZSessionContext::sharedInstance()->sessionId();
        ASSERT_TRUE(first);
        tracker->applicationDidEnterBackground();
        settle();
        clock->advance(30);
        auto log = c.make();
        // Every log starts with an id of its own, so a stamp shows as a replaced id.
        log->setSid("mine");
        // Prepared 30 s into the background, just before coming back.
        tracker->channelPrepareLog(*analytics->channelUnit(), log);
        EXPECT_EQ(log->sid(), c.stamped ? first : std::optional<std::string>("mine"));
        tracker->applicationWillEnterForeground();
        // The session survives only when the log counted as activity.
        EXPECT_EQ(DIZSessionContext::sharedInstance()->sessionId() == first, c.counts);
        settle();
        forgetTheProcess();
    }
}

}  // namespace
