/*
 * Shared setup for the task-manager tests. The test base owns the local service and a suite-backed
 * config store. Tests make a task manager on a fresh serial queue and read its alarm and store
 * through onWorker, which runs probes synchronously on the worker queue, so each read falls
 * between the manager's own steps. decode and responseBytes turn request bodies and replies into
 * values a test can compare. Observer counts snapshot callbacks and errors under a mutex, because
 * the client calls it on other threads while the test reads it.
 */
#pragma once
// A task manager on a real store file, a real suite and a real network layer, with the manual
// clock; a local HTTP server on 127.0.0.1 stands for the measurement service.
#include <zlib.h>

#include <mutex>

#include "measurement/audiences/experiments/ZDMEExperimentRequestBuilder.h"
#include "measurement/audiences/experiments/tests/ExperimentFixture.h"
#include "measurement/foundation/ZDMAlarm.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"
#include "platform/zed/ZEDUdovade.h"
#include "testing/EnvironmentOverride.h"
#include "testing/Eventually.h"

// Writes a gzip stream, because 16 + MAX_WBITS asks zlib for a gzip header and trailer instead of
// the zlib wrapper. The output buffer is deflateBound plus 32 spare bytes, so a single Z_FINISH
// call is expected to end the stream, and the buffer is then cut down to total_out.
inline Data gzipped(const Data& bytes) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    Data out(deflateBound(&stream, bytes.size()) + 32);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The measurement service: records every request and answers with the reply set last.
// The measurement service of the process while it lives: every request the library makes goes to it.
class LocalService {
  public:
    // server_ is declared before environment_, so the server already has its URL when the variable
    // is set. The default 204 covers any request that comes before a test scripts its own reply.
    LocalService() {
        environment_.set("QUORVANE_MEASUREMENT_URL", server_.url().c_str());
        answer(204);
    }
    void stop() { server_.stop(); }
    std::string url() const { return server_.url(); }
    // The reply is bound to kPath only, so a request to any other path gets no scripted answer.
    void answer(int status, Data reply = {}) {
        server_.script(kPath,
                       {{status, {}, std::string(reply.begin(), reply.end()), "application/octet-stream"}});
    }
    // "<method> <path>" of each request.
    std::vector<std::string> requests() {
        std::vector<std::string> requests;
        for (const auto& request : server_.received())
            requests.push_back(request.method + " " + request.path);
        return requests;
    }
    std::vector<Data> bodies() {
        std::vector<Data> bodies;
        for (const auto& request : server_.received())
            bodies.emplace_back(request.body.begin(), request.body.end());
        return bodies;
    }

  private:
    static constexpr const char* kPath = "/sdk-exp";
    LocalHttpServer server_;
    EnvironmentOverride environment_;
};

// With no queue, queue() returns nullopt and toldOnItsQueue stays false. fetch_ defaults to
// nullopt, which the client treats as the delegate not answering.
class Observer : public ZDMEExperimentObserverDelegate {
  public:
    explicit Observer(std::shared_ptr<DispatchQueue> queue = nullptr,
                      std::optional<bool> fetch = std::nullopt)
        : queue_(std::move(queue)), fetch_(fetch) {}
    bool takesNewSnapshots() const override { return true; }
    void clientDidReceiveNewSnapshot(const std::shared_ptr<ZDMEClient>&) override {
        std::lock_guard lock(mutex_);
        ++snapshots_;
        // Holds only the result of the latest callback, so an earlier callback on the wrong thread
        // is not kept.
        onItsQueue_ = queue_ && queue_->isCurrent();
    }
    bool takesFetchErrors() const override { return true; }
    void clientDidReceiveFetchError(const std::shared_ptr<ZDMEClient>&, const Error& error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
    }
    std::optional<bool> shouldFetchExperimentsForClient(const std::shared_ptr<ZDMEClient>&) override {
        std::lock_guard lock(mutex_);
        return fetch_;
    }
    void setFetch(std::optional<bool> fetch) {
        std::lock_guard lock(mutex_);
        fetch_ = fetch;
    }
    std::optional<std::shared_ptr<DispatchQueue>> queue() const override {
        if (!queue_) return std::nullopt;
        return queue_;
    }

    int snapshots() const {
        std::lock_guard lock(mutex_);
        return snapshots_;
    }
    bool toldOnItsQueue() const {
        std::lock_guard lock(mutex_);
        return onItsQueue_;
    }
    std::vector<Error> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

  private:
    std::shared_ptr<DispatchQueue> queue_;
    std::optional<bool> fetch_;
    mutable std::mutex mutex_;
    int snapshots_ = 0;
    bool onItsQueue_ = false;
    std::vector<Error> errors_;
};

// The request as the service reads it.
struct SentRequest {
    // The string fields are optional because the getters return nullopt for an absent field.
    // hasLanguage tells an absent language apart from a present empty one. appStore and version
    // keep their defaults when decoding adds nothing.
    std::optional<std::string> platform, language, bundleID;
    bool hasLanguage = false, appStore = true;
    int64_t version = 0;
    std::vector<std::string> diversions;
};

// Reads message 0 of the request as the app property, then the string at field 1 of each client
// property in array 1. A missing array gives no diversions, and a missing name becomes "".
inline SentRequest decode(const Data& body) {
    SentRequest sent;
    auto request = ZDMPBExperimentRequest::initWithBuffer(body);
    EXPECT_TRUE(request);
    auto app = ZDMPBGetMessage<ZDMPBAppProperty>(request.get(), 0);
    EXPECT_TRUE(app);
    sent.platform = ZDMPBGetString(app.get(), 0);
    sent.hasLanguage = ZDMPBHasField(app.get(), 3);
    sent.language = ZDMPBGetString(app.get(), 3);
    sent.bundleID = ZDMPBGetString(app.get(), 4);
    sent.appStore = ZDMPBGetBool(app.get(), 5);
    sent.version = ZDMPBGetInt64(app.get(), 6);
    for (const auto& entry :
         ZDMPBGetArray(request.get(), 1, &ZDMPBClientProperty::messageClass()).value_or(Value::Array{}))
        sent.diversions.push_back(
            ZDMPBGetString(std::dynamic_pointer_cast<const ZDMPBClientProperty>(entry.asObject()).get(), 1)
                .value_or(""));
    return sent;
}

// The service's reply: the snapshots, else answers per SDK (name, status, snapshot or none).
inline Data responseBytes(
    const std::vector<std::shared_ptr<ZDMESnapshot>>& snapshots,
    const std::vector<std::tuple<std::string, uint32_t, std::shared_ptr<ZDMESnapshot>>>& sdkResponses = {}) {
    // An empty message gets the snapshot list at field 0 and the per-SDK answers at field 1. Field
    // 1 is set even when there are no answers, and an answer's snapshot is set only when it is not
    // null.
    auto response = ZDMPBExperimentResponse::initWithBuffer(nullptr);
    Value::Array list;
    for (const auto& snapshot : snapshots) list.emplace_back(Value::ObjectPtr(snapshot->proto()));
    ZDMPBSetArray(response.get(), 0, list);
    Value::Array answers;
    for (const auto& [name, status, snapshot] : sdkResponses) {
        auto answer = ZDMPBSdkResponse::initWithBuffer(nullptr);
        ZDMPBSetString(answer.get(), 0, name);
        ZDMPBSetInt32(answer.get(), 1, static_cast<int32_t>(status));
        if (snapshot) ZDMPBSetMessage(answer.get(), 2, snapshot->proto().get());
        answers.emplace_back(Value::ObjectPtr(answer));
    }
    ZDMPBSetArray(response.get(), 1, answers);
    return *response->protoBuffer();
}

// A task manager on its own worker queue and the store file in the home, posting to the service
// that the environment names.
inline std::shared_ptr<ZDMETaskManager> makeLocalTaskManager(std::shared_ptr<ZDMConfigStore> storage,
                                                             double now) {
    // The alarm is built on the same serial queue, so alarm firings run in order with the other
    // worker steps. The reachability host is the loopback address the local server listens on.
    auto queue = DispatchQueue::serial(ZDMETaskManager::kWorkerQueueLabel);
    auto taskManager =
        ZDMETaskManager::initWithQueue(queue, ZDMAlarm::make(queue, ZDMETaskManager::kAlarmName),
                                       ZEDUdovade::initWithReachabilityHost("127.0.0.1"), std::move(storage),
                                       ZDMMeasurementSupportFilePath(ZDMEDatabase::kFileName), now);
    return taskManager;
}

class TaskManagerTest : public ExperimentTest {
  protected:
    // The creation time comes from the manual clock, so fetch times that the manager derives from
    // it can be checked against clock_ values.
    std::shared_ptr<ZDMETaskManager> makeTaskManager() {
        return makeLocalTaskManager(storage_, clock_->now());
    }
    // Runs on the worker queue and waits, as the task manager's own steps run.
    template <class F>
    auto onWorker(const std::shared_ptr<ZDMETaskManager>& taskManager, F&& f) {
        using R = decltype(f());
        // A void probe needs no slot. Otherwise the result starts default-constructed and the
        // block assigns it by reference, which is valid because the sync dispatch returns only
        // after the block has run. If the block throws, the queue logs it and the default value is
        // returned.
        if constexpr (std::is_void_v<R>) {
            taskManager->dispatchSyncOnWorkerQueue(f);
        } else {
            R result{};
            taskManager->dispatchSyncOnWorkerQueue([&] { result = f(); });
            return result;
        }
    }
    // The due time of the pending fetch, 0 for none.
    double scheduledAt(const std::shared_ptr<ZDMETaskManager>& taskManager) {
        // The alarm is read on the worker queue so the read is ordered with scheduling done there.
        // With nothing scheduled it returns 0.0.
        return onWorker(taskManager, [&] {
            const auto& at = taskManager->alarm()->scheduledTimestamp();
            return at ? at->timeIntervalSince1970() : 0.0;
        });
    }
    double stored(const char* key) { return storage_->doubleForKey(key); }

    // Constructed with the fixture, before any test body runs, so every task manager a test makes
    // posts to this server.
    LocalService service_;
    std::shared_ptr<ZDMUserDefaults> storage_ =
        std::make_shared<ZDMUserDefaults>(ZDMETaskManager::kSuiteName);
};
