/*
 * Drives the client against a local HTTP server, a simulated network and a manual clock to check
 * how it compresses bodies, retries recoverable answers after jittered or server-given delays,
 * pauses and resumes with reachability, disables itself on a status that retrying cannot mend, and
 * lets handlers and its delegate call back into it. Each fixture test gets a client made in SetUp
 * while the network reads reachable, and TearDown drops that client before the server stops. Retry
 * and resume timers move only when a test advances the clock, so tests first wait until a call has
 * been answered and sits idle at a given retry count. Plain tests then check call delay windows,
 * status and error classification, secret masking and reachability flags.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "DudIzizoz/Internals/HttpClient/DIZCompression.h"
#include "DudIzizoz/Internals/HttpClient/DIZHttpCall.h"
#include "DudIzizoz/Internals/HttpClient/DIZHttpClient.h"
#include "DudIzizoz/Internals/HttpClient/DIZHttpUtil.h"
#include "DudIzizoz/Internals/HttpClient/DIZ_Reachability.h"
#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network/Reachability_simulated.h"
#include "platform/network/testing/CompletionRecorder.h"
#include "platform/network/testing/DroppingFront.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "platform/network/testing/ShortDeadline.h"
#include "testing/Eventually.h"
#include "testing/OtherThreads.h"

namespace {

using Outcome = HTTPOutcome;
using Handler = CompletionRecorder;

// Records what the client reports before each request. The mutex guards both fields because the
// client calls the delegate from its callouts, and a retry's callouts run on the timer's thread
// rather than the test's.
class RecordingDelegate : public DIZHttpClientDelegate {
  public:
    void willSendHTTPRequestToURL(const std::string& url, const HTTPHeaders& headers) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        lastHeaders = headers;
    }
    std::mutex mutex;
    std::vector<std::string> urls;
    HTTPHeaders lastHeaders;
};

class DIZHttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Requests to /hang get no answer until the server releases them; the disabling and
        // in-flight tests rely on this.
        server.hold("/hang");
        // With no reachability given, make builds one for the internet connection and starts its
        // notifier.
        client = DIZHttpClient::make();
        RunLoop::runUntilIdle();  // the notifier starts and reports the network once
    }
    // The client goes first: its session closes the connections the server would otherwise keep
    // alive for seconds.
    void TearDown() override {
        client.reset();
        RunLoop::runUntilIdle();
        server.stop();
    }

    // Every send carries one header and, by default, a two-byte body, far below the 1400 bytes
    // from which bodies go out gzipped.
    void send(const std::string& path, Handler& handler, std::optional<Data> body = dataFromString("{}")) {
        client->sendAsync(server.url(path), "POST", {{"App-Secret", "secret"}}, std::move(body),
                          handler.handler());
    }
    // Returns null for an empty list, so a wrong count fails the test instead of crashing it.
    std::shared_ptr<DIZHttpCall> onlyPendingCall() {
        auto calls = client->pendingCalls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? nullptr : calls.front();
    }
    // The call has been answered with a recoverable status and waits for its retry timer.
    bool waitingForRetry(const std::shared_ptr<DIZHttpCall>& call, int32_t retries) {
        // Both conditions hold only once the answer has been handled and the call sits idle
        // between attempts; advancing the clock earlier could miss the timer.
        return eventually([&] { return call->retryCount() == retries && !call->isInProgress(); });
    }
    // Running the loop delivers the reachability notification, so the client has paused or resumed
    // before this returns.
    void networkBecomes(NetworkReachabilityFlags flags) {
        SimulatedNetwork::setFlags(flags);
        RunLoop::runUntilIdle();
    }

    DIZLogCapture logs;
    // Drives the retry and resume timers, which fire only when a test advances it.
    ScopedManualClock clock;
    // Each test starts on a reachable network, so SetUp's first report leaves the client unpaused.
    SimulatedNetwork::Scoped network{NetworkReachabilityFlag::Reachable};
    LocalHttpServer server;
    std::shared_ptr<DIZHttpClient> client;
};

// Window bits of 15 + 16 make zlib accept only a gzip wrapper. A stream that is not gzip, or does
// not end within the 64 KiB buffer, yields empty data, so the comparison fails instead of reading
// garbage.
Data inflate(const Data& gzip) {
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    Data out(64 * 1024);
    stream.next_in = const_cast<Bytef*>(gzip.data());
    stream.avail_in = static_cast<uInt>(gzip.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    out.resize(status == Z_STREAM_END ? stream.total_out : 0);
    inflateEnd(&stream);
    return out;
}

// Worked case: 1399 bytes go out plain and 1400 bytes carry Content-Encoding. A run of one letter
// shrinks so much that its Content-Length falls below the original size. The delegate sees the
// call's headers after compression.
TEST_F(DIZHttpClientTest, BodiesFrom1400BytesGoOutGzipped) {
    auto delegate = std::make_shared<RecordingDelegate>();
    client->setDelegate(delegate);
    for (size_t size : {1399u, 1400u}) {
        const std::string text(size, 'x');
        Handler handler;
        send("/logs", handler, dataFromString(text));
        ASSERT_FALSE(handler.wait().error);

        LocalHttpServer::Request request = server.last();
        const bool gzipped = size >= 1400;
        EXPECT_EQ(request.body, text) << size;  // the server inflates what was sent
        EXPECT_EQ(request.headers.count("Content-Encoding"), gzipped ? 1u : 0u) << size;
        EXPECT_EQ(std::stoul(request.headers.find("Content-Length")->second) < size, gzipped) << size;
        EXPECT_EQ(request.headers.find("Content-Type")->second, "application/json");
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->lastHeaders.count("Content-Encoding"), gzipped ? 1u : 0u);
    }
    EXPECT_EQ(delegate->urls.size(), 2u);
}

TEST_F(DIZHttpClientTest, CallKeepsGivenContentTypeAndCompressesToRealGzip) {
    const Data body(5000, 'a');
    // Compression is decided when the call is built: its headers and data already hold the gzip
    // form, and a given Content-Type is kept.
    DIZHttpCall call("http://127.0.0.1/", "POST", {{"Content-Type", "text/plain"}}, body,
                     DIZHttpClient::kDefaultRetryIntervals, true, nullptr);
    EXPECT_EQ(call.headers().at("Content-Type"), "text/plain");
    EXPECT_EQ(call.headers().at("Content-Encoding"), "gzip");
    EXPECT_EQ(inflate(*call.data()), body);

    DIZHttpCall plain("http://127.0.0.1/", "POST", {}, body, DIZHttpClient::kDefaultRetryIntervals, false,
                      nullptr);
    EXPECT_EQ(plain.data(), body);
    EXPECT_FALSE(plain.headers().contains("Content-Encoding"));
    // Small inputs need more room than the body itself once wrapped in gzip.
    EXPECT_EQ(inflate(*DIZCompression::compressData(Data{'a'})), Data{'a'});
    // An empty body yields no compressed data at all.
    EXPECT_FALSE(DIZCompression::compressData(Data{}));
}

TEST_F(DIZHttpClientTest, ServerRetryHintIsHonouredAndTheLastFailureIsHandedOverAndPauses) {
    // The hint "50" parses to 50 ms, which replaces the jittered delay; every attempt gets the
    // same 503.
    server.script("/logs", {{503, {{"x-dz-retry-after-ms", "50"}}, "answer 503"}});
    Handler handler;
    send("/logs", handler);
    auto call = onlyPendingCall();

    // For each of retries 1 to 3, the server still counts only the earlier attempts at 49 ms, and
    // the next one arrives at 50 ms, so there are four requests in all.
    for (int32_t retry = 1; retry <= 3; ++retry) {
        ASSERT_TRUE(waitingForRetry(call, retry));
        clock->advance(0.049);
        EXPECT_EQ(server.count("/logs"), static_cast<size_t>(retry));
        clock->advance(0.001);
        ASSERT_TRUE(server.waitForRequests("/logs", static_cast<size_t>(retry) + 1));
    }
    // After the fourth 503 the retries are used up. The client pauses and hands the last answer,
    // body included and without an error, to the handler.
    Outcome outcome = handler.wait();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->statusCode, 503);
    EXPECT_EQ(stringFromData(*outcome.body), "answer 503");
    EXPECT_TRUE(client->isPaused());
    EXPECT_TRUE(client->pendingCalls().empty());

    server.script("/logs", {{200, {}}});
    Handler later;
    send("/logs", later);
    // While paused, sendLocked queues the call as pending and returns before building a request.
    EXPECT_EQ(later.calls(), 0u);
    EXPECT_EQ(server.count("/logs"), 4u);  // held while paused
    // Only a network that comes back resumes the client, and that resume sends the held call.
    networkBecomes(0);
    networkBecomes(NetworkReachabilityFlag::Reachable);
    EXPECT_EQ(later.wait().response->statusCode, 200);
    EXPECT_FALSE(client->isPaused());
}

TEST_F(DIZHttpClientTest, UsedUpRetriesResumeTheClientOnceTheLastIntervalHasPassedAgain) {
    server.script("/logs", {{503, {}}, {503, {}}, {200, {}}});
    Handler handler;
    // One interval of 20 s allows one retry. Its jittered delay lies below 20 s, so advancing 20 s
    // sends it, and the second 503 uses the retries up.
    client->sendAsync(server.url("/logs"), "POST", {}, dataFromString("{}"), {20}, true, handler.handler());
    ASSERT_TRUE(waitingForRetry(onlyPendingCall(), 1));
    clock->advance(20);
    Outcome last = handler.wait();
    ASSERT_TRUE(last.response);
    EXPECT_EQ(last.response->statusCode, 503);
    EXPECT_TRUE(client->isPaused());

    Handler later;
    send("/logs", later);
    // The resume timer waits the last interval, 20 s, without jitter. At 19.9 s the client is
    // still paused with two requests served; at 20 s it resumes and sends the held call, which
    // gets the scripted 200.
    clock->advance(19.9);
    EXPECT_TRUE(client->isPaused());
    EXPECT_EQ(server.count("/logs"), 2u);
    clock->advance(0.1);
    Outcome outcome = later.wait();
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_FALSE(client->isPaused());
}

TEST_F(DIZHttpClientTest, LostConnectionAndTlsFailureWhileTheNetworkIsUpAreRetriedNotParked) {
    struct Case {
        const char* name;
        std::string scheme;
        size_t drops;
        bool answeredByTheRetry;
    };
    // The TLS case comes last: its call is still waiting for a retry when the loop ends.
    for (const Case& c : {Case{"closed without an answer", "http", 1, true},
                          Case{"TLS handshake with a plain server", "https", 0, false}}) {
        SCOPED_TRACE(c.name);
        // In the http case one connection is dropped; in the https case every attempt speaks TLS
        // to a plain server and fails.
        DroppingFront front(server.port(), c.drops);
        Handler handler;
        client->sendAsync(c.scheme + "://127.0.0.1:" + std::to_string(front.port()) + "/logs", "POST", {},
                          dataFromString("{}"), handler.handler());
        auto call = onlyPendingCall();
        // The error counts as offline or TLS, yet the network reads reachable, so the call is not
        // parked. It falls through with status 0, which is recoverable, and waits for a retry
        // without pausing the client.
        ASSERT_TRUE(waitingForRetry(call, 1));
        EXPECT_FALSE(client->isPaused());
        EXPECT_EQ(handler.calls(), 0u);

        // Ten seconds passes the first jittered delay, which lies between 5 and 10 s.
        clock->advance(10);
        ASSERT_TRUE(front.waitForConnections(2));
        if (c.answeredByTheRetry) {
            Outcome outcome = handler.wait();
            ASSERT_TRUE(outcome.response);
            EXPECT_EQ(outcome.response->statusCode, 200);
        } else {
            EXPECT_TRUE(waitingForRetry(call, 2));
        }
    }
    // The client logs these two messages only when it parks a call on a network that is down.
    EXPECT_FALSE(logs.contains("HTTP call failed with error: Internet connection is down."));
    EXPECT_FALSE(logs.contains("HTTP call failed with error: Could not establish secure connection."));
}

// The status came and the body did not (cut, or trickling past the request's deadline): the
// reporting client needs no body, so the batch counts as delivered and is not sent again.
TEST_F(DIZHttpClientTest, ASuccessStatusWhoseBodyDidNotComeIsDeliveredOnce) {
    // Long enough for a loaded machine (and a sanitized build) to bring the status line.
    ShortDeadline deadline(2);
    client = DIZHttpClient::make();
    RunLoop::runUntilIdle();
    // Each path's first answer sends its 200 status and then fails the body: the body is either
    // cut short or trickled out over 50 s, well past the 2 s deadline.
    LocalHttpServer::Answer cut{200, {}, std::string(100, 'a'), "text/plain"};
    cut.cutAfter = 10;
    LocalHttpServer::Answer trickling{200, {}, std::string(1000, 'a'), "text/plain"};
    trickling.trickle = 0.05;  // 50 s for the whole body
    for (const auto& [path, first] : {std::pair{"/cut", cut}, std::pair{"/trickle", trickling}}) {
        SCOPED_TRACE(path);
        server.script(path, {first, {200, {}}});
        Handler handler;
        send(path, handler);
        // Because the status is 2xx, the client drops the URL error and the body. The handler gets
        // the 200 without an error, and the call leaves the pending list.
        Outcome outcome = handler.wait();
        EXPECT_FALSE(outcome.error) << outcome.error->description;
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 200);
        EXPECT_TRUE(client->pendingCalls().empty());
        // The second scripted 200 would answer a retry. A count still at 1 shows that none was
        // sent, and the client stays enabled.
        clock->advance(60);  // a retry, had there been one, would go now
        EXPECT_EQ(server.count(path), 1u);
        EXPECT_TRUE(client->isEnabled());
    }
}

TEST_F(DIZHttpClientTest, WithoutAUsableHintTheDelayIsJitteredFromHalfTheInterval) {
    // No header, a negative number and text that is no number all yield no hint, so the jitter of
    // the default first interval applies.
    for (const char* hint : {"", "-50", "soon"}) {
        SCOPED_TRACE(hint);
        // Gives each case its own path and script: "/jitter", "/jitter--50" and "/jitter-soon".
        const std::string path = std::string("/jitter") + (*hint ? "-" : "") + hint;
        httplib::Headers headers;
        if (*hint) headers.emplace("x-dz-retry-after-ms", hint);
        server.script(path, {{500, headers}, {200, {}}});
        Handler handler;
        send(path, handler);
        auto call = onlyPendingCall();
        ASSERT_TRUE(waitingForRetry(call, 1));
        // The first default delay lies from 5 s up to 10 s. At 4.999 s nothing has gone; at 10 s
        // in all the retry has been sent, whatever the draw.
        clock->advance(4.999);
        EXPECT_EQ(server.count(path), 1u);
        clock->advance(5.001);
        EXPECT_EQ(handler.wait().response->statusCode, 200);
    }
}

TEST_F(DIZHttpClientTest, NonRecoverableStatusDisablesTheClientAndCancelsTheRest) {
    // Retrying cannot mend a 400, so after its handler runs the client disables itself with
    // deletion.
    server.script("/bad", {{400, {}}});
    Handler hanging, bad, late;
    send("/hang", hanging);
    // Waiting for the server makes sure the hanging call is in flight before the 400 arrives.
    ASSERT_TRUE(server.waitForRequests("/hang", 1));
    send("/bad", bad);

    Outcome answer = bad.wait();
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(answer.response->statusCode, 400);
    // Disabling cancels the session and hands every pending call the client's cancel error, code
    // 2.
    Outcome cancelled = hanging.wait();
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->domain, kDIZErrorDomain);
    EXPECT_EQ(cancelled.error->code, 2);
    EXPECT_EQ(cancelled.error->description, "The operation was canceled.");
    EXPECT_FALSE(client->isEnabled());

    send("/logs", late);
    // A disabled client answers at once with code 3, before any request is built.
    ASSERT_EQ(late.calls(), 1u);  // at once, on the caller's thread
    EXPECT_EQ(late.wait().error->code, 3);
    EXPECT_EQ(late.wait().error->description, "The service is disabled.");

    // The cancelled transfer still completes inside the session, and must reach no handler.
    EXPECT_TRUE(eventually([&] { return logs.contains("HTTP call was canceled; do not process further."); }));
    // When the session ends the cancelled transfer, the completion finds the call no longer
    // pending and returns, so the handler is not called a second time.
    EXPECT_EQ(hanging.calls(), 1u);
    EXPECT_EQ(server.count("/logs"), 0u);
}

TEST_F(DIZHttpClientTest, ReenablingGivesANewSessionThatSends) {
    // Disabling with deletion drops the session. Enabling builds a new one from the kept
    // configuration and resumes the paused client.
    client->setEnabled(false, true);
    EXPECT_FALSE(client->session());
    client->setEnabled(true, false);
    Handler handler;
    send("/logs", handler);
    EXPECT_EQ(handler.wait().response->statusCode, 200);
}

TEST_F(DIZHttpClientTest, ConnectionRefusedWhileOfflineWaitsForTheNetwork) {
    // A port with no listener now, and a server on it later.
    ClosedLocalPort closed;
    const int port = closed.port();

    // The flags change without running the loop, so no notification arrives and the client is
    // still unpaused when it sends.
    SimulatedNetwork::setFlags(0);  // gone, and the client has not heard of it yet
    Handler handler;
    client->sendAsync(closed.url("/logs"), "POST", {}, dataFromString("{}"), handler.handler());
    auto call = onlyPendingCall();
    // The refused connection counts as offline and the network reads down, so the call is parked:
    // its retry is reset, it stays pending, no handler runs and no timer starts.
    ASSERT_TRUE(eventually(
        [&] { return logs.contains("HTTP call failed with error: Internet connection is down."); }));
    EXPECT_FALSE(call->isInProgress());
    EXPECT_EQ(handler.calls(), 0u);
    EXPECT_EQ(client->pendingCalls().size(), 1u);

    // The same port now gets a listener, so the parked call can succeed once it is resent.
    closed.release();
    LocalHttpServer later(port);
    ASSERT_EQ(later.port(), port);
    // This notification pauses the client; the next one resumes it and resends every pending call
    // that is not in progress.
    networkBecomes(0);  // now the client hears of it
    EXPECT_TRUE(client->isPaused());
    networkBecomes(NetworkReachabilityFlag::Reachable);
    Outcome outcome = handler.wait();
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_EQ(later.count("/logs"), 1u);
    client.reset();  // closes its connection before the server stops
}

// The scenario clock moving on says nothing about how long the server takes: a request it is still
// answering stays the client's one call, and its answer is handled as usual.
TEST_F(DIZHttpClientTest, ClockMovingPastTheTimeOutLeavesARequestInFlight) {
    Handler handler;
    send("/hang", handler);
    ASSERT_TRUE(server.waitForRequests("/hang", 1));
    // An hour of scenario time fires no timer for this call, since only a handled answer starts
    // one.
    clock->advance(3600);
    EXPECT_EQ(handler.calls(), 0u);
    EXPECT_EQ(client->pendingCalls().size(), 1u);
    server.release();
    Outcome outcome = handler.wait();
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_TRUE(client->pendingCalls().empty());
    EXPECT_EQ(server.count("/hang"), 1u);
}

// What the client calls out to may call the client again, on its own thread or on another one
// that it waits for.
TEST_F(DIZHttpClientTest, HandlersAndTheDelegateMayCallTheClientAgain) {
    // Records whether another thread's query of the client finished while the delegate was being
    // called; it could not finish if the client still held its mutex.
    struct Delegate : DIZHttpClientDelegate {
        void willSendHTTPRequestToURL(const std::string&, const HTTPHeaders&) override {
            const bool answered = threads.run([this] { client->isPaused(); });
            std::lock_guard lock(mutex);
            answers.push_back(answered);
        }
        OtherThreads threads;
        std::shared_ptr<DIZHttpClient> client;
        std::mutex mutex;
        std::vector<bool> answers;
    };
    auto delegate = std::make_shared<Delegate>();
    delegate->client = client;
    client->setDelegate(delegate);

    OtherThreads threads;
    Handler second;
    std::atomic<bool> sentFromAnotherThread{false};
    // The handler runs after the client has released its lock, so it may send from another thread
    // and then pause the client. The second send goes out before the pause.
    client->sendAsync(server.url("/logs"), "POST", {}, dataFromString("{}"),
                      [&](std::optional<Data>, std::shared_ptr<const HTTPURLResponse>, std::optional<Error>) {
                          sentFromAnotherThread = threads.run([&] { send("/logs", second); });
                          client->pause();
                      });

    Outcome answer = second.wait();
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.response->statusCode, 200);
    EXPECT_TRUE(sentFromAnotherThread);
    EXPECT_TRUE(client->isPaused());
    std::lock_guard lock(delegate->mutex);
    // There is one entry per request sent: the first call and the one sent from the handler.
    EXPECT_EQ(delegate->answers, (std::vector<bool>{true, true}));
}

TEST(DIZHttpCallTest, RetryDelaysFallInTheirJitterWindows) {
    DIZHttpCall call("http://127.0.0.1/", "POST", {}, std::nullopt, DIZHttpClient::kDefaultRetryIntervals,
                     true, nullptr);
    // Each window runs in milliseconds from half an interval up to, not including, the whole one.
    // Fifty draws per retry index check that the jitter stays inside.
    const uint32_t windows[][2] = {{5000, 10000}, {150000, 300000}, {600000, 1200000}};
    for (int32_t index = 0; index < 3; ++index) {
        for (int draw = 0; draw < 50; ++draw) {
            const uint32_t delay = call.delayForRetryCount(index);
            EXPECT_GE(delay, windows[index][0]);
            EXPECT_LT(delay, windows[index][1]);
        }
    }
    // A new call has used no retries.
    EXPECT_FALSE(call.hasReachedMaxRetries());
    EXPECT_FALSE(call.headers().contains("Content-Type"));  // no body, no content type
}

TEST(DIZHttpUtilTest, ClassifiesStatusesAndErrors) {
    // Status 0, which the client uses when no response came, counts as recoverable, like 408, 429
    // and 5xx; other 4xx statuses do not.
    for (long status : {0L, 408L, 429L, 500L, 503L, 599L})
        EXPECT_TRUE(DIZHttpUtil::isRecoverableError(status)) << status;
    for (long status : {200L, 204L, 400L, 401L, 403L, 404L, 499L})
        EXPECT_FALSE(DIZHttpUtil::isRecoverableError(status)) << status;
    EXPECT_TRUE(DIZHttpUtil::isSuccessStatusCode(200));
    EXPECT_TRUE(DIZHttpUtil::isSuccessStatusCode(299));
    EXPECT_FALSE(DIZHttpUtil::isSuccessStatusCode(300));

    EXPECT_TRUE(DIZHttpUtil::isNoInternetConnectionError(Error(kURLErrorDomain, -1009)));
    EXPECT_TRUE(DIZHttpUtil::isNoInternetConnectionError(Error(kURLErrorDomain, -1005)));
    EXPECT_FALSE(DIZHttpUtil::isNoInternetConnectionError(Error("other", -1009)));
    // The TLS range is checked at both ends: -1200 and -2000 are in it, and -1199 and -2001 are
    // not.
    EXPECT_TRUE(DIZHttpUtil::isSSLConnectionError(Error(kURLErrorDomain, -1200)));
    EXPECT_TRUE(DIZHttpUtil::isSSLConnectionError(Error(kURLErrorDomain, -2000)));
    EXPECT_FALSE(DIZHttpUtil::isSSLConnectionError(Error(kURLErrorDomain, -1199)));
    EXPECT_FALSE(DIZHttpUtil::isSSLConnectionError(Error(kURLErrorDomain, -2001)));
}

TEST(DIZHttpUtilTest, HidesAllButTheLastEightCharacters) {
    const std::string secret = "0123abcd-4567-89ef-0123-456789abcdef";
    ASSERT_EQ(secret.size(), 36u);
    // All but the last eight characters become stars, so 36 characters give 28 stars. Exactly
    // eight characters are all hidden, and nine leave one star.
    EXPECT_EQ(DIZHttpUtil::hideSecret(secret), std::string(28, '*') + "89abcdef");
    EXPECT_EQ(DIZHttpUtil::hideSecret("12345678"), "********");
    EXPECT_EQ(DIZHttpUtil::hideSecret("123456789"), "*23456789");
    EXPECT_EQ(DIZHttpUtil::hideSecret(""), "");
    // Masking counts characters, not bytes, so a two-byte character becomes a single star.
    EXPECT_EQ(DIZHttpUtil::hideSecret("\xC3\xA9"
                                      "12345678"),
              "*12345678");  // one character, two bytes
    // Every occurrence of the secret is masked; an empty secret leaves the text unchanged.
    EXPECT_EQ(DIZHttpUtil::hideSecretInString("a=" + secret + ";b=" + secret, secret),
              "a=" + DIZHttpUtil::hideSecret(secret) + ";b=" + DIZHttpUtil::hideSecret(secret));
    EXPECT_EQ(DIZHttpUtil::hideSecretInString("text", ""), "text");
}

TEST(DIZReachabilityTest, StatusFollowsTheFlags) {
    using namespace NetworkReachabilityFlag;
    struct Case {
        NetworkReachabilityFlags flags;
        DIZNetworkStatus status;
    };
    // ConnectionRequired alone makes the network unreachable, unless the connection comes on
    // traffic or on demand without intervention.
    const Case cases[] = {
        {0, NotReachable},
        {Reachable, ReachableViaNetwork},
        {Reachable | ConnectionRequired, NotReachable},
        {Reachable | ConnectionRequired | ConnectionOnTraffic, ReachableViaNetwork},
        {Reachable | ConnectionRequired | ConnectionOnDemand, ReachableViaNetwork},
        {Reachable | ConnectionRequired | ConnectionOnDemand | InterventionRequired, NotReachable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DIZ_Reachability::networkStatusForFlags(c.flags), c.status) << c.flags;
}

TEST(DIZReachabilityTest, NotifierPostsOnceAtStartAndOnEveryChange) {
    SimulatedNetwork::Scoped network(NetworkReachabilityFlag::Reachable);
    auto reachability = DIZ_Reachability::reachabilityForInternetConnection();
    std::vector<DIZNetworkStatus> seen;
    // Passing the reachability object limits the observer to that object's notifications.
    auto token = NotificationCenter::defaultCenter().addObserver(
        kDZNetworkReachabilityChangedNotification,
        [&](const Notification& n) {
            seen.push_back(static_cast<const DIZ_Reachability*>(n.object)->currentReachabilityStatus());
        },
        reachability.get());
    // Starting the notifier posts once with the current status. After stopNotifier, the change
    // back to reachable posts nothing, so two statuses are seen.
    reachability->startNotifier();
    RunLoop::runUntilIdle();
    SimulatedNetwork::setFlags(0);
    RunLoop::runUntilIdle();
    reachability->stopNotifier();
    RunLoop::runUntilIdle();
    SimulatedNetwork::setFlags(NetworkReachabilityFlag::Reachable);
    RunLoop::runUntilIdle();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(seen, (std::vector<DIZNetworkStatus>{ReachableViaNetwork, NotReachable}));
}

}  // namespace
