// Lifetime value through the engine's write path, over its real sqlite file: the totals it keeps
// per currency and what an unusable or out-of-bounds purchase does to the write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/ZDMLifetimeValueRecorder.h"
#include "measurement/engine/tests/WritePathFixture.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"

namespace {
// Builders for the three value kinds the purchases here carry; each wraps a ZDMValue in a Value,
// so it can go into a Dictionary or be read back with objectAs<ZDMValue>.
Value text(const std::string& value) {
    return Value(ZDMValue::initWithString(Value(value)));
}
Value real(double value) {
    return Value(ZDMValue::initWithDouble(value));
}
Value integer(int64_t value) {
    return Value(ZDMValue::initWithInt64(value));
}

// Builds a purchase-like event named `name` at the shared clock's current time with no previous
// time; the flag passed is false only for names that begin with an underscore, such as "_iap".
std::shared_ptr<ZDMEvent> purchase(const std::string& name, Value currency, Value value) {
    Dictionary parameters;
    // A null Value leaves that parameter out altogether, which is how the cases below test a
    // missing currency or a missing value.
    if (!currency.isNull()) parameters.set("currency", currency);
    if (!value.isNull()) parameters.set("value", value);
    return ZDMEvent::initWithOrigin("app", !name.starts_with("_"), name, Clock::shared()->now(), 0,
                                    parameters);
}

// Fixture over a started engine and its sqlite file; every event goes through the engine's write
// path, and the tests read back what was stored.
class LifetimeValue : public WritePath {
  protected:
    void log(const std::shared_ptr<ZDMEvent>& event) { handle(*engine_, event); }
    // "_ltv_…" name to total, most recently set first.
    std::vector<std::pair<std::string, int64_t>> totals() {
        std::vector<std::pair<std::string, int64_t>> out;
        // The lifetime value attributes are read on the engine's worker queue. A failed read ends
        // the lambda early, so totals() then answers an empty list.
        onWorkerQueue(*engine_, [&] {
            const auto all = engine_->database()->allLifetimeValueUserAttributes();
            ASSERT_TRUE(all);
            for (const auto& attribute : *all)
                out.emplace_back(attribute->name(), attribute->value()->int64Value());
        });
        return out;
    }
    // Used below as the number of stored event rows, which stays unchanged when a write is rolled
    // back.
    size_t rowCount() { return rows().size(); }
    int64_t allEventsCount() { return counts(*engine_).allEventsCount(); }

    // Initialised before each test body runs, so every test starts from a freshly started engine.
    std::shared_ptr<ZDMMeasurement> engine_ = startedEngine();
};
}  // namespace

TEST_F(LifetimeValue, ARefundInALowerCaseCurrencyIsSubtractedInMicroUnits) {
    // "usd" is stored under the upper-case name "_ltv_USD", and a refund is subtracted: 1.5 gives
    // -1.5 × 1,000,000 = -1,500,000.
    log(purchase("refund", text("usd"), real(1.5)));
    EXPECT_EQ(totals(), (std::vector<std::pair<std::string, int64_t>>{{"_ltv_USD", -1500000}}));
    log(purchase("purchase", text("USD"), integer(2)));
    // Worked total: -1,500,000 + 2 × 1,000,000 gives 500,000. "_iap" then adds 3.9 unscaled and
    // truncated to 3, giving 500,003.
    log(purchase("_iap", text("USD"), real(3.9)));
    EXPECT_EQ(totals(), (std::vector<std::pair<std::string, int64_t>>{{"_ltv_USD", 500003}}))
        << "an in-app purchase's value counts as it stands, truncated";
    EXPECT_EQ(rowCount(), 3u);
    // All three events are stored, and each of them reports code 22006 once, in logging order.
    EXPECT_TRUE(loggedInOrder({22006, 22006, 22006}));
}

// The engine keeps four totals. USD is set twice, so after the loop the order is USD, JPY, GBP,
// EUR, and the CHF purchase has to push EUR out.
TEST_F(LifetimeValue, AFifthCurrencyPushesOutTheLeastRecentlySetOne) {
    for (const char* currency : {"USD", "EUR", "GBP", "JPY", "USD"}) {
        log(purchase("purchase", text(currency), integer(1)));
        // Advancing the clock between purchases gives each set a distinct time, so the recency
        // order is definite.
        clock_->advance(1);
    }
    log(purchase("purchase", text("CHF"), integer(1)));
    EXPECT_EQ(
        totals(),
        (std::vector<std::pair<std::string, int64_t>>{
            {"_ltv_CHF", 1000000}, {"_ltv_USD", 2000000}, {"_ltv_JPY", 1000000}, {"_ltv_GBP", 1000000}}))
        << "EUR was set longest ago; USD was set again after it";
}

// A bad currency (wrong length, a number, or absent) reports 22000, and a bad value (text or
// absent) reports 22001. Either way the event row is stored, but no total is kept.
TEST_F(LifetimeValue, AnUnusableCurrencyOrValueIsLoggedAndTheEventStillStored) {
    struct Case {
        Value currency, value;
        int64_t code;
    } cases[] = {
        {text("USDX"), real(1), 22000}, {text("US"), real(1), 22000},       {integer(840), real(1), 22000},
        {Value(), real(1), 22000},      {text("USD"), text("1.00"), 22001}, {text("USD"), Value(), 22001},
    };
    // Counts the rows expected so far, because every case stores its own event.
    size_t stored = 0;
    for (const auto& c : cases) {
        const auto before = countOf(c.code);
        log(purchase("purchase", c.currency, c.value));
        EXPECT_EQ(countOf(c.code), before + 1) << c.code;
        EXPECT_EQ(rowCount(), ++stored);
    }
    EXPECT_TRUE(totals().empty());
    // No case rolls the write back, so 23053, which the next tests see on rollback, is never
    // reported.
    EXPECT_EQ(countOf(23053), 0);
}

TEST_F(LifetimeValue, AnAmountOutOfBoundsRollsTheWriteBack) {
    // 1e13 × 1,000,000 = 1e19, which is above the int64 maximum of about 9.22e18, so the amount is
    // refused with 22002 and the write is rolled back with 23053.
    log(purchase("purchase", text("USD"), real(1e13)));
    EXPECT_TRUE(loggedInOrder({22002, 23053}));
    EXPECT_EQ(rowCount(), 0u);
    EXPECT_EQ(allEventsCount(), 0) << "the day's counts are rolled back with the row";
    EXPECT_TRUE(totals().empty());

    // A total that would pass the 64-bit range is refused the same way, keeping the one before.
    log(purchase("purchase", text("USD"), real(9e12)));
    log(purchase("purchase", text("USD"), real(9e12)));
    EXPECT_EQ(countOf(22002), 2);
    EXPECT_EQ(countOf(23053), 2);
    EXPECT_EQ(rowCount(), 1u);
    EXPECT_EQ(allEventsCount(), 1);
    EXPECT_EQ(totals(), (std::vector<std::pair<std::string, int64_t>>{{"_ltv_USD", 9000000000000000000}}));
}

TEST_F(LifetimeValue, AStoreThatRefusesTheTotalOrTheRoomForItRollsTheWriteBack) {
    // RawFile works on the sqlite file directly, beside the engine. The trigger aborts only the
    // insert of the EUR total, so that purchase gets 22005 and then 23053, and no row is kept.
    RawFile(databasePath())
        .exec(
            "CREATE TRIGGER refuse_total BEFORE INSERT ON user_attributes WHEN NEW.name = '_ltv_EUR' "
            "BEGIN SELECT RAISE(ABORT, 'no'); END");
    log(purchase("purchase", text("EUR"), integer(1)));
    EXPECT_TRUE(loggedInOrder({22005, 23053}));
    EXPECT_EQ(rowCount(), 0u);

    // These four purchases fill every slot, with USD the least recently set, because the clock
    // advances between them.
    for (const char* currency : {"USD", "GBP", "JPY", "CHF"}) {
        log(purchase("purchase", text(currency), integer(1)));
        clock_->advance(1);
    }
    // This trigger blocks deleting USD. The AUD purchase therefore cannot make room, reports 22004
    // and 23053, and leaves the four totals and four rows as they were.
    RawFile(databasePath())
        .exec(
            "CREATE TRIGGER keep_oldest BEFORE DELETE ON user_attributes WHEN OLD.name = '_ltv_USD' "
            "BEGIN SELECT RAISE(ABORT, 'no'); END");
    log(purchase("purchase", text("AUD"), integer(1)));
    EXPECT_TRUE(loggedInOrder({22004, 23053}));
    EXPECT_EQ(totals().size(), 4u);
    EXPECT_EQ(totals().back().first, "_ltv_USD");
    EXPECT_EQ(rowCount(), 4u);
}

// amountForEvent is tested without an engine. Purchase-type values become micro units and refunds
// are negated, so a refund of -0.25 gives +250,000. "_iap" values are truncated toward zero and
// not scaled. Any result outside int64, or any NaN or infinity, gives nullopt.
TEST(LifetimeValueAmount, MicroUnitsRoundHalfAwayFromZeroAndStopAtTheInt64Range) {
    // Worked boundaries: 9223372036854.775 × 1e6 = 9223372036854775000, which is below kMax
    // (…807), while .78 gives …780000, which is above it. The integer 9223372036855 gives
    // 9223372036855000000, which is also above.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        Value value;
        std::optional<int64_t> amount;
    } cases[] = {
        {"purchase", real(1.5), 1500000},
        {"purchase", real(1.0000005), 1000001},  // the decimal written, not the double's binary value
        {"purchase", real(-1.0000005), -1000001},
        {"purchase", real(1.0000004999), 1000000},
        {"purchase", real(0.0000005), 1},
        {"purchase", real(0.00000049), 0},
        {"ecommerce_purchase", integer(3), 3000000},
        {"refund", integer(2), -2000000},
        {"refund", real(-0.25), 250000},
        {"purchase", real(9223372036854.775), 9223372036854775000},
        {"purchase", real(9223372036854.78), std::nullopt},
        {"purchase", real(-9223372036854.775), -9223372036854775000},
        {"purchase", real(-9223372036854.78), std::nullopt},
        {"purchase", integer(9223372036854), 9223372036854000000},
        {"purchase", integer(9223372036855), std::nullopt},
        {"purchase", real(1e300), std::nullopt},
        {"purchase", real(std::nan("")), std::nullopt},
        {"purchase", real(std::numeric_limits<double>::infinity()), std::nullopt},
        {"_iap", real(4.9), 4},
        {"_iap", real(-4.9), -4},
        {"_iap", integer(kMax), kMax},
        {"_iap", real(9223372036854775808.0), std::nullopt},
        {"_iap", real(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases) {
        const auto event = purchase(c.name, text("USD"), c.value);
        ASSERT_TRUE(event);
        // The wrapped ZDMValue is passed on its own, beside the event that supplies the name.
        const auto value = c.value.objectAs<ZDMValue>();
        EXPECT_EQ(ZDMLifetimeValueRecorder::amountForEvent(*event, *value), c.amount)
            << c.name << " " << value->description();
    }
}

// Names must match exactly, so "purchased" and "_iaps" match nothing. "_iap" is a purchase event
// but not an e-commerce one.
TEST(LifetimeValueAmount, PurchaseEventsAreTheFourNames) {
    struct Case {
        const char* name;
        bool ecommerce, purchase;
    } cases[] = {{"purchase", true, true}, {"ecommerce_purchase", true, true}, {"refund", true, true},
                 {"_iap", false, true},    {"purchased", false, false},        {"_iaps", false, false}};
    for (const auto& c : cases) {
        // No currency or value is given, because the classification is checked from the event name
        // alone.
        const auto event = purchase(c.name, Value(), Value());
        ASSERT_TRUE(event) << c.name;
        EXPECT_EQ(ZDMLifetimeValueRecorder::isEcommercePurchaseEvent(*event), c.ecommerce) << c.name;
        EXPECT_EQ(ZDMLifetimeValueRecorder::isPurchaseEvent(*event), c.purchase) << c.name;
    }
}
