// diz_crashes_helper <nullPointer|abort|throw|advance> <user id> [seconds]
// Starts the reporting client with the analytics and crash services in QUORVANE_HOME, sending to
// QUORVANE_LOG_URL when it is set; tracks an event, sets the user id and prints "sessionId <id>" and
// "userId <id>" on stdout. Then it crashes as asked in the services' default handler mode, or, for
// "advance", moves its clock forward one second at a time for [seconds] seconds, letting the work each
// second sets off finish before the next. Exits 2 on a bad command line, 0 after "advance".
// Its clock starts at the real time, or at DIZ_HELPER_WALL_TIME (seconds since 1970) when that is
// set; the crash reporter stamps its reports with the real time all the same.
// With DIZ_HELPER_ATTACHMENT set, every crash of an earlier run carries an attachment "attached.txt"
// of that text; with DIZ_HELPER_END_AT, the run is killed as it hands such a report over: at
// "beforeAttachmentStored" (its crash log stored, the attachment not yet) or "attachmentStored".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/Channel/DIZChannelDelegate.h"
#include "DudIzizoz/Internals/Channel/DIZChannelGroupProtocol.h"
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizozAnalytics/DIZAnalytics.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "DudIzizozCrashes/Model/DIZErrorAttachmentLog.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/Clock.h"
#include "testing/DeliberateFault.h"

namespace {
constexpr const char* kAppSecret = "0b4d7c2e-5a61-4f3e-9d8b-7c1a2e3f4b5c";
constexpr double kSettleSeconds = 60;
constexpr int kUsageError = 2;

[[noreturn]] void throwUncaught() {
    throw std::runtime_error("boom");
}

double wallNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Attaching : public DIZCrashesDelegate {
  public:
    explicit Attaching(std::string text) : text_(std::move(text)) {}
    std::optional<std::vector<std::shared_ptr<DIZErrorAttachmentLog>>> attachmentsWithCrashes(
        DIZCrashes&, const DIZErrorReport&) override {
        return std::vector{DIZErrorAttachmentLog::attachmentWithText(text_, "attached.txt")};
    }

  private:
    std::string text_;
};

class KilledAt : public DIZChannelDelegate {
  public:
    explicit KilledAt(std::string moment) : moment_(std::move(moment)) {}
    bool channelUnitShouldFilterLog(DIZChannelUnitProtocol&, const std::shared_ptr<DIZLog>& log) override {
        if (moment_ == "beforeAttachmentStored" && isAttachment(log)) std::raise(SIGKILL);
        return false;
    }
    void channelDidCompleteEnqueueingLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log,
                                         const std::string&) override {
        if (moment_ == "attachmentStored" && isAttachment(log)) std::raise(SIGKILL);
    }

  private:
    static bool isAttachment(const std::shared_ptr<DIZLog>& log) {
        return std::dynamic_pointer_cast<DIZErrorAttachmentLog>(log) != nullptr;
    }
    std::string moment_;
};

void settle() {
    if (!BackgroundActivity::waitUntilSettled(kSettleSeconds)) std::fprintf(stderr, "still busy\n");
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return kUsageError;
    const std::string mode = argv[1];
    const bool advancing = mode == "advance";
    if (!advancing && mode != "nullPointer" && mode != "abort" && mode != "throw") return kUsageError;
    const int seconds = advancing && argc > 3 ? std::atoi(argv[3]) : 0;

    // On the real time, as the reporter stamps its crashes with it; moved by hand from there.
    const char* wallTime = std::getenv("DIZ_HELPER_WALL_TIME");
    ScopedManualClock clock(wallTime && *wallTime ? std::atof(wallTime) : wallNow());
    Bundle::setMainBundle(DIZHostBundle());
    if (const char* logUrl = std::getenv("QUORVANE_LOG_URL"); logUrl && *logUrl)
        DIZDudIzizoz::setLogUrl(logUrl);
    const char* attachment = std::getenv("DIZ_HELPER_ATTACHMENT");
    const auto attaching = std::make_shared<Attaching>(attachment ? attachment : "");
    if (attachment) DIZCrashes::setDelegate(attaching);
    DIZDudIzizoz::start(kAppSecret, {&DIZAnalytics::classObject(), &DIZCrashes::classObject()});
    const char* moment = std::getenv("DIZ_HELPER_END_AT");
    const auto killedAt = std::make_shared<KilledAt>(moment ? moment : "");
    const auto group = DIZDudIzizoz::sharedInstance()->channelGroup();
    if (moment && group) group->addDelegate(killedAt);
    DIZAnalytics::trackEvent("helper_ran");
    DIZDudIzizoz::setUserId(std::string(argv[2]));
    settle();
    std::printf("sessionId %s\nuserId %s\n",
                DIZSessionContext::sharedInstance()->sessionId().value_or("").c_str(),
                DIZDudIzizoz::userId().value_or("").c_str());
    std::fflush(stdout);

    if (mode == "nullPointer") storeThroughNull();
    if (mode == "abort") std::abort();
    if (mode == "throw") throwUncaught();
    for (int second = 0; second < seconds; ++second) {
        clock->advance(1);
        settle();
    }
    DIZDudIzizoz::waitForEnqueuedLogs(kSettleSeconds);
    return 0;
}
