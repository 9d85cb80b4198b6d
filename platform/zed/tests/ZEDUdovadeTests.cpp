/*
 * Tests the HTTP client against a local server and a simulated reachability layer. Uploads travel
 * gzipped and are answered on the caller's serial queue. Gets carry their headers and hand back
 * status, headers and body. Failed or refused requests complete once, later, with status 0 and a
 * URL error. A loopback host counts as connected, while other hosts follow the simulated flags.
 * Log lines go to a weakly held delegate. The fixture's onCaller runs each call on the caller's
 * queue, so a completion delivered synchronously would show up inside that call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network/Reachability_simulated.h"
#include "platform/network/testing/CompletionRecorder.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "platform/zed/ZEDUdovade.h"

namespace {

constexpr const char* kCallerQueue = "ZEDUdovadeTests.caller";

// Records the client's completions, which hand over the response first.
class Completions : public CompletionRecorder {
  public:
    // Adapts the recorder's handler, which takes the data first, to the client's order of
    // response, data and error.
    ZEDUdovade::CompletionHandler handler() {
        return
            [record = CompletionRecorder::handler()](std::shared_ptr<const HTTPURLResponse> response,
                                                     std::optional<Data> data, std::optional<Error> error) {
                record(std::move(data), std::move(response), std::move(error));
            };
    }
    size_t count() { return calls(); }
};
using Outcome = HTTPOutcome;

// contexts counts the context values passed: 0 for the plain overload, 1 for a single Value, and
// the array's size for the third.
struct LoggedLine {
    ZEDUdovadeLoggerLevel level;
    int64_t code;
    std::string message;
    size_t contexts;
};

class RecordingLogger : public ZEDUdovadeLoggerDelegate {
  public:
    void ZEDUdovade_logWithLevel(ZEDUdovadeLoggerLevel level, int64_t code,
                                 const std::string& message) override {
        add({level, code, message, 0});
    }
    void ZEDUdovade_logWithLevel(ZEDUdovadeLoggerLevel level, int64_t code, const std::string& message,
                                 const Value&) override {
        add({level, code, message, 1});
    }
    void ZEDUdovade_logWithLevel(ZEDUdovadeLoggerLevel level, int64_t code, const std::string& message,
                                 const Value::Array& contexts) override {
        add({level, code, message, contexts.size()});
    }
    std::vector<int64_t> codes() {
        std::lock_guard lock(mutex_);
        std::vector<int64_t> codes;
        for (const auto& line : lines_) codes.push_back(line.code);
        return codes;
    }
    std::vector<LoggedLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    // Every overload appends through add, so each write takes the same lock that codes and lines
    // take to read.
    void add(LoggedLine line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

class CountingReachabilityDelegate : public ZEDUdovadeReachabilityDelegate {
  public:
    void reachabilityDidChange() override { ++calls; }
    int calls = 0;  // main queue only
};

Data bytes(std::string_view text) {
    return Data(text.begin(), text.end());
}

// The simulated network is declared first, so it exists before the client is created and is
// destroyed after it.
class ZEDUdovadeTest : public ::testing::Test {
  protected:
    // The caller's queue runs `body`, so a completion that came synchronously would be seen inside.
    template <class F>
    auto onCaller(F&& body) {
        // result starts value-initialised so the block can assign to it; the body's return type
        // must therefore be default-constructible, as the string and pair used below are.
        decltype(body()) result{};
        queue->sync([&] { result = body(); });
        return result;
    }

    SimulatedNetwork::Scoped network;
    LocalHttpServer server;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial(kCallerQueue);
    std::shared_ptr<ZEDUdovade> client = ZEDUdovade::initWithReachabilityHost("127.0.0.1");
    Completions completions;
};

TEST_F(ZEDUdovadeTest, PostTravelsGzippedAndIsAnsweredOnTheCallersQueueWhileBusyUntilThen) {
    server.script("/a", {{204, {}, "", "text/plain"}});
    // hold keeps the answer back until release, so the test can check that the client reports an
    // upload in progress while the request is in flight.
    server.hold("/a");
    const Data payload{0x0a, 0x00, 0x12, 0xff, 0x08, 0x01};
    // The caller is still told it is busy while it handles the answer: a check made from its queue
    // in between would otherwise find a pending request on an idle client.
    std::atomic<bool> busyWhenTold{false};
    auto handler = [&, record = completions.handler()](std::shared_ptr<const HTTPURLResponse> response,
                                                       std::optional<Data> data, std::optional<Error> error) {
        busyWhenTold = client->hasUploadInProgress();
        record(std::move(response), std::move(data), std::move(error));
    };
    const std::string sessionID = onCaller(
        [&] { return client->postURL(server.url("/a"), std::nullopt, payload, queue, false, handler); });
    EXPECT_FALSE(sessionID.empty());

    const auto request = server.waitForRequest(1);
    ASSERT_TRUE(request);
    EXPECT_TRUE(client->hasUploadInProgress());
    EXPECT_EQ(completions.count(), 0u);
    server.release();

    const Outcome outcome = completions.wait();
    // An empty sync on the serial queue returns only after the block that ran the handler has
    // finished, so the checks below see the state after the completion.
    queue->sync([] {});
    EXPECT_TRUE(busyWhenTold);
    EXPECT_FALSE(client->hasUploadInProgress());
    EXPECT_EQ(outcome.queueLabel, kCallerQueue);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, kZEDUdovadeHTTPStatusNoContent);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->header("Content-Encoding"), "gzip");
    EXPECT_EQ(request->body, std::string(payload.begin(), payload.end()));  // as the server inflated it
}

TEST_F(ZEDUdovadeTest, GetSendsItsHeadersAndHandsBackStatusHeadersAndBody) {
    server.scriptPrefix("/config/", {{200, {{"ETag", "e1"}}, "config", "application/x-protobuf"}});
    server.script("/config/missing", {{404, {}, "", "text/plain"}});
    struct Case {
        const char* path;
        long status;
        const char* etag;
        const char* body;
    };
    // The first path has a colon, a repeated key and an escaped space, so its query must come back
    // in sent order with %20 decoded to a space.
    const Case cases[] = {
        {"/config/app/1:2?b=2&a=1&a=%20x", 200, "e1", "config"},
        {"/config/missing", 404, "", ""},
    };
    // sent counts the requests made so far, so each case waits for its own request: 1 for the
    // first path, 2 for the missing one.
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Completions done;
        const std::string sessionID = onCaller([&] {
            return client->getURL(server.url(c.path), HTTPHeaders{{"If-None-Match", "e0"}}, queue, false,
                                  done.handler());
        });
        EXPECT_FALSE(sessionID.empty());
        const Outcome outcome = done.wait();
        ASSERT_TRUE(outcome.response);
        // A refusing status is an answer, not a failure of the request.
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.response->statusCode, c.status);
        EXPECT_EQ(outcome.response->valueForHTTPHeaderField("ETag").value_or(""), c.etag);
        // The expected length equals the body length: 6 for "config", and 0 for the 404 with its
        // empty body.
        EXPECT_EQ(outcome.response->expectedContentLength, static_cast<int64_t>(std::string(c.body).size()));
        EXPECT_EQ(std::string(outcome.body->begin(), outcome.body->end()), c.body);
        const auto request = server.waitForRequest(++sent);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, "GET");
        EXPECT_EQ(request->header("If-None-Match"), "e0");
    }
    const auto first = server.waitForRequest(1);
    ASSERT_TRUE(first);
    const std::vector<std::pair<std::string, std::string>> query{{"b", "2"}, {"a", "1"}, {"a", " x"}};
    EXPECT_EQ(first->query, query);
}

// Whatever goes wrong, the caller hears of it exactly once, later, on its queue, with status 0.
TEST_F(ZEDUdovadeTest, RequestsThatFailOrNeverStartCompleteOnceWithStatusZeroAndAnError) {
    ClosedLocalPort closed;
    // With a time-out of 1, the /slow answer comes too late and that request ends as TimedOut.
    server.script("/slow", {{204, {}, "", "text/plain", 60}});
    client->setTimeoutInterval(1);
    struct Case {
        const char* name;
        std::string url;
        bool starts;
        int64_t code;
    };
    // starts tells whether postURL returns a session ID. The two bad URLs are refused before any
    // request is made, yet they still complete later rather than inline.
    const Case cases[] = {
        {"closed port", closed.url("/a"), true, URLError::CannotConnectToHost},
        {"server slower than the time-out", server.url("/slow"), true, URLError::TimedOut},
        {"unparsable URL", "http://exa mple.com/a", false, URLError::BadURL},
        {"no host", "file:///etc/passwd", false, URLError::BadURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Completions done;
        // count() is read inside the same block as the call, so a completion delivered
        // synchronously would show as 1 here.
        const auto [sessionID, calledInline] = onCaller([&] {
            auto id = client->postURL(c.url, std::nullopt, bytes("x"), queue, false, done.handler());
            return std::make_pair(id, done.count());
        });
        EXPECT_EQ(calledInline, 0u);
        EXPECT_EQ(sessionID.empty(), !c.starts);
        // The time-out runs in real time: the slow server's answer is simply waited for.
        const Outcome outcome = done.wait();
        queue->sync([] {});
        EXPECT_EQ(done.count(), 1u);
        EXPECT_EQ(outcome.queueLabel, kCallerQueue);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 0);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, c.code);
        EXPECT_FALSE(client->hasUploadInProgress());
    }
    server.stop();  // the slow answer is let go; it must not reach the caller a second time
    queue->sync([] {});
}

TEST_F(ZEDUdovadeTest, ALoopbackHostIsAlwaysConnected) {
    // With every simulated flag cleared, only a loopback host still reports connected.
    SimulatedNetwork::setFlags(0);
    SimulatedNetwork::setLoopbackFlags(0);
    EXPECT_TRUE(client->isNetworkConnected());
    EXPECT_TRUE(ZEDUdovade::initWithReachabilityHost("localhost")->isNetworkConnected());
}

TEST_F(ZEDUdovadeTest, AnotherHostFollowsReachabilityAndTellsTheDelegateOfEachChange) {
    using namespace NetworkReachabilityFlag;
    // A host that is not loopback follows the simulated flags. runUntilIdle lets each change reach
    // the client before it is checked.
    auto remote = ZEDUdovade::initWithReachabilityHost("measurement.zizoda.example");
    auto delegate = std::make_shared<CountingReachabilityDelegate>();
    remote->setReachabilityDelegate(delegate);
    EXPECT_TRUE(remote->isNetworkConnected());

    SimulatedNetwork::setFlags(0);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(remote->isNetworkConnected());
    EXPECT_EQ(delegate->calls, 1);

    // Reachable together with ConnectionRequired still counts as not connected. The move from no
    // flags to these is one more change, so the delegate is called a second time.
    SimulatedNetwork::setFlags(Reachable | ConnectionRequired);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(remote->isNetworkConnected());
    EXPECT_EQ(delegate->calls, 2);

    // With the delegate removed, the flags still change the connected state, but no further call
    // is counted.
    remote->setReachabilityDelegate(nullptr);
    SimulatedNetwork::setFlags(Reachable);
    RunLoop::runUntilIdle();
    EXPECT_TRUE(remote->isNetworkConnected());
    EXPECT_EQ(delegate->calls, 2);
}

TEST_F(ZEDUdovadeTest, LogsFailuresAlwaysAndEachRequestInDebugMode) {
    using Level = ZEDUdovadeLoggerLevel;
    namespace Code = ZEDUdovadeMessageCode;
    auto logger = std::make_shared<RecordingLogger>();
    client->setLoggerDelegate(logger);

    // Without debug mode only failures are logged: the invalid URL gives one Error line, and the
    // /quiet request adds nothing.
    Completions refused;
    client->getURL("not a url", std::nullopt, queue, false, refused.handler());
    refused.wait();
    Completions quiet;
    client->getURL(server.url("/quiet"), std::nullopt, queue, false, quiet.handler());
    quiet.wait();
    queue->sync([] {});
    ASSERT_EQ(logger->codes(), std::vector<int64_t>{Code::InvalidURL});
    EXPECT_EQ(logger->lines()[0].level, Level::Error);

    // Debug mode adds a started line and a finished line for each request. The started line has
    // level Debug and two context values.
    client->setIsDebugModeEnabled(true);
    Completions traced;
    client->getURL(server.url("/traced"), std::nullopt, queue, false, traced.handler());
    traced.wait();
    queue->sync([] {});
    const auto lines = logger->lines();
    ASSERT_EQ(logger->codes(),
              (std::vector<int64_t>{Code::InvalidURL, Code::RequestStarted, Code::RequestFinished}));
    EXPECT_EQ(lines[1].level, Level::Debug);
    EXPECT_EQ(lines[1].contexts, 2u);

    logger.reset();  // held weakly: a logger that is gone is simply not called
    Completions unlogged;
    // With the logger gone, this failure must complete without any logging call.
    client->getURL("not a url", std::nullopt, queue, false, unlogged.handler());
    unlogged.wait();
}

TEST(ZEDUdovade, NeedsAHostAndHasNoBackgroundSessionsToWaitFor) {
    // An empty host gives no client.
    EXPECT_FALSE(ZEDUdovade::initWithReachabilityHost(""));
    bool called = false;
    // With no background sessions to wait for, the handler has already been called by the time
    // this call returns.
    ZEDUdovade::handleEventsForBackgroundURLSessionID("session", [&] { called = true; });
    EXPECT_TRUE(called);
}

}  // namespace
