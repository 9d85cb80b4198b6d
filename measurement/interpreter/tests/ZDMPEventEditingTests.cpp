// Programs loaded into event editing and run over one event: callbacks in priority order, what
// their outcomes keep, parameter coercion, created events and the editing failure codes.
#include <gtest/gtest.h>

#include <limits>

#include "measurement/foundation/tests/MonitorFixture.h"
#include "measurement/interpreter/ZDMPEventContext.h"
#include "measurement/interpreter/ZDMPEventEditing.h"
#include "measurement/interpreter/ZDMPEventNativeFunctions.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"
#include "measurement/interpreter/tests/ProgramText.h"
#include "measurement/wire/ZDMPBNesting.h"

using namespace interpreter_test;

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// "cycled" at 10 s: an internal integer, an integer, a floating-point number and a text.
std::shared_ptr<ZDMPEvent> cycled() {
    return ZDMPEvent::initWithName(
        "cycled", 10,
        {{"_c", Value(int64_t{1})}, {"value", Value(int64_t{3})}, {"f", Value(1.5)}, {"x", Value("t")}});
}

// Binds "r" to the registering module, so that callbacks read (r 0 (51 ...) (8 "type" ...)).
const std::string kPrelude = R"((41 "r") (3 "r" (require "internal.registerCallback")) )";

std::string editCallback(const std::string& body, int priority = 5) {
    return R"((r 0 (51 "" (7 "e") )" + body + R"() (8 "type" "edit" "priority" )" + std::to_string(priority) +
           "))";
}

struct Loaded {
    std::unique_ptr<ZDMPEventEditing> editing;
    Error error;
};

Loaded load(const ProgramSource& source) {
    Loaded loaded{std::make_unique<ZDMPEventEditing>(), {}};
    const auto program = ZDMPBProgram::initWithBuffer(programBytes(source));
    EXPECT_TRUE(program);
    if (program) loaded.editing->loadProgram(*program, &loaded.error);
    return loaded;
}

// Loads (which must succeed) and runs the program over "cycled".
std::unique_ptr<ZDMPEventEditing> runOverCycled(const std::string& instructions, Error* error = nullptr,
                                                bool* changed = nullptr) {
    Loaded loaded = load({instructions});
    EXPECT_FALSE(ZDMPFailed(loaded.error)) << loaded.error.code << " loading " << instructions;
    const bool result = loaded.editing->handleEvent(cycled(), error);
    if (changed) *changed = result;
    return std::move(loaded.editing);
}

const Value& outputParameter(const ZDMPEventEditing& editing, const char* name) {
    static const Value absent;
    const Value* value = editing.eventContext().outputEvent()->parameterForName(name);
    return value ? *value : absent;
}

}  // namespace

TEST(ZDMPEventEditing, CallbacksOfTheSamePriorityRunInRegistrationOrder) {
    ZDMPEditingCallbackHandler handler;
    const auto callback = std::make_shared<ZDMPFunctionValue>(
        u"f", std::vector<std::u16string>{}, ZDMPValueList{}, ZDMPScope::initWithParentScope(nullptr));
    for (int32_t priority : {5, 5, 3})
        ASSERT_TRUE(handler.registerWithPriority(priority, callback, u"edit", nullptr));
    EXPECT_EQ(handler.editPriorities(), (std::vector<int64_t>{3, 5, 6}));
    // After the largest 32-bit priority the next is one more, not a wrapped negative one.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(
            handler.registerWithPriority(std::numeric_limits<int32_t>::max(), callback, u"create", nullptr));
    EXPECT_EQ(handler.createPriorities(), (std::vector<int64_t>{2147483647, 2147483648}));

    const auto editing =
        runOverCycled(kPrelude + editCallback(R"((2 $e "setEventName" (7 "a")) 0)") +
                      editCallback(R"((2 $e "setEventName" (7 (0 (2 $e "getEventName" (7)) "b"))) 0)"));
    EXPECT_EQ(editing->eventContext().outputEvent()->name(), "ab");
}

TEST(ZDMPEventEditing, SetEventNameAnswersTheNameAsStored) {
    // Half of a surrogate pair is stored replaced: the answer is the stored name, not the argument.
    const std::string answerIsStored = R"((20 (2 $e "setEventName" (7 (2 ")"
                                       "\xF0\x9F\x98\x80"
                                       R"(" "charAt" (7 0)))) (2 $e "getEventName" (7))))";
    const auto editing =
        runOverCycled(kPrelude + editCallback(R"((2 $e "setEventName" (7 )" + answerIsStored + ")) 0"));
    EXPECT_EQ(editing->eventContext().outputEvent()->name(), "true");
}

TEST(ZDMPEventEditing, OutcomesDecideWhetherAnEditStays) {
    struct Row {
        const char* outcome;
        bool kept;
    };
    const Row rows[] = {{"true", false}, {"2", false}, {"\"0\"", false},
                        {"0", true},     {"1", true},  {"-3", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.outcome);
        bool changed = false;
        const auto editing = runOverCycled(
            kPrelude +
                editCallback(std::string(R"((2 $e "setEventName" (7 "renamed")) (36 )") + row.outcome + ")"),
            nullptr, &changed);
        EXPECT_EQ(editing->eventContext().outputEvent()->name(), row.kept ? "renamed" : "cycled");
        EXPECT_EQ(editing->hasEdits(), row.kept);
        EXPECT_EQ(changed, row.kept);
    }
}

TEST(ZDMPEventEditing, WrittenParametersAreCoercedAgainstTheirCurrentValue) {
    struct Row {
        const char* name;
        const char* value;
        Value stored;
    };
    const Row rows[] = {
        {"_c", "5", Value(int64_t{1})},         // an internal integer keeps its value
        {"value", "2.5", Value(int64_t{2})},    // an integer takes the whole part
        {"f", "2.5", Value(2.5)},               // a floating-point number takes it as it is
        {"x", "7", Value("7")},                 // a text takes the number's text
        {"_el", "3.9", Value(int64_t{3})},      // no current value, whole part by name
        {"fresh", "3.9", Value(3.9)},           // no current value, as it is
        {"_el", "Infinity", Value(kMaxInt64)},  // the nearest bound, never an undefined cast
        {"value", "1e300", Value(kMaxInt64)},   // beyond the range: the nearest bound
        {"value", "-1e300", Value(std::numeric_limits<int64_t>::min())},
        {"value", "NaN", Value("NaN")},  // NaN is written as its text
        {"value", "(44)", Value("")},    // undefined is the empty text
        {"value", "\"text\"", Value("text")},
        {"café ≠ 1", "\"né\"", Value("né")},  // a name and text beyond ASCII arrive unchanged
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " = " + row.value);
        const auto editing =
            runOverCycled(kPrelude + editCallback(std::string(R"((2 $e "setParamValue" (7 ")") + row.name +
                                                  "\" " + row.value + ")) 0"));
        const Value& stored = outputParameter(*editing, row.name);
        EXPECT_EQ(stored, row.stored);
        EXPECT_EQ(stored.isReal(), row.stored.isReal());
    }
}

TEST(ZDMPEventEditing, EachEventIsEditedFromItsOwnNameTimeAndParameters) {
    // Events of other names, times and parameters in turn, each edited: nothing of an earlier
    // event's edits or parameters may show in a later one's output.
    const auto editing = runOverCycled(
        kPrelude + editCallback(R"((2 $e "setEventName" (7 (0 (2 $e "getEventName" (7)) "!"))) )"
                                R"((2 $e "setParamValue" (7 "seen" (2 $e "getParamValue" (7 "x")))) 0)"));
    const auto first = ZDMPEvent::initWithName(
        "first", 20, {{"x", Value("a")}, {"extra", Value(int64_t{1})}, {"more", Value(2.5)}});
    const auto second = ZDMPEvent::initWithName("second", 30, {{"x", Value("b")}});
    for (const auto& event : {first, second, first}) {
        SCOPED_TRACE(event->name());
        ASSERT_TRUE(editing->handleEvent(event, nullptr));
        const ZDMPEvent& output = *editing->eventContext().outputEvent();
        EXPECT_EQ(output.name(), event->name() + "!");
        EXPECT_EQ(output.timestamp(), event->timestamp());
        EXPECT_EQ(output.parameters().size(), event->parameters().size() + 1);
        for (const auto& [key, value] : event->parameters())
            EXPECT_EQ(outputParameter(*editing, key.c_str()), value);
        EXPECT_EQ(outputParameter(*editing, "seen"), *event->parameterForName("x"));
        EXPECT_FALSE(event->hasParameterName("seen"));  // the input itself is never edited
    }
}

TEST(ZDMPEventEditing, ACurrentIntegerUnderscoreParameterKeepsItsValue) {
    Value current(int64_t{4});
    EXPECT_EQ(ZDMPCoerceParameter("_el", &current, Value(3.9)), Value(int64_t{4}));
    EXPECT_EQ(ZDMPCoerceParameter("", &current, Value(3.9)), Value(int64_t{3}));
    EXPECT_EQ(ZDMPCoerceParameter("_el", nullptr, Value(3.9)), Value(int64_t{3}));
    EXPECT_EQ(ZDMPCoerceParameter("any", &current, Value(true)), Value(true));
}

TEST(ZDMPEventEditing, RemovingOnlyAParameterIsAnEdit) {
    bool changed = false;
    const auto editing =
        runOverCycled(kPrelude + editCallback(R"((2 $e "setParamValue" (7 "x" (45))) 0)"), nullptr, &changed);
    EXPECT_FALSE(editing->eventContext().outputEvent()->hasParameterName("x"));
    EXPECT_TRUE(editing->hasEdits());
    EXPECT_TRUE(changed);
}

TEST(ZDMPEventEditing, EventsAreEqualOnlyWithTheSameParametersOfTheSameKinds) {
    const auto base = cycled();
    struct Row {
        const char* what;
        std::function<void(ZDMPEvent&)> change;
        bool equal;
    };
    const Row rows[] = {
        {"unchanged", [](ZDMPEvent&) {}, true},
        {"a parameter removed", [](ZDMPEvent& e) { e.setParameter(Value(), "x"); }, false},
        {"a parameter added", [](ZDMPEvent& e) { e.setParameter(Value("n"), "new"); }, false},
        {"integer to floating-point",
         [](ZDMPEvent& e) {
             Dictionary parameters = e.parameters();
             parameters.set("value", Value(3.0));
             e = *ZDMPEvent::initWithName(e.name(), e.timestamp(), parameters);
         },
         false},
        {"time within epsilon", [](ZDMPEvent& e) { e.setTimestamp(10 + 1e-17); }, true},
        {"time beyond it", [](ZDMPEvent& e) { e.setTimestamp(10.000001); }, false},
        {"renamed", [](ZDMPEvent& e) { e.setName("other"); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto changed = base->copy();
        row.change(*changed);
        EXPECT_EQ(changed->isEqualToEvent(*base), row.equal);
        EXPECT_EQ(base->isEqualToEvent(*changed), row.equal);
    }
}

TEST(ZDMPEventEditing, ReadingTheEventGivesItsNameTimeAndParameters) {
    const auto editing = runOverCycled(kPrelude + editCallback(
                                                      R"((41 "p") (3 "p" (2 $e "getParams" (7)))
        (2 $e "setParamValue" (7 "seen" (0 (0 (0 (2 $e "getEventName" (7)) (2 $e "getTimestamp" (7)))
            (0 (16 $p "x") (2 $e "getParamValue" (7 "value")))) (2 $e "getParamValue" (7 "absent"))))) 0)"));
    EXPECT_EQ(outputParameter(*editing, "seen"), Value("cycled10t3null"));
}

TEST(ZDMPEventEditing, CreateCallbacksLogEventsWithCoercedParameters) {
    bool changed = false;
    const auto editing = runOverCycled(kPrelude + R"((41 "log") (3 "log" (require "internal.eventLogger"))
        (r 0 (51 "" (7 "e") (log "extra" 12.7 (8 "_o" "fa" "value" 2.5 "gone" (45)))) (8 "type" "create")))",
                                       nullptr, &changed);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(editing->hasEdits());
    ASSERT_TRUE(editing->hasCreatedEvents());
    const auto& created = *editing->eventContext().eventsToLog().front();
    EXPECT_EQ(created.name(), "extra");
    EXPECT_EQ(created.timestamp(), 12);
    EXPECT_EQ(created.parameters(), (Dictionary{{"_o", Value("fa")}, {"value", Value(int64_t{2})}}));
}

TEST(ZDMPEventEditing, FailuresCarryTheirCodes) {
    struct Row {
        const char* what;
        ProgramSource source;
        const char* domain;
        int64_t code;
    };
    const std::string registerOnce = kPrelude + R"((r 0 (51 "" (7 "e") 0) (8 "type" "edit")))";
    const std::string register1001 =
        kPrelude +
        R"((41 "i") (3 "i" 0) (42 (23 $i 1001) (3 "i" (0 $i 1)) false (46 (r 0 (51 "" (7 "e") 0) (8 "type" "edit")))))";
    const Row rows[] = {
        {"options without type",
         {kPrelude + R"((r 0 (51 "" (7)) (8 "priority" 1)))"},
         kZDMPEventEditingErrorDomain,
         2},
        {"rule type delete",
         {kPrelude + R"((r 0 (51 "" (7)) (8 "type" "delete")))"},
         kZDMPEventEditingErrorDomain,
         3},
        {"the 1001st registration", {register1001}, kZDMPEventEditingErrorDomain, 4},
        {"top level ends in return", {"(41 \"a\") (36 1)"}, kZDMPEventEditingErrorDomain, 5},
        {"top level ends in break", {"(4)"}, kZDMPEventEditingErrorDomain, 5},
        {"activity not a map", {registerOnce, {{"rules", "5"}}}, kZDMPEventEditingErrorDomain, 6},
        {"activity naming a number",
         {R"((41 "n") (3 "n" 4))", {{"n", "(8)"}}},
         kZDMPEventEditingErrorDomain,
         7},
        {"activity naming nothing", {"", {{"absent", "(8)"}}}, kZDMPEventEditingErrorDomain, 7},
        {"callback not a function",
         {kPrelude + R"((r 0 5 (8 "type" "edit")))"},
         kZDMPInterpreterErrorDomain,
         10},
        {"two arguments", {kPrelude + R"((r 0 (51 "" (7))))"}, kZDMPInterpreterErrorDomain, 9},
        {"a failing top level", {R"((3 "nowhere" 1))"}, kZDMPInterpreterErrorDomain, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Loaded loaded = load(row.source);
        EXPECT_EQ(loaded.error.domain, row.domain);
        EXPECT_EQ(loaded.error.code, row.code);
    }
}

TEST(ZDMPEventEditing, ActivitiesHandTheirMapsToTheRuleFunction) {
    const Loaded loaded =
        load({R"((50 "rules" (7 "options") (41 "r") (3 "r" (require "internal.registerCallback"))
            (r 0 (51 "" (7 "e") (2 $e "setEventName" (7 (16 $options "to"))) 0) (8 "type" "edit"))) (41 "unused"))",
              {{"rules", R"((8 "to" "first") (8 "to" "second"))"}}});
    ASSERT_FALSE(ZDMPFailed(loaded.error)) << loaded.error.code;
    EXPECT_TRUE(loaded.editing->handleEvent(cycled(), nullptr));
    // Both registered at 1000: the second runs last.
    EXPECT_EQ(loaded.editing->eventContext().outputEvent()->name(), "second");
}

TEST(ZDMPEventEditing, AFailingCallbackLeavesTheEventAsItWasAndStopsTheRest) {
    const std::string program =
        kPrelude + editCallback(R"((2 $e "setEventName" (7 "first")) 0)", 1) +
        editCallback(R"((2 $e "setEventName" (7 "second")) (2 $e "nothing" (7)))", 2) +
        editCallback(R"((2 $e "setEventName" (7 "third")) 0)", 3);
    Error error;
    bool changed = true;
    const auto editing = runOverCycled(program, &error, &changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(error.code, 17);
    EXPECT_EQ(editing->eventContext().outputEvent()->name(), "first");
}

TEST(ZDMPEventEditing, EachCallbackReadsTheNameAsTheEventStandsWhenItRuns) {
    // The first callback reads the name, renames the event and reads it again; its outcome decides
    // whether the second callback, which copies the name into "seen", sees the rename.
    const std::string renaming =
        R"((2 $e "getEventName" (7)) (2 $e "setEventName" (7 "renamed")) (2 $e "getEventName" (7)) (36 )";
    const std::string copyName = R"((2 $e "setParamValue" (7 "seen" (2 $e "getEventName" (7)))) 0)";
    struct Row {
        const char* outcome;
        const char* seen;
    };
    const Row rows[] = {{"2", "cycled"}, {"true", "cycled"}, {"0", "renamed"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.outcome);
        const auto editing = runOverCycled(kPrelude + editCallback(renaming + row.outcome + ")", 1) +
                                           editCallback(copyName, 2));
        EXPECT_EQ(outputParameter(*editing, "seen"), Value(row.seen));
    }
    // The next event's callbacks read that event's name.
    const auto editing = runOverCycled(kPrelude + editCallback(copyName));
    ASSERT_TRUE(editing->handleEvent(ZDMPEvent::initWithName("opened", 1, {}), nullptr));
    EXPECT_EQ(outputParameter(*editing, "seen"), Value("opened"));
}

TEST(ZDMPEventEditing, ACallbackRegisteredDuringAnEventRunsFromTheNextEventOn) {
    // Every event, the callback registers one more that appends "b" to the name.
    const std::string appendB =
        R"((51 "" (7 "e") (2 $e "setEventName" (7 (0 (2 $e "getEventName" (7)) "b"))) 0))";
    const Loaded loaded =
        load({kPrelude + editCallback(R"((r 0 )" + appendB + R"( (8 "type" "edit" "priority" 2)) 0)", 1)});
    ASSERT_FALSE(ZDMPFailed(loaded.error)) << loaded.error.code;
    for (const char* name : {"cycled", "cycledb", "cycledbb"}) {
        loaded.editing->handleEvent(cycled(), nullptr);
        EXPECT_EQ(loaded.editing->eventContext().outputEvent()->name(), name);
    }
}

TEST(ZDMPEventEditing, EventMethodCallsCountAsManyEvaluationsAsTheirParts) {
    // The budget's end falls where these counts say: one per part, each argument counted again as
    // the method takes it.
    struct Row {
        const char* call;
        int32_t evaluations;
    };
    const Row rows[] = {
        {R"((2 $e "getEventName" (7)))", 7},
        {R"((2 $e "getParamValue" (7 "x")))", 9},
        {R"((2 $e "setParamValue" (7 "x" (2 $e "getParamValue" (7 "value")))))", 17},
        {R"((2 $e "getParamValue" (7 (0 "x" ""))))", 11},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        const auto editing = runOverCycled(kPrelude + editCallback(std::string(row.call) + " 0"));
        EXPECT_EQ(editing->runtime().getInstructionCount(nullptr), row.evaluations);
    }
}

TEST(ZDMPEventEditing, ParameterNamesAreStoredAsTheirTextAtEveryEvent) {
    // More names than the context keeps, names of the same length, one beyond ASCII and half of a
    // surrogate pair (stored replaced), each written as its index and read back into "seen".
    struct Name {
        std::string written;
        std::string stored;
    };
    std::vector<Name> names = {{"\"\xC3\xA9\"", "\xC3\xA9"},
                               {"\"ab\"", "ab"},
                               {"\"ba\"", "ba"},
                               {"(2 \"\xF0\x9F\x98\x80\" \"charAt\" (7 0))", "\xEF\xBF\xBD"}};
    for (int i = 0; i < 8; ++i) names.push_back({"\"n" + std::to_string(i) + "\"", "n" + std::to_string(i)});
    std::string body = R"((2 $e "setParamValue" (7 "seen" "s")) )";
    for (size_t i = 0; i < names.size(); ++i)
        body += R"((2 $e "setParamValue" (7 )" + names[i].written + " " + std::to_string(i) + ")) ";
    for (const Name& name : names) {
        body +=
            R"((2 $e "setParamValue" (7 "seen" (0 (2 $e "getParamValue" (7 "seen")) (2 $e "getParamValue" (7 )" +
            name.written + "))))) ";
    }
    const auto editing = runOverCycled(kPrelude + editCallback(body + "0"));
    for (int event = 0; event < 2; ++event) {
        SCOPED_TRACE(event);
        if (event > 0) {
            ASSERT_TRUE(editing->handleEvent(cycled(), nullptr));
        }
        EXPECT_EQ(outputParameter(*editing, "seen"), Value("s01234567891011"));
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(outputParameter(*editing, names[i].stored.c_str()), Value(static_cast<double>(i))) << i;
    }
}

TEST(ZDMPEventEditing, LongNamesAreChargedAtEveryRead) {
    // Over an event named with 16,000 units: each read of the name allocates 32,000 bytes (the
    // allocation budget ends the loop after about 2,100 reads), each parameter read by that name
    // scans it (500 evaluations: about 2,000 reads), long before the evaluations alone would. A
    // rename both scans the text and answers it as new text.
    struct Row {
        const char* read;
        double fewest;
        double most;
    };
    const Row rows[] = {
        {R"((2 $e "getEventName" (7)))", 2000, 2200},
        {R"((2 $e "getParamValue" (7 $k)))", 1900, 2000},
        // Renamed and read: 64,000 bytes a round (about 1,050 rounds).
        {R"((2 $e "setEventName" (7 $k)) (2 $e "getEventName" (7)))", 1000, 1100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.read);
        const Loaded loaded =
            load({R"((41 "n") (3 "n" 0) )" + kPrelude +
                  editCallback(
                      R"((41 "k") (3 "k" (2 $e "getEventName" (7))) (42 true (3 "n" (0 $n 1)) false (46 )" +
                      std::string(row.read) + ")) 0")});
        ASSERT_FALSE(ZDMPFailed(loaded.error)) << loaded.error.code;
        Error error;
        EXPECT_FALSE(
            loaded.editing->handleEvent(ZDMPEvent::initWithName(std::string(16000, 'a'), 1, {}), &error));
        EXPECT_EQ(error.code, 18);
        const double reads =
            loaded.editing->runtime().globalScope()->valueForName(u"n")->doubleValueOrError(nullptr);
        EXPECT_GT(reads, row.fewest);
        EXPECT_LT(reads, row.most);
    }
}

// An event's texts are charged by their units as they pass between the event and the program: a
// rename, the name read back, a parameter read alone or with the others, each of 100,000 units
// (3,125 evaluations), end with 18 where 3,000 evaluations are left, and succeed with all.
TEST(ZDMPEventEditing, EventTextsAreChargedAsTheyAreConverted) {
    constexpr double kAll = ZDMPRunBudget::kMaximumEvaluations;
    const std::string longText(100000, 'x');
    struct Row {
        const char* what;
        std::string name;
        std::u16string method;
        ZDMPValueList arguments;
    };
    const Row rows[] = {
        {"a rename", "n", u"setEventName", {S(std::u16string(100000, u'x'))}},
        {"the name read", longText, u"getEventName", {}},
        {"a parameter read", "n", u"getParamValue", {S(u"p")}},
        {"the parameters read", "n", u"getParams", {}},
    };
    for (const Row& row : rows) {
        const auto run = [&](double evaluations) {
            Interpreter fresh;
            const auto context = std::make_shared<ZDMPEventContext>(
                ZDMPEvent::initWithName(row.name, 1, {{"p", Value(longText)}}));
            const auto event = std::make_shared<ZDMPEventNativeFunctions>(context);
            fresh.scope->budget().countEvaluations(static_cast<int64_t>(kAll - evaluations));
            return fresh.evaluate(C(u"2", {event, S(row.method), C(u"7", row.arguments)})).code;
        };
        EXPECT_EQ(run(3000), 18) << row.what;
        EXPECT_EQ(run(kAll), 0) << row.what;
    }
}

// A name one callback sets comes back, converted afresh, to each later callback that discards its
// edits: of ten that read a name of 100,000 units, the first reads what the rename answered and the
// nine others convert it, each charged its 3,125 evaluations as the rename was.
TEST(ZDMPEventEditing, ANameReadAfterEachDiscardedEditIsChargedEachTime) {
    std::string program =
        kPrelude + editCallback(R"((2 $e "setEventName" (7 ")" + std::string(100000, 'x') + R"(")) 0)", 1);
    for (int priority = 2; priority <= 11; ++priority)
        program += editCallback(R"((2 $e "getEventName" (7)) 2)", priority);
    Error error;
    const auto editing = runOverCycled(program, &error);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(editing->eventContext().outputEvent()->name().size(), 100000u);
    EXPECT_GE(editing->runtime().getInstructionCount(nullptr), 10 * 3125);
}

TEST(ZDMPEventEditing, ACallbackRecursingForeverFailsWithTheBudgetAndNoOverflow) {
    const std::string program = R"((50 "down" (7 "n") (36 (down (0 $n 1)))) )" + kPrelude +
                                editCallback(R"((2 $e "setEventName" (7 "x")) (down 0))");
    Error error;
    const auto editing = runOverCycled(program, &error);
    EXPECT_EQ(error.domain, kZDMPInterpreterErrorDomain);
    EXPECT_EQ(error.code, 18);
    EXPECT_FALSE(editing->hasEdits());
    // The next event gets a fresh budget and fails the same way, not at once.
    Error again;
    EXPECT_FALSE(editing->handleEvent(cycled(), &again));
    EXPECT_EQ(again.code, 18);
}

namespace {

// `levels` statements, each (34 ...) of the next, the innermost an empty array literal: a tree as
// many entities deep as statements deep.
std::string nestedStatements(int levels) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += "(34 ";
    return text + "(7)" + std::string(static_cast<size_t>(levels - 1), ')');
}

}  // namespace

// How deep a program may nest is one limit, the decoder's and the interpreter's: a tree as deep as
// it arrives, loads and runs; one level deeper is refused as it arrives, and refused by the
// interpreter (code 18) when it is built otherwise.
TEST(ZDMPEventEditing, ProgramsNestAsDeepAsTheDecoderTakesThem) {
    for (const int levels : {kZDMPBMaxNesting, kZDMPBMaxNesting + 1}) {
        SCOPED_TRACE(levels);
        const bool withinTheLimit = levels <= kZDMPBMaxNesting;
        const std::string text = nestedStatements(levels);
        std::shared_ptr<ZDMPBProgram> decoded;
        testing::internal::CaptureStderr();
        decoded = ZDMPBProgram::initWithBuffer(programBytes({text}));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(decoded != nullptr, withinTheLimit);
        if (decoded) {
            ZDMPEventEditing editing;
            Error error;
            editing.loadProgram(*decoded, &error);
            EXPECT_EQ(error.code, 0);
        }
        ZDMPValueRef built = C(u"7");
        for (int i = 1; i < levels; ++i) built = C(u"34", {built});
        Interpreter interpreter;
        const Outcome outcome = interpreter.evaluate(built);
        EXPECT_EQ(outcome.code, withinTheLimit ? 0 : 18);
    }
    // A callback that adds up 400 terms nests about as deep: it arrives, loads and edits events.
    std::string sum = "1";
    for (int i = 1; i < 400; ++i) sum = "(0 " + sum + " 1)";
    Error error;
    const auto editing =
        runOverCycled(kPrelude + editCallback(R"((2 $e "setParamValue" (7 "value" )" + sum + ")) 0"), &error);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(outputParameter(*editing, "value"), Value(int64_t{400}));
}

class ZDMPEventEditingMonitor : public SharedMonitorFixture {};

TEST_F(ZDMPEventEditingMonitor, ProgramLinesReachTheLibraryMonitorWithTheirCode) {
    Interpreter interpreter;
    interpreter.runtime.setModuleCreator(
        [] { return std::make_shared<ZDMPMessageLogger>(std::make_shared<ZDMPixieLogger>()); },
        u"internal.logger");
    for (const char* program : {R"((2 (require "internal.logger") "log" (7 "x")))",
                                R"((2 (require "internal.logger") "log" (7 5 "m" "a" "b" "c" "d")))"}) {
        Error error;
        std::vector<std::shared_ptr<const ZDMPBRuntimeEntity>> entities;
        for (const Data& bytes : ProgramText(program).entities()) entities.push_back(entity(bytes));
        interpreter.runtime.executeStatements(entities, &error);
        EXPECT_FALSE(ZDMPFailed(error)) << program;
    }
    flush(*monitor_);
    const auto lines = logger_->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].code, 24005);
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_NE(lines[0].message.find("x"), std::string::npos);
    EXPECT_EQ(lines[1].code, 24005);
    EXPECT_EQ(lines[1].level, 4);
    EXPECT_NE(lines[1].message.find("m"), std::string::npos);
    EXPECT_NE(lines[1].message.find("c"), std::string::npos);
    EXPECT_EQ(lines[1].message.find("d"), std::string::npos);
}

TEST(ZDMPEventEditing, ScopesAndValuesOfPastEventsAreFreedEvenInCycles) {
    // Each event: a nested function kept in the scope it closes over, a map holding itself, an
    // array holding itself and the callbacks' argument stored into a global map.
    const std::string program = R"((41 "kept") (3 "kept" (8)) )" + kPrelude + editCallback(R"(
        (50 "inner" (7) (36 $e))
        (41 "m") (3 "m" (8)) (43 $m "self" $m) (43 $m "f" $inner)
        (41 "a") (3 "a" (7)) (43 $a 0 $a) (43 $a 1 $m)
        (43 $kept "last" $e) (43 $e "loop" $e)
        (2 $e "setParamValue" (7 "n" (0 (2 $e "getParamValue" (7 "value")) 1))) 0)");
    const auto editing = runOverCycled(program);
    const size_t scopes = editing->runtime().liveScopeCount();
    const size_t values = editing->runtime().liveValueCount();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(editing->handleEvent(cycled(), nullptr));
    EXPECT_EQ(editing->runtime().liveScopeCount(), scopes);
    EXPECT_EQ(editing->runtime().liveValueCount(), values);
    EXPECT_EQ(outputParameter(*editing, "n"), Value(4.0));
}

TEST(ZDMPEventEditing, WhatTheGlobalScopeStillReachesSurvivesReclaiming) {
    const std::string program = R"((41 "kept") (3 "kept" (7)) )" + kPrelude + editCallback(R"(
        (41 "m") (3 "m" (8 "count" (0 (16 $kept "length") 1))) (43 $m "self" $m)
        (2 $kept "push" (7 $m)) (2 $e "setParamValue" (7 "n" (16 (16 (16 $kept 0) "self") "count"))) 0)");
    const auto editing = runOverCycled(program);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(editing->handleEvent(cycled(), nullptr));
    EXPECT_EQ(outputParameter(*editing, "n"), Value(1.0));
}

// A chain about 112,000 levels deep (a fifth of the evaluation budget to build) is freed without
// recursing once per level, whichever kind of value makes it up and wherever its last reference goes:
// overwritten by an assignment, with the scope of a call that returns, or with an edit callback's.
TEST(ZDMPEventEditing, ValuesNestedDeeplyAreFreedWithoutRecursing) {
    struct Kind {
        const char* name;
        // One step wraps $a in eight more levels.
        std::string step;
        int steps;
    };
    std::string arrays = "$a", maps = "$a", closures = "$a";
    for (int i = 0; i < 8; ++i) {
        arrays = "(7 " + arrays + ")";
        maps = R"((8 "k" )" + maps + ")";
        closures = "(wrap " + closures + ")";
    }
    const Kind kinds[] = {{"arrays", arrays, 14000},
                          {"maps", maps, 22000},
                          // A function holding the scope of the call that made it, holding the last one.
                          {"closures", closures, 7000}};
    const std::string wrap = R"((50 "wrap" (7 "p") (36 (51 "" (7) (36 $p)))) )";
    const auto built = [](const Kind& kind) {
        return R"((41 "a" "i") (3 "a" 0) (3 "i" 0) (42 (23 $i )" + std::to_string(kind.steps) +
               R"() (3 "i" (0 $i 1)) false (46 (3 "a" )" + kind.step + ")))";
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const struct {
            const char* drop;
            std::string program;
        } drops[] = {
            {"by an assignment", wrap + built(kind) + R"( (3 "a" 0))"},
            {"with a call's scope", wrap + R"((50 "build" (7) )" + built(kind) + R"( (36 0)) (build))"},
            {"with an edit callback's scope",
             wrap + kPrelude + editCallback(built(kind) + R"( (2 $e "setEventName" (7 "built")) 0)")},
        };
        for (const auto& drop : drops) {
            SCOPED_TRACE(drop.drop);
            Error error;
            const auto editing = runOverCycled(drop.program, &error);
            EXPECT_FALSE(ZDMPFailed(error)) << error.code;
        }
    }
}
