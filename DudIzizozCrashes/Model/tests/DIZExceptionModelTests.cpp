/*
 * Checks how the exception model turns symbol lines into frames, and what each initialiser takes
 * from an exception, an error or given values. It also checks the JSON keys, isValid with its log
 * lines, and isEqual across the base and wrapper classes. Where no stack is given, a frame list is
 * recognised as the calling thread's by the images it names.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <sstream>

#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "DudIzizozCrashes/Model/DIZWrapperExceptionModel.h"
#include "DudIzizozCrashes/Model/tests/DIZCrashesTesting.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NSThread.h"

namespace {

using Symbols = DIZExceptionModel::Symbols;

// A null className or methodName means the frame must leave that field absent; fileName and
// address are given in every case.
struct ExpectedFrame {
    const char* fileName;
    const char* address;
    const char* className;
    const char* methodName;
};

// Lines as the platform writes them give a frame each, whatever their image's name holds; other
// lines are cut at the separators.
TEST(DIZExceptionModelTest, LoadStackTraceReadsThePlatformsLinesAndCutsOthers) {
    // A case whose frame is nullopt expects the line to give no frame at all.
    struct Case {
        const char* line;
        std::optional<ExpectedFrame> frame;
    } cases[] = {
        {"3   quorvane                            0x000000010a3c1e2d -[DIZSpaces cycleWindows:] + 45",
         ExpectedFrame{"quorvane", "0x000000010a3c1e2d", "DIZSpaces", "cycleWindows:"}},
        {"4   quorvane                            0x000000010a3c0f00 main + 12",
         ExpectedFrame{"quorvane", "0x000000010a3c0f00", nullptr, "main"}},
        {"3   libc.so.6                           0x00007f12a4c29d90 0x7f12a4c00000 + 171408",
         ExpectedFrame{"libc.so.6", "0x00007f12a4c29d90", nullptr, nullptr}},
        {"12  libc.so.6                           0x00007f12a4c29e40 __libc_start_main + 128",
         ExpectedFrame{"libc.so.6", "0x00007f12a4c29e40", nullptr, "__libc_start_main"}},
        {"1   My App 2.0                          0x0000000000401000 +[Klass run:now] + 1",
         ExpectedFrame{"My App 2.0", "0x0000000000401000", "Klass", "run:now"}},
        {"0   ???                                 0x0000000000000010 0x0 + 16",
         ExpectedFrame{"???", "0x0000000000000010", nullptr, nullptr}},
        {"5 ,,quorvane  0x1 -[[Klass  run]]  ++ 7", ExpectedFrame{"quorvane", "0x1", "Klass", "run"}},
        // A separator inside a name cuts it too and shifts what follows.
        {"6 quorvane 0x2 -[My.Klass run] + 1", ExpectedFrame{"quorvane", "0x2", "My", "Klass"}},
        {"", std::nullopt},
        {" -[]+?.,", std::nullopt},
    };
    // Each line is parsed on its own first, so a case's result cannot depend on its neighbours.
    for (const auto& c : cases) {
        auto frames = DIZExceptionModel::loadStackTrace({c.line});
        // The assertion stops the test on a wrong count, before frames.front() could be read from
        // an empty list.
        ASSERT_EQ(frames.size(), c.frame ? 1u : 0u) << c.line;
        if (!c.frame) continue;
        const DIZStackFrame& frame = *frames.front();
        const auto text = [](const char* expected) {
            return expected ? std::optional<std::string>(expected) : std::nullopt;
        };
        EXPECT_EQ(frame.fileName(), c.frame->fileName) << c.line;
        EXPECT_EQ(frame.address(), c.frame->address) << c.line;
        EXPECT_EQ(frame.className(), text(c.frame->className)) << c.line;
        EXPECT_EQ(frame.methodName(), text(c.frame->methodName)) << c.line;
        // None of these lines gives a frame a code or a line number.
        EXPECT_EQ(frame.code(), std::nullopt);
        EXPECT_EQ(frame.lineNumber(), std::nullopt);
    }
    // An empty symbol list gives an empty frame list.
    EXPECT_TRUE(DIZExceptionModel::loadStackTrace({}).empty());

    std::vector<std::string> all;
    for (const auto& c : cases) all.push_back(c.line);
    auto frames = DIZExceptionModel::loadStackTrace(all);
    // Eight frames: ten cases, less the empty line and the line made only of separators.
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames[0]->address(), "0x000000010a3c1e2d");
    // Frames 6 and 7 come from the two cut lines, which shows that list order is kept through the
    // mix of both kinds of line.
    EXPECT_EQ(frames[6]->address(), "0x1");
    EXPECT_EQ(frames[7]->address(), "0x2") << "in list order";
}

// Runs against a real stack of this process, so every line there must be one the parser reads.
TEST(DIZExceptionModelTest, EveryLineOfARealCallStackGivesItsFrame) {
    const auto lines = NSThread::callStackSymbols();
    const auto frames = DIZExceptionModel::loadStackTrace(lines);
    ASSERT_EQ(frames.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::istringstream words(lines[i]);
        std::string number, image, address;
        // The first three whitespace-separated words of a line are its frame number, its image and
        // its address.
        words >> number >> image >> address;
        EXPECT_EQ(frames[i]->fileName(), image);
        EXPECT_EQ(frames[i]->address(), address);
    }
    // The first line belongs to the code that asked for the stack, which here lies in this test
    // binary's own image.
    EXPECT_EQ(frames.front()->fileName(), program_invocation_short_name) << "this test's own frame";
}

// An exception that answers everything the model asks of one.
struct RaisedException {
    std::string name() const { return "NSRangeException"; }
    std::string reason() const { return "index 3 beyond bounds"; }
    // Both lines are in the platform's layout: the first gives className "Spaces" and methodName
    // "at:", the second methodName "main".
    Symbols callStackSymbols() const {
        return {"0   quorvane   0x0000000000001000 -[Spaces at:] + 4",
                "1   quorvane   0x0000000000002000 main + 8"};
    }
};

// Whether `frames` came from this thread's stack: it runs in this program, and every thread of the
// process starts in the C library.
bool fromThisThread(const DIZList<DIZStackFrame>& frames) {
    // An absent frame list cannot be from any thread.
    if (!frames) return false;
    const auto in = [&](const std::string& image) {
        return std::any_of(frames->begin(), frames->end(),
                           [&](const auto& f) { return f->fileName() == image; });
    };
    // Both images must appear somewhere in the list, not necessarily in any particular order.
    return in(program_invocation_short_name) && in("libc.so.6");
}

TEST(DIZExceptionModelTest, InitWithExceptionTakesWhatTheObjectAnswers) {
    DIZExceptionModel plain;
    // This exception object answers name and reason but not callStackSymbols, so the frames come
    // from the calling thread.
    plain.initWithException(Exception("NSInvalidArgumentException", "nil key"));
    EXPECT_EQ(plain.type(), "NSInvalidArgumentException");
    EXPECT_EQ(plain.message(), "nil key");
    EXPECT_EQ(plain.stackTrace(), std::nullopt) << "the object has no call-stack symbols";
    EXPECT_TRUE(fromThisThread(plain.frames()));

    DIZExceptionModel raised;
    raised.initWithException(RaisedException());
    EXPECT_EQ(raised.type(), "NSRangeException");
    EXPECT_EQ(raised.message(), "index 3 beyond bounds");
    ASSERT_TRUE(raised.stackTrace());
    // stackTrace holds the given symbols as JSON array text, in their order.
    EXPECT_EQ(json::parse(*raised.stackTrace()),
              Value(Value::Array{RaisedException().callStackSymbols()[0],
                                 RaisedException().callStackSymbols()[1]}));
    ASSERT_TRUE(raised.frames());
    ASSERT_EQ(raised.frames()->size(), 2u);
    EXPECT_EQ(raised.frames()->front()->methodName(), "at:");
    EXPECT_EQ(raised.frames()->back()->methodName(), "main");

    DIZExceptionModel nameless;
    // std::runtime_error answers neither name() nor reason(), so both fields stay absent rather
    // than being filled from what().
    nameless.initWithException(std::runtime_error("what"));
    EXPECT_EQ(nameless.type(), std::nullopt);
    EXPECT_EQ(nameless.message(), std::nullopt);
}

TEST(DIZExceptionModelTest, InitWithErrorAndWithType) {
    DIZExceptionModel empty;
    // The domain becomes the type; an empty user info leaves the message absent.
    empty.initWithError(Error("com.quorvane.errors", 7, "failed", Value(Dictionary{})));
    EXPECT_EQ(empty.type(), "com.quorvane.errors");
    EXPECT_EQ(empty.message(), std::nullopt) << "an empty user info";
    ASSERT_TRUE(empty.stackTrace());
    // Without an exception's stack, the error's stackTrace is still JSON array text, taken from
    // this thread.
    EXPECT_TRUE(json::parse(*empty.stackTrace())->asArray()) << "the stack as text";
    EXPECT_TRUE(fromThisThread(empty.frames()));

    DIZExceptionModel filled;
    // An empty domain leaves the type absent, and a user info with one entry becomes the message
    // as JSON text.
    filled.initWithError(Error("", 7, "failed", Value(Dictionary{{"reason", Value("disk full")}})));
    EXPECT_EQ(filled.type(), std::nullopt) << "no domain";
    ASSERT_TRUE(filled.message());
    EXPECT_EQ(json::parse(*filled.message()), Value(Dictionary{{"reason", Value("disk full")}}));

    DIZExceptionModel given;
    // A given stack of two symbol lines gives two frames.
    given.initWithType("Wrapper.Error", "boom", RaisedException().callStackSymbols());
    EXPECT_EQ(given.type(), "Wrapper.Error");
    EXPECT_EQ(given.message(), "boom");
    EXPECT_EQ(given.frames()->size(), 2u);
    DIZExceptionModel current;
    // With no stack given, the calling thread's stack fills both stackTrace and frames.
    current.initWithType("t", std::nullopt, std::nullopt);
    EXPECT_TRUE(current.stackTrace());
    EXPECT_TRUE(fromThisThread(current.frames()));
}

TEST(DIZExceptionModelTest, JsonValidityAndEquality) {
    DIZLogCapture capture;
    // At Verbose the capture receives the invalid-field lines checked below.
    DIZLogger::setCurrentLogLevel(DIZLogLevel::Verbose);
    auto model = std::make_shared<DIZWrapperExceptionModel>();
    // A new model has every field absent, so it serializes to an empty object.
    EXPECT_EQ(json::write(DIZJson(*model)), "{}");
    EXPECT_FALSE(model->isValid());
    EXPECT_EQ(capture.texts().back(), "DIZWrapperExceptionModel: \"type\" is not valid.");
    model->setType("System.Exception");
    // A present but empty frame list still fails, because at least one frame is needed.
    model->setFrames(std::vector<std::shared_ptr<DIZStackFrame>>{});
    EXPECT_FALSE(model->isValid());
    EXPECT_EQ(capture.texts().back(), "DIZWrapperExceptionModel: \"frames\" is not valid.");

    auto frame = std::make_shared<DIZStackFrame>();
    frame->setAddress("0x10");
    frame->setLineNumber(12);
    // One frame is enough once a type is set.
    model->setFrames(std::vector{frame});
    EXPECT_TRUE(model->isValid());
    model->setMessage("m");
    model->setStackTrace("s");
    model->setWrapperSdkName("wrapper.net");
    model->setInnerExceptions(std::vector{std::make_shared<DIZWrapperExceptionModel>()});
    // The base class's keys come first, then the wrapper's, each only because its field is set.
    EXPECT_EQ(DIZJsonKeys(*model), (std::vector<std::string>{"type", "message", "stackTrace", "frames",
                                                             "wrapperSdkName", "innerExceptions"}));
    // The frame writes only the two fields it holds.
    EXPECT_EQ(DIZJson(*model)["frames"],
              Value(Value::Array{Dictionary{{"address", "0x10"}, {"lineNumber", 12}}}));
    // An inner model with no fields serializes as an empty object inside the list.
    EXPECT_EQ(DIZJson(*model)["innerExceptions"], Value(Value::Array{Dictionary{}}));

    DIZExceptionModel base;
    base.setType("System.Exception");
    base.setMessage("m");
    base.setStackTrace("s");
    // The frame is copied, so changing base's frame below leaves the model's frame as it was.
    base.setFrames(std::vector{std::make_shared<DIZStackFrame>(*frame)});
    // These hold different frame objects with equal fields, so frames are compared by content.
    EXPECT_TRUE(base.isEqual(*model)) << "a subclass instance, compared on the base's fields";
    EXPECT_FALSE(model->isEqual(base)) << "a wrapper model compares only with wrapper models";
    auto twin = std::make_shared<DIZWrapperExceptionModel>(*model);
    EXPECT_TRUE(twin->isEqual(*model));
    // An absent inner list differs from a present one, even though the lists are otherwise the
    // same.
    twin->setInnerExceptions(std::nullopt);
    EXPECT_FALSE(twin->isEqual(*model));
    // Only base's copy changes: 12 becomes 13 against the model's frame, which still holds 12.
    base.frames()->front()->setLineNumber(13);
    EXPECT_FALSE(base.isEqual(*model)) << "frames compare field by field";
}

}  // namespace
