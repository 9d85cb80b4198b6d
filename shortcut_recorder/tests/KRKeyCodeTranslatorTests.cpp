/*
 * Tests KRKeyCodeTranslator, which types a key code through an input source's keyboard layout, and
 * KRKeyCodeASCIITranslator, which answers the reverse question of which key types a given
 * lowercase string. A translator gets its source either directly or from an InputSourceCreator
 * that is only called once a real key code needs it; results are cached under a key of source ID,
 * implicit flags, explicit flags and key code, and the tests read the simulated layer's call
 * counter and the trace to see hits, misses and failures. The reverse map is rebuilt when the
 * selected ASCII-capable layout changes and must give consistent answers under concurrent calls.
 * The cache key's equality and hash and the fixed list of known key codes are checked on their
 * own.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "platform/appkit/NSEventModifierFlags.h"
#include "platform/foundation/Exception.h"
#include "shortcut_recorder/KRKeyCodeASCIITranslator.h"
#include "shortcut_recorder/KRKeyCodeTransformer.h"
#include "shortcut_recorder/tests/KeyboardFixture.h"
#include "testing/Eventually.h"

namespace {

using KeyCodeTranslation = KeyboardTest;

// Counts calls through a reference, so the counter must outlive the translator that holds the
// creator.
KRKeyCodeTranslator::InputSourceCreator countingCreator(int& calls, TISInputSourceRef source) {
    return [&calls, source] {
        ++calls;
        return source;
    };
}

TEST_F(KeyCodeTranslation, NoKeyIsEmptyWithoutAskingForASource) {
    int created = 0;
    KRKeyCodeTranslator translator(countingCreator(created, SimulatedTextInput::usLayout()));
    // KRKeyCodeNone returns an empty string before any source is created; the first real key code
    // then creates the source exactly once.
    EXPECT_EQ(translator.translateKeyCode(KRKeyCodeNone, 0, 0, true), "");
    EXPECT_EQ(created, 0);
    EXPECT_EQ(translator.translateKeyCode(0, 0, 0, true), "a");
    EXPECT_EQ(created, 1);
}

TEST_F(KeyCodeTranslation, NoSourceIsNilWithACriticalLine) {
    // A creator that returns a null source makes translation give nullopt and logs one critical
    // line, which the trace records at Fault level.
    KRKeyCodeTranslator translator(
        KRKeyCodeTranslator::InputSourceCreator([] { return TISInputSourceRef(); }));
    EXPECT_EQ(translator.translateKeyCode(0, 0, 0, true), std::nullopt);
    ASSERT_EQ(trace.count("#Critical Failed to create an input source"), 1u);
    EXPECT_EQ(trace.lines()[0].level, TraceLevel::Fault);
}

TEST_F(KeyCodeTranslation, TranslatesWithTheImplicitFlagsOnly) {
    struct Case {
        uint16_t keyCode;
        uint64_t implicitFlags;
        const char* typed;
    } cases[] = {
        {0, 0, "a"},
        {19, NSEventModifierFlagShift, "@"},
        {0, NSEventModifierFlagOption, "å"},
        {0, NSEventModifierFlagControl, "\x01"},
        {0, NSEventModifierFlagCommand, "a"},  // Command never changes the character
        {36, NSEventModifierFlagShift, "\r"},
        {0, NSEventModifierFlagCapsLock | NSEventModifierFlagFunction, "a"},  // not part of the state
    };
    KRKeyCodeTranslator translator(SimulatedTextInput::usLayout());
    for (const auto& c : cases) {
        EXPECT_EQ(translator.translateKeyCode(c.keyCode, c.implicitFlags, 0, false), c.typed)
            << c.keyCode << " " << c.implicitFlags;
        // The same flags passed as explicit must match a flagless translation, so explicit flags
        // never change the character.
        EXPECT_EQ(translator.translateKeyCode(c.keyCode, 0, c.implicitFlags, false),
                  translator.translateKeyCode(c.keyCode, 0, 0, false));
    }
}

TEST_F(KeyCodeTranslation, CachingOffOrASourceWithoutIDStoresNothing) {
    // US layout data under a source with no ID, which the translator cannot use as a cache key.
    auto withoutID = std::make_shared<const TISInputSource>(
        std::nullopt, true,
        std::shared_ptr<const UCKeyboardLayout>(SimulatedTextInput::usLayout(),
                                                SimulatedTextInput::usLayout()->unicodeKeyLayoutData()));
    struct Case {
        TISInputSourceRef source;
        bool usingCache;
    } cases[] = {{SimulatedTextInput::usLayout(), false}, {withoutID, true}};
    // Neither caching off nor a source without ID may use the cache, so three calls mean three
    // real translations for each case.
    for (const auto& c : cases) {
        KRKeyCodeTranslator translator(c.source);
        size_t before = SimulatedTextInput::translateCallCount();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(translator.translateKeyCode(1, 0, 0, c.usingCache), "s");
        EXPECT_EQ(SimulatedTextInput::translateCallCount() - before, 3u);
    }
    // One missing-ID error per call with the ID-less source; the US source with caching off logs
    // none, and no case ever hits the cache.
    EXPECT_EQ(trace.count("#Error Input source misses an ID"), 3u);
    EXPECT_EQ(trace.count("Translation cache hit"), 0u);
}

TEST_F(KeyCodeTranslation, ExplicitFlagsTellCacheEntriesApart) {
    KRKeyCodeTranslator translator(SimulatedTextInput::usLayout());
    size_t before = SimulatedTextInput::translateCallCount();
    for (int round = 0; round < 2; ++round) {
        // Command and Control as explicit flags make two cache entries even though both type d.
        // Caps Lock and Function are dropped from the key, so the third call hits the Command
        // entry: the first round gives two misses and one hit, the second three hits, so four hits
        // and two real translations.
        EXPECT_EQ(translator.translateKeyCode(2, 0, NSEventModifierFlagCommand, true), "d");
        EXPECT_EQ(translator.translateKeyCode(2, 0, NSEventModifierFlagControl, true), "d");
        // Only the four modifiers count: these are the same entries again.
        EXPECT_EQ(translator.translateKeyCode(2, NSEventModifierFlagCapsLock,
                                              NSEventModifierFlagCommand | NSEventModifierFlagFunction, true),
                  "d");
    }
    EXPECT_EQ(SimulatedTextInput::translateCallCount() - before, 2u);
    EXPECT_EQ(trace.count("Translation cache miss"), 2u);
    EXPECT_EQ(trace.count("Translation cache hit"), 4u);
}

TEST_F(KeyCodeTranslation, ASourceWithoutLayoutDataFails) {
    // A source without keyboard layout data fails with status -50, logged with the key code and
    // flags.
    KRKeyCodeTranslator translator(SimulatedTextInput::inputMethodWithoutLayout());
    EXPECT_EQ(translator.translateKeyCode(0, 0, 0, true), std::nullopt);
    EXPECT_EQ(trace.count("#Error Unable to translate keyCode 0 and modifierFlags 0: -50"), 1u);
}

TEST_F(KeyCodeTranslation, AFailedTranslationIsTriedAgainOnTheNextCall) {
    KRKeyCodeTranslator translator(SimulatedTextInput::usLayout());
    // A forced failing status is logged with the flags in decimal: Shift plus Command prints as
    // 1179648.
    SimulatedTextInput::setTranslateStatus(-25340);
    EXPECT_EQ(translator.translateKeyCode(19, NSEventModifierFlagShift | NSEventModifierFlagCommand, 0, true),
              std::nullopt);
    EXPECT_EQ(trace.count("#Error Unable to translate keyCode 19 and modifierFlags 1179648: -25340"), 1u);
    SimulatedTextInput::setTranslateStatus(noErr);

    // A translation that succeeds but types nothing also gives nullopt, with its own error line.
    SimulatedTextInput::setTranslatesToNothing(true);
    EXPECT_EQ(translator.translateKeyCode(19, NSEventModifierFlagShift, 0, true), std::nullopt);
    EXPECT_EQ(trace.count("#Error No translation exists for keyCode 19 and modifierFlags 131072"), 1u);
    SimulatedTextInput::setTranslatesToNothing(false);

    // Neither failure was stored, so the same key and flags now translate normally.
    EXPECT_EQ(translator.translateKeyCode(19, NSEventModifierFlagShift, 0, true), "@");
    // A dead key types nothing by itself either.
    EXPECT_EQ(translator.translateKeyCode(14, NSEventModifierFlagOption, 0, true), std::nullopt);
}

TEST(KeyCodeTranslatorCacheKey, EqualityAndHash) {
    using Key = KRKeyCodeTranslatorCacheKey;
    // Caps Lock in the implicit flags and Function in the explicit ones are dropped, so this key
    // equals one built without them and reports only Shift as implicit.
    const Key key("us", NSEventModifierFlagShift | NSEventModifierFlagCapsLock, NSEventModifierFlagCommand,
                  7);
    EXPECT_EQ(key.implicitModifierFlags(), NSEventModifierFlagShift);
    // The expected hash ORs key code 7, the Shift bit shifted right by one, the Command bit
    // shifted left by three and the source ID's string hash shifted left by 24.
    EXPECT_EQ(key.hash(),
              size_t(7) | (0x20000 >> 1) | (size_t(0x100000) << 3) | (std::hash<std::string>{}("us") << 24));
    EXPECT_EQ(key, Key("us", NSEventModifierFlagShift,
                       NSEventModifierFlagCommand | NSEventModifierFlagFunction, 7));
    // Changing any one of the four parts makes an unequal key.
    for (const Key& other :
         {Key("de", NSEventModifierFlagShift, NSEventModifierFlagCommand, 7),
          Key("us", 0, NSEventModifierFlagCommand, 7), Key("us", NSEventModifierFlagShift, 0, 7),
          Key("us", NSEventModifierFlagShift, NSEventModifierFlagCommand, 8)})
        EXPECT_FALSE(key == other);
}

TEST(KnownKeyCodes, AreTheHundredAndThreeKeysWithoutKeypadClear) {
    // One static vector, the same object on every call: 103 distinct codes, first 29 and last 126,
    // with no 71.
    const auto& codes = KRKeyCodeTransformer::knownKeyCodes();
    EXPECT_EQ(codes.size(), 103u);
    EXPECT_EQ(std::set<uint16_t>(codes.begin(), codes.end()).size(), 103u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 71), 0);
    EXPECT_EQ(codes.front(), 29);
    EXPECT_EQ(codes.back(), 126);
    EXPECT_EQ(&codes, &KRKeyCodeTransformer::knownKeyCodes());
}

using ReverseMap = KeyboardTest;

TEST_F(ReverseMap, FollowsTheSelectedASCIICapableLayout) {
    // The source is the current ASCII-capable layout, so selecting another changes the answers: US
    // has z on 6 and y on 16, and qwertz swaps them. Each change of layout rebuilds the map once,
    // which the trace line counts.
    KRKeyCodeASCIITranslator translator{
        KRKeyCodeTranslator::InputSourceCreator(&TISCopyCurrentASCIICapableKeyboardLayoutInputSource)};
    EXPECT_EQ(translator.keyCodeForTranslation("z"), 6);
    EXPECT_EQ(translator.keyCodeForTranslation("y"), 16);
    EXPECT_EQ(trace.count("Updating translation -> key code mapping"), 1u);

    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::qwertzLayout()), noErr);
    EXPECT_EQ(translator.keyCodeForTranslation("z"), 16);
    EXPECT_EQ(translator.keyCodeForTranslation("y"), 6);
    EXPECT_EQ(trace.count("Updating translation -> key code mapping"), 2u);

    // A layout that types no ASCII leaves the ASCII-capable one in place.
    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::greekLayout()), noErr);
    // Greek is not ASCII-capable, so the qwertz map stays and no rebuild is logged.
    EXPECT_EQ(translator.keyCodeForTranslation("z"), 16);
    EXPECT_EQ(trace.count("Updating translation -> key code mapping"), 2u);
}

// The user switches layout while the map is being rebuilt: the map still holds one layout's keys,
// the one it is labelled with, so it is not left mixed until the next switch.
TEST_F(ReverseMap, ALayoutSwitchDuringTheRebuildLeavesNoMixedMap) {
    int created = 0;
    // The first creation returns US and every later one qwertz, so the second lookup finds a
    // different source and rebuilds from qwertz alone.
    KRKeyCodeASCIITranslator translator{KRKeyCodeTranslator::InputSourceCreator([&created] {
        return ++created == 1 ? SimulatedTextInput::usLayout() : SimulatedTextInput::qwertzLayout();
    })};
    EXPECT_EQ(translator.keyCodeForTranslation("z"), 6);
    EXPECT_EQ(trace.count("Updating translation -> key code mapping"), 1u);
    EXPECT_EQ(translator.keyCodeForTranslation("z"), 16);
    EXPECT_EQ(trace.count("Updating translation -> key code mapping"), 2u);
}

TEST_F(ReverseMap, KeysTypingTheSameStringAnswerWithTheLaterKnownCode) {
    KRKeyCodeASCIITranslator translator(SimulatedTextInput::usLayout());
    EXPECT_EQ(translator.keyCodeForTranslation("1"), 83);  // keypad 1 comes after the main-row 1
    EXPECT_EQ(translator.keyCodeForTranslation("-"), 27);  // here the main-row key is the later one
    EXPECT_EQ(translator.keyCodeForTranslation("\r"), 36);
    EXPECT_EQ(translator.keyCodeForTranslation("\x03"), 76);
    // A character no key types and the empty string both give nullopt.
    EXPECT_EQ(translator.keyCodeForTranslation("ω"), std::nullopt);
    EXPECT_EQ(translator.keyCodeForTranslation(""), std::nullopt);
}

TEST_F(ReverseMap, NeedsASourceWithAnID) {
    // The reverse map needs a source with an ID: a null source logs the critical line, a source
    // without ID the missing-ID error, and both give nullopt.
    KRKeyCodeASCIITranslator none(
        KRKeyCodeTranslator::InputSourceCreator([] { return TISInputSourceRef(); }));
    EXPECT_EQ(none.keyCodeForTranslation("a"), std::nullopt);
    EXPECT_EQ(trace.count("#Critical Failed to create an input source"), 1u);

    KRKeyCodeASCIITranslator withoutID(std::make_shared<const TISInputSource>(std::nullopt, true, nullptr));
    EXPECT_EQ(withoutID.keyCodeForTranslation("a"), std::nullopt);
    EXPECT_EQ(trace.count("#Error Input source misses an ID"), 1u);
}

TEST_F(ReverseMap, ANonLowercaseArgumentRaisesThroughTheAssertionHandler) {
    KRKeyCodeASCIITranslator translator(SimulatedTextInput::usLayout());
    // Uppercase ASCII, uppercase accented and mixed case all raise through the assertion handler,
    // while a lowercase letter no key types just returns nullopt.
    for (const char* text : {"Z", "É", "aB"}) {
        try {
            translator.keyCodeForTranslation(text);
            ADD_FAILURE() << text << " did not raise";
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), NSInternalInconsistencyException);
            EXPECT_EQ(e.reason(), "aTranslation must be a lowercase string");
        }
    }
    EXPECT_EQ(translator.keyCodeForTranslation("é"), std::nullopt);
}

}  // namespace

namespace {

// Threads translate and look up while the layout changes under them: every answer is one that some
// selected layout gives, and nothing is lost or torn.
TEST_F(ReverseMap, ThreadsMayCallInWhileTheLayoutChanges) {
    // Four workers each make 200 reverse lookups and translations of key 6 while the main thread
    // switches between US and qwertz 100 times; results are gathered into sets under the mutex so
    // every distinct answer is kept.
    auto translator = std::make_shared<KRKeyCodeASCIITranslator>(
        KRKeyCodeTranslator::InputSourceCreator(&TISCopyCurrentASCIICapableKeyboardLayoutInputSource));
    std::mutex mutex;
    std::set<std::optional<uint16_t>> keyCodes;
    std::set<std::optional<std::string>> typed;
    std::vector<std::future<void>> workers;
    for (int t = 0; t < 4; ++t) {
        workers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 200; ++i) {
                auto code = translator->keyCodeForTranslation("z");
                auto text = translator->translateKeyCode(6, 0, 0, true);
                std::lock_guard lock(mutex);
                keyCodes.insert(code);
                typed.insert(text);
            }
        }));
    }
    for (int i = 0; i < 100; ++i)
        TISSelectInputSource(i % 2 ? SimulatedTextInput::usLayout() : SimulatedTextInput::qwertzLayout());
    // Each worker must be done within kTestPatience before the collected answers are checked.
    for (auto& worker : workers) ASSERT_EQ(worker.wait_for(kTestPatience), std::future_status::ready);
    // A nullopt or missing answer is neither value, so a lookup that fails during a switch fails
    // the test here too.
    for (const auto& code : keyCodes) EXPECT_TRUE(code == 6 || code == 16);
    for (const auto& text : typed) EXPECT_TRUE(text == "z" || text == "y");
}

}  // namespace
