/*
 * Creates a Mach port whose exception messages are received by a detached server thread and handed
 * to a callback, whose return code goes back to the sender as the reply. Set-up builds a mutex and
 * condition, a receive buffer, the server port and a notify port joined in one port set, then
 * starts the thread and waits until the thread reports its own id. The thread loops on the port
 * set: it grows the buffer when a message is too large, skips no-senders notices, and ends on the
 * stop message. The destructor raises server_should_stop, sends that message, waits for
 * server_stopped, and then frees everything with the same routine that undoes a partial set-up.
 * Two atomics let tests make thread creation fail, or hold the new thread before its first waiting
 * receive.
 */
#include "crash_reporter/DZCrashMachExceptionServer.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crash_reporter/async/dzcrash_error.h"
#include "crash_reporter/testing/DZCrashMachExceptionServerTesting.h"
#include "platform/dispatch/AlternateSignalStack.h"
#include "platform/foundation/FatalError.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mach/mach_port.h"
#include "platform/mach/vm_map.h"

// The one record that the public object and the server thread share. initWithCallBack
// value-initializes it, so every port starts as MACH_PORT_NULL, buffer starts at 0 and both
// made-flags start false; releaseMade relies on this to tell what exists.
struct dzcrash_exception_server_context {
    // Stays MACH_PORT_NULL until the thread stores its kernel thread id under lock; startThread
    // waits on server_cond for that change.
    thread_t server_thread;
    mach_port_t server_port;
    // Receives the no-senders notice for server_port and the stop message; it also holds a send
    // right of its own, which the destructor sends through.
    mach_port_t notify_port;
    // Holds both receive rights, so a single receive in serve waits on either port.
    mach_port_t port_set;
    DZCrashMachExceptionServerCallback callback;
    void* callback_context;
    pthread_mutex_t lock;
    pthread_cond_t server_cond;
    // Where requests are received; grown by the server's thread for a larger one.
    vm_address_t buffer;
    vm_size_t buffer_size;
    // Raised by the destructor before it sends the stop message, so the thread already sees it set
    // when that message arrives.
    std::atomic<bool> server_should_stop;
    // Set by the thread under lock just before it returns; the destructor waits on server_cond for
    // it.
    bool server_stopped;
    // What the set-up made, so that a failure part-way releases exactly that.
    bool lock_made;
    bool cond_made;
};

namespace {

constexpr mach_msg_id_t kStopMessageId = static_cast<mach_msg_id_t>(0xDEADBEEF);
// The smallest message that handleRequest passes to the callback, and the size the first buffer is
// rounded up from.
constexpr mach_msg_size_t kRequestSize = sizeof(mach_exception_raise_request_t);

// Test switch: while true, startThread reports EAGAIN in place of creating the thread.
std::atomic<bool> threadCreationFailing{false};
// A futex word: 1 while a started server's thread is to pause before it first waits for a request.
std::atomic<uint32_t> pausingOnceStarted{0};

// The futex sleeps only while the word still holds 1, so a clear between the load and the wait
// returns at once and the loop then reads 0.
void pauseIfAsked() {
    while (pausingOnceStarted.load() != 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pausingOnceStarted), FUTEX_WAIT_PRIVATE, 1, nullptr,
                nullptr, 0);
    }
}

// Rounds up to whole pages: with 4096-byte pages, 100 becomes 4096, 4096 stays 4096 and 4097
// becomes 8192; 0 stays 0.
vm_size_t roundToPages(vm_size_t size) {
    const auto page = static_cast<vm_size_t>(getpagesize());
    return (size + page - 1) / page * page;
}

// Releases what the set-up made, without a server thread to wait for.
void releaseMade(dzcrash_exception_server_context* context) {
    const task_t self = mach_task_self();
    // Dropping the receive right destroys the port and any messages still queued on it.
    if (MACH_PORT_VALID(context->server_port))
        mach_port_mod_refs(self, context->server_port, MACH_PORT_RIGHT_RECEIVE, -1);
    if (MACH_PORT_VALID(context->notify_port)) {
        mach_port_mod_refs(self, context->notify_port, MACH_PORT_RIGHT_RECEIVE, -1);
        // The send right added at set-up, now a dead name.
        mach_port_deallocate(self, context->notify_port);
    }
    if (MACH_PORT_VALID(context->port_set))
        mach_port_mod_refs(self, context->port_set, MACH_PORT_RIGHT_PORT_SET, -1);
    // buffer_size is set before the allocation is tried, so the test is on the address, which
    // stays 0 until vm_allocate succeeds.
    if (context->buffer) vm_deallocate(self, context->buffer, context->buffer_size);
    if (context->cond_made) pthread_cond_destroy(&context->server_cond);
    if (context->lock_made) pthread_mutex_destroy(&context->lock);
    // context came from new in initWithCallBack; nothing may touch it after this.
    delete context;
}

// Sends the reply that the exception's sender waits for. The reply id is the request id plus 100,
// as MIG replies use, and the only right carried is the reply port's, with the disposition read
// from the request's header bits. The send's result is not checked.
void answer(const mach_msg_header_t* request, kern_return_t result) {
    mig_reply_error_t reply{};
    reply.Head.msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(request->msgh_bits), 0);
    reply.Head.msgh_remote_port = request->msgh_remote_port;
    reply.Head.msgh_size = sizeof reply;
    reply.Head.msgh_id = request->msgh_id + 100;
    reply.NDR = NDR_record;
    reply.RetCode = result;
    mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE,
             MACH_PORT_NULL);
}

// A message shorter than a full request never reaches the callback, and its sender gets
// KERN_FAILURE. Copying into a local gives aligned access to the fields.
kern_return_t handleRequest(dzcrash_exception_server_context* context, const mach_msg_header_t* message) {
    if (message->msgh_size < kRequestSize) return KERN_FAILURE;
    mach_exception_raise_request_t request;
    memcpy(&request, message, sizeof request);
    // The codes sit unaligned in the message; the callback gets them in an array of their own.
    mach_exception_data_type_t codes[2] = {request.code[0], request.code[1]};
    // At most two codes are passed: a codeCnt of 5 gives 2, and a codeCnt of 1 gives 1, with
    // codes[1] still filled from the request but outside the count.
    const mach_msg_type_number_t count = request.codeCnt < 2 ? request.codeCnt : 2;
    return context->callback(request.task.name, request.thread.name, request.exception, codes, count,
                             context->callback_context);
}

void* serve(void* argument) {
    AlternateSignalStack::installForThisThread();
    auto* context = static_cast<dzcrash_exception_server_context*>(argument);
    // The first receive does not wait, and comes before the thread is announced, so before any
    // exception port names the server: from then on the port set knows this thread for the one that
    // receives on it, and a fault of the thread goes to the signal handlers, not to a port that only
    // this thread would ever read.
    for (bool announced = false;; announced = true) {
        // Re-read on every pass, because a MACH_RCV_TOO_LARGE pass replaces the buffer.
        auto* message = reinterpret_cast<mach_msg_header_t*>(context->buffer);
        // MACH_RCV_LARGE leaves an oversized message queued and puts its size in the header, so
        // the next pass can take it whole. On the first pass, MACH_RCV_TIMEOUT with a zero timeout
        // makes the receive return at once when nothing is queued.
        const mach_msg_return_t received =
            mach_msg(message, MACH_RCV_MSG | MACH_RCV_LARGE | (announced ? 0 : MACH_RCV_TIMEOUT), 0,
                     static_cast<mach_msg_size_t>(context->buffer_size), context->port_set,
                     MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
        if (!announced) {
            pthread_mutex_lock(&context->lock);
            // startThread stays blocked until this store, and the broadcast wakes it.
            context->server_thread = static_cast<thread_t>(syscall(SYS_gettid));
            pthread_cond_broadcast(&context->server_cond);
            pthread_mutex_unlock(&context->lock);
            pauseIfAsked();
        }
        // Example with 4096-byte pages: a 5000-byte message gets an 8192-byte buffer. The old
        // buffer goes first, and buffer is set to 0 so that a failed allocation leaves releaseMade
        // nothing to free.
        if (received == MACH_RCV_TOO_LARGE) {
            const vm_size_t wanted = roundToPages(message->msgh_size);
            vm_deallocate(mach_task_self(), context->buffer, context->buffer_size);
            context->buffer = 0;
            context->buffer_size = wanted;
            const kern_return_t allocated =
                vm_allocate(mach_task_self(), &context->buffer, wanted, VM_FLAGS_ANYWHERE);
            if (allocated != KERN_SUCCESS) {
                fprintf(stderr, "Unexpected error in vm_allocate(): 0x%x\n", allocated);
                return nullptr;
            }
            continue;
        }
        // Covers the first pass's empty poll and any other receive error; the loop simply receives
        // again.
        if (received != MACH_MSG_SUCCESS) continue;
        // Only messages that arrive on the notify port can be the no-senders notice or the stop;
        // every other message goes to the callback and is answered.
        if (message->msgh_local_port == context->notify_port) {
            if (message->msgh_id == MACH_NOTIFY_NO_SENDERS) continue;
            if (message->msgh_id == kStopMessageId && context->server_should_stop.load()) {
                pthread_mutex_lock(&context->lock);
                context->server_stopped = true;
                pthread_cond_broadcast(&context->server_cond);
                pthread_mutex_unlock(&context->lock);
                return nullptr;
            }
        }
        // Each exception request is answered, either with the callback's result or with
        // KERN_FAILURE for a message that is too short.
        answer(message, handleRequest(context, message));
    }
}

// Each step of the set-up: its result, and the error to give when it failed.
bool machStep(kern_return_t result, const char* description, Error* error) {
    if (result == KERN_SUCCESS) return true;
    dzcrash_make_mach_error(error, result, description);
    return false;
}

bool posixStep(int result, const char* description, Error* error) {
    if (result == 0) return true;
    dzcrash_make_posix_error(error, result, description);
    return false;
}

// Creates the server thread and blocks until it has announced itself. On success server_thread is
// set; on failure the error names the pthread step that failed.
bool startThread(dzcrash_exception_server_context* context, Error* error) {
    pthread_attr_t attributes;
    if (!posixStep(pthread_attr_init(&attributes), "Failed to initialize pthread_attr", error)) return false;
    // Detached: nobody joins the thread, and the destructor syncs with it through server_stopped
    // instead.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int created =
        threadCreationFailing.load() ? EAGAIN : pthread_create(&thread, &attributes, serve, context);
    // The attributes are needed only for creation, so they are destroyed whether or not creation
    // worked.
    pthread_attr_destroy(&attributes);
    if (!posixStep(created, "Failed to create exception server thread", error)) return false;
    // The thread's port is its id, which only the thread itself can tell.
    pthread_mutex_lock(&context->lock);
    while (context->server_thread == MACH_PORT_NULL) pthread_cond_wait(&context->server_cond, &context->lock);
    pthread_mutex_unlock(&context->lock);
    return true;
}

// The steps run in dependency order, and the && chain stops at the first failure. Each item made
// is recorded in the context (a port name, the buffer address, lock_made or cond_made), so
// releaseMade undoes exactly those.
bool setUp(dzcrash_exception_server_context* context, Error* error) {
    const task_t self = mach_task_self();
    if (!posixStep(pthread_mutex_init(&context->lock, nullptr), "Mutex initialization failed", error))
        return false;
    context->lock_made = true;
    if (!posixStep(pthread_cond_init(&context->server_cond, nullptr), "Condition initialization failed",
                   error))
        return false;
    context->cond_made = true;
    context->buffer_size = roundToPages(kRequestSize);
    // notify_port gets a send right so the destructor can send to it. The no-senders notice for
    // server_port is delivered to notify_port through a send-once right. Both ports then join the
    // port set, and the thread starts last, once everything it reads exists.
    return machStep(vm_allocate(self, &context->buffer, context->buffer_size, VM_FLAGS_ANYWHERE),
                    "Failed to allocate exception server's buffer", error) &&
           machStep(mach_port_allocate(self, MACH_PORT_RIGHT_RECEIVE, &context->server_port),
                    "Failed to allocate exception server's port", error) &&
           machStep(mach_port_allocate(self, MACH_PORT_RIGHT_RECEIVE, &context->notify_port),
                    "Failed to allocate exception server's port", error) &&
           machStep(mach_port_insert_right(self, context->notify_port, context->notify_port,
                                           MACH_MSG_TYPE_MAKE_SEND),
                    "Failed to add send right to exception server's port", error) &&
           machStep(
               mach_port_request_notification(self, context->server_port, MACH_NOTIFY_NO_SENDERS, 0,
                                              context->notify_port, MACH_MSG_TYPE_MAKE_SEND_ONCE, nullptr),
               "Failed to request MACH_NOTIFY_NO_SENDERS on the exception server's port", error) &&
           machStep(mach_port_allocate(self, MACH_PORT_RIGHT_PORT_SET, &context->port_set),
                    "Failed to allocate exception server's port set", error) &&
           machStep(mach_port_move_member(self, context->server_port, context->port_set),
                    "Failed to add exception server port to port set", error) &&
           machStep(mach_port_move_member(self, context->notify_port, context->port_set),
                    "Failed to add exception server notify port to port set", error) &&
           startThread(context, error);
}

}  // namespace

// Read by startThread at each creation; set it before initWithCallBack to take the failure path.
void DZCrashMachExceptionServerTesting::setThreadCreationFailing(bool failing) {
    threadCreationFailing.store(failing);
}

// Storing 0 and then waking every waiter releases any server thread paused in pauseIfAsked.
// Storing 1 affects only threads that announce themselves afterward.
void DZCrashMachExceptionServerTesting::setPausingOnceStarted(bool pausing) {
    pausingOnceStarted.store(pausing ? 1 : 0);
    if (!pausing) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pausingOnceStarted), FUTEX_WAKE_PRIVATE, INT32_MAX,
                nullptr, nullptr, 0);
    }
}

// Returns nullptr with error filled when any set-up step fails, after releasing whatever those
// steps made. On success the server thread is already running and has announced itself.
std::shared_ptr<DZCrashMachExceptionServer> DZCrashMachExceptionServer::initWithCallBack(
    DZCrashMachExceptionServerCallback callback, void* context, Error* error) {
    auto* record = new dzcrash_exception_server_context{};
    record->callback = callback;
    record->callback_context = context;
    if (!setUp(record, error)) {
        releaseMade(record);
        return nullptr;
    }
    // The returned object owns record; its destructor stops the thread and frees the record.
    return std::shared_ptr<DZCrashMachExceptionServer>(new DZCrashMachExceptionServer(record));
}

// Stop order is: raise the flag, send the stop message, wait for server_stopped, then release.
// Releasing first would free the buffer and ports while the thread still uses them.
DZCrashMachExceptionServer::~DZCrashMachExceptionServer() {
    bool expected = false;
    // The exchange only turns false into true, so the flag ends up set either way.
    context_->server_should_stop.compare_exchange_strong(expected, true);
    mach_msg_header_t stop{};
    // COPY_SEND uses the send right inserted at set-up without consuming it, and the message names
    // no reply port.
    stop.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    stop.msgh_remote_port = context_->notify_port;
    stop.msgh_size = sizeof stop;
    stop.msgh_id = kStopMessageId;
    const mach_msg_return_t sent =
        mach_msg(&stop, MACH_SEND_MSG, sizeof stop, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    if (sent != MACH_MSG_SUCCESS) {
        systemLog(SystemLogLevel::Info,
                  "[DZCrashReporter] Unexpected error sending termination message to background thread: " +
                      std::to_string(sent));
        return;
    }
    pthread_mutex_lock(&context_->lock);
    while (!context_->server_stopped) pthread_cond_wait(&context_->server_cond, &context_->lock);
    pthread_mutex_unlock(&context_->lock);
    releaseMade(context_);
}

// With EXCEPTION_DEFAULT and MACH_EXCEPTION_CODES, exceptions arrive as requests with 64-bit
// codes, which is the layout handleRequest decodes.
std::shared_ptr<DZCrashMachExceptionPort> DZCrashMachExceptionServer::exceptionPortWithMask(
    exception_mask_t mask, Error* error) {
    const mach_port_t port = copySendRightForServer(error);
    if (port == MACH_PORT_NULL) return nullptr;
    auto exceptionPort = DZCrashMachExceptionPort::initWithServerPort(
        port, mask, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, x86_THREAD_STATE);
    // The port object holds a reference of its own.
    mach_port_deallocate(mach_task_self(), port);
    return exceptionPort;
}

// MAKE_SEND adds one send-right reference to server_port, and the caller owns it and must
// deallocate it, as exceptionPortWithMask does. On failure this returns MACH_PORT_NULL with error
// set.
mach_port_t DZCrashMachExceptionServer::copySendRightForServer(Error* error) {
    pthread_mutex_lock(&context_->lock);
    const kern_return_t result = mach_port_insert_right(mach_task_self(), context_->server_port,
                                                        context_->server_port, MACH_MSG_TYPE_MAKE_SEND);
    const mach_port_t port = context_->server_port;
    pthread_mutex_unlock(&context_->lock);
    if (result != KERN_SUCCESS) {
        dzcrash_make_mach_error(error, result, "Failed to insert Mach send right");
        return MACH_PORT_NULL;
    }
    return port;
}

// server_thread is written by the server thread under this same lock, and it is already set by the
// time construction returns.
thread_t DZCrashMachExceptionServer::serverThread() const {
    if (!context_) fatalError("No handler registered!");
    pthread_mutex_lock(&context_->lock);
    const thread_t thread = context_->server_thread;
    pthread_mutex_unlock(&context_->lock);
    return thread;
}
