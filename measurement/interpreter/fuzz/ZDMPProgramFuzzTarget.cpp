#include "measurement/interpreter/fuzz/ZDMPProgramFuzzTarget.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "measurement/interpreter/ZDMPEventEditing.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPScope.h"

namespace {

// Program lines go nowhere: the monitor's queue and files are not what is being fuzzed.
class DiscardingLogger final : public ZDMPLoggerDelegate {
  public:
    void logWithLevel(int64_t, const std::u16string&, const std::vector<std::u16string>&, bool,
                      bool) override {}
};

void addHostModules(ZDMPEventEditing& editing) {
    editing.setModuleCreator(
        [] {
            return std::make_shared<ZDMPKeyValueStore>(
                u"internal.remoteConfig", [](const std::u16string& key) -> std::optional<std::u16string> {
                    if (key == u"measurement.upload.max_bundles") return u"100";
                    return std::nullopt;
                });
        },
        u"internal.remoteConfig");
    editing.setModuleCreator(
        [] {
            return std::make_shared<ZDMPObjectProvider>(u"internal.appMetadata", [] {
                return Value(Dictionary{{"platform", Value("macos")},
                                        {"package_name", Value("com.example.app")},
                                        {"zor_version", Value(101300)},
                                        {"app_version", Value("1.0")}});
            });
        },
        u"internal.appMetadata");
    editing.setModuleCreator(
        [] { return std::make_shared<ZDMPMessageLogger>(std::make_shared<DiscardingLogger>()); },
        u"internal.logger");
}

std::shared_ptr<ZDMPEvent> fixedEvent() {
    return ZDMPEvent::initWithName(
        "cycled", 10,
        {{"_c", Value(int64_t{1})}, {"value", Value(int64_t{3})}, {"f", Value(1.5)}, {"x", Value("t")}});
}

int64_t spent(ZDMPEventEditing& editing) {
    return editing.runtime().globalScope()->budget().instructionCount();
}

}  // namespace

ZDMPFuzzRun ZDMPFuzzProgram(const uint8_t* data, size_t size) {
    ZDMPFuzzRun run;
    const auto program = ZDMPBProgram::initWithBuffer(Data(data, data + size));
    if (!program) return run;
    run.decoded = true;
    ZDMPEventEditing editing;
    addHostModules(editing);
    Error error;
    run.loaded = editing.loadProgram(*program, &error);
    run.mostEvaluations = spent(editing);
    run.failureCode = error.code;
    if (!run.loaded) return run;
    const auto event = fixedEvent();
    editing.handleEvent(event, &error);
    run.handled = !ZDMPFailed(error);
    run.failureCode = error.code;
    run.mostEvaluations = std::max(run.mostEvaluations, spent(editing));
    // What the engine asks of an edited event next: whether it changed, and equality both ways.
    const ZDMPEventContext& context = editing.eventContext();
    run.edited = editing.hasEdits();
    if (run.edited != !context.outputEvent()->isEqualToEvent(*event)) std::abort();
    if (context.outputEvent()->isEqualToEvent(*event) != event->isEqualToEvent(*context.outputEvent()))
        std::abort();
    for (const auto& created : context.eventsToLog())
        if (!created->isEqualToEvent(*created->copy())) std::abort();
    return run;
}

namespace {

// The processor time of the calling thread: what the run costs, however loaded the machine is.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const double start = threadSeconds();
    const ZDMPFuzzRun run = ZDMPFuzzProgram(data, size);
    const double took = threadSeconds() - start;
    // The budget must bound time, not only evaluations: a load and one event within this even in
    // the sanitizer build, which runs several times slower than a release one.
    if (took > kZDMPFuzzRunSeconds) {
        std::fprintf(stderr, "a run took %.1f s of processor time\n", took);
        std::abort();
    }
    if (run.mostEvaluations > ZDMPRunBudget::kMaximumEvaluations) {
        std::fprintf(stderr, "a run spent %lld evaluations\n", static_cast<long long>(run.mostEvaluations));
        std::abort();
    }
    return 0;
}
