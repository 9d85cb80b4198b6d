// Cost of running an event-editing program once per event: a counting loop, a text build, an array
// filled, mapped and sorted, and a realistic edit (a callback that reads the event's name and a
// parameter, renames it and writes two parameters). Each program runs in a fresh run scope with a
// fresh budget, as every event does. The baseline is the same programs in a script engine without its
// compiler (node --jitless), run by this benchmark when node is installed: each benchmark reports node's time
// per run (node_us) and ours divided by it (ratio).
// The two take turns on one processor, a slice of node's runs and then a slice of ours, and the
// middle round's ratio stands: whatever slows the machine for a while slows both alike within a
// round, where timing node once before everything else let a slow moment land on one side only
// (ratios of 2.3 to 5.3 for one program in three runs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPArrayValue.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPEventEditing.h"
#include "measurement/interpreter/ZDMPMapValue.h"
#include "measurement/interpreter/ZDMPRuntime.h"

namespace {

ZDMPValueRef N(double x) {
    return ZDMPNumberValue::make(x);
}
ZDMPValueRef S(std::u16string text) {
    return std::make_shared<ZDMPStringValue>(std::move(text));
}
ZDMPValueRef C(std::u16string code, ZDMPValueList arguments = {}) {
    return std::make_shared<ZDMPStatementValue>(std::move(code), std::move(arguments));
}
ZDMPValueRef Var(std::u16string name) {
    return C(u"15", {S(std::move(name))});
}
ZDMPValueRef Assign(std::u16string name, ZDMPValueRef value) {
    return C(u"3", {S(std::move(name)), std::move(value)});
}
// while (i < n) { body; i = i + 1 } with i declared and set to 0 first.
ZDMPValueList counted(double n, ZDMPValueList body) {
    return {C(u"41", {S(u"i")}), Assign(u"i", N(0)),
            C(u"42", {C(u"23", {Var(u"i"), N(n)}), Assign(u"i", C(u"0", {Var(u"i"), N(1)})),
                      ZDMPBoolean(false), C(u"46", std::move(body))})};
}
ZDMPValueRef method(ZDMPValueRef object, std::u16string name, ZDMPValueList arguments) {
    return C(u"2", {std::move(object), S(std::move(name)), C(u"7", std::move(arguments))});
}

// The same programs as scripts: each line read names one, which is timed for 50 ms; the answer is
// its microseconds per run (-1 for a name it does not know).
constexpr const char* kBaselineScript = R"(
class EditEvent {
  constructor(event) { this.name = event.name; this.timestamp = event.timestamp; this.params = new Map(event.params); }
  getEventName() { return this.name; }
  setEventName(name) { this.name = name; }
  getParamValue(name) { return this.params.get(name); }
  setParamValue(name, value) { this.params.set(name, value); }
}
const input = { name: 'cycled', timestamp: 10, params: [['_c', 1], ['value', 3], ['f', 1.5], ['x', 't']] };
const callbacks = [];
const register = (priority, callback, options) => { callbacks.push(callback); };
register(0, function (e) {
  if (e.getEventName() === 'cycled') {
    e.setEventName('cycled_x');
    e.setParamValue('value', e.getParamValue('value') * 2);
    e.setParamValue('label', 'v' + e.getParamValue('value'));
  }
  return 0;
}, { type: 'edit' });
const programs = {
  CountingLoop() { let sum = 0; let i = 0; while (i < 1000) { sum = sum + i; i = i + 1; } return sum; },
  TextBuild() { let t = ''; let i = 0; while (i < 200) { t = t + i.toString(); i = i + 1; } return t.toUpperCase(); },
  ArrayFillMapSort() {
    let a = []; let i = 0; while (i < 200) { a.push((i * 7919) % 1000); i = i + 1; }
    return a.map(function (v) { return v * 2; }).sort(function (x, y) { return x - y; });
  },
  Fib() {
    function fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }
    return fib(20);
  },
  EventEditing() {
    const e = new EditEvent(input);
    for (const callback of callbacks) callback(e);
    return e;
  },
};
require('readline').createInterface({ input: process.stdin }).on('line', (name) => {
  const program = programs[name];
  if (!program) { console.log(-1); return; }
  let runs = 0; const start = process.hrtime.bigint(); let elapsed = 0n;
  while (elapsed < 50000000n) { for (let k = 0; k < 10; k++) program(); runs += 10; elapsed = process.hrtime.bigint() - start; }
  console.log(Number(elapsed) / 1000 / runs);
});
)";

constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr int kRounds = 7;

// node, started once and kept for every benchmark; none when it is not installed.
class Node {
  public:
    static Node& shared() {
        static Node node;
        return node;
    }
    // node's microseconds per run of the program `name` over one slice.
    std::optional<double> microsPerRun(const std::string& name) {
        double micros = -1;
        if (!to_ || std::fprintf(to_, "%s\n", name.c_str()) < 0 || std::fflush(to_) != 0 ||
            std::fscanf(from_, "%lf", &micros) != 1 || micros <= 0)
            return std::nullopt;
        return micros;
    }

  private:
    // node and this thread share the processor this thread is on: on a virtual machine one
    // processor can be slowed for seconds while the others are not, and the two must meet the same.
    Node() {
        cpu_set_t here;
        CPU_ZERO(&here);
        CPU_SET(sched_getcpu(), &here);
        sched_setaffinity(0, sizeof here, &here);
        // A node that ended early shows as an answer missing, not as this process killed.
        signal(SIGPIPE, SIG_IGN);
        int request[2], answer[2];
        if (pipe2(request, O_CLOEXEC) != 0) return;
        if (pipe2(answer, O_CLOEXEC) != 0) {
            close(request[0]);
            close(request[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, request[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, answer[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string script = kBaselineScript;
        char* argv[] = {const_cast<char*>("node"), const_cast<char*>("--jitless"), const_cast<char*>("-e"),
                        script.data(), nullptr};
        const bool started = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(request[0]);
        close(answer[1]);
        if (!started) {
            close(request[1]);
            close(answer[0]);
            pid_ = -1;
            return;
        }
        to_ = fdopen(request[1], "w");
        from_ = fdopen(answer[0], "r");
    }
    ~Node() {
        if (to_) std::fclose(to_);  // node ends at the end of its input
        if (from_) std::fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Our microseconds per run of `once` over one slice.
template <class Once>
double microsPerRun(Once& once) {
    using Clock = std::chrono::steady_clock;
    int64_t runs = 0;
    const auto start = Clock::now();
    Clock::duration elapsed{};
    while (elapsed < kSlice) {
        for (int k = 0; k < 10; ++k) once();
        runs += 10;
        elapsed = Clock::now() - start;
    }
    return std::chrono::duration<double, std::micro>(elapsed).count() / double(runs);
}

// Times `once` (one run over one event) and, when node runs, sets node's figure and the ratio, both
// of the middle round. The rounds run once per program, though the benchmark calls this again for
// every iteration count it tries.
template <class Once>
void timeRuns(benchmark::State& state, const std::string& name, Once once) {
    for (auto _ : state)
        if (!once()) return state.SkipWithError("the program failed");
    static std::map<std::string, std::pair<double, double>> middleRounds;  // (ratio, node's microseconds)
    auto found = middleRounds.find(name);
    if (found == middleRounds.end()) {
        std::vector<std::pair<double, double>> rounds;
        for (int round = 0; round < kRounds; ++round) {
            const auto node = Node::shared().microsPerRun(name);
            if (!node) return;
            rounds.emplace_back(microsPerRun(once) / *node, *node);
        }
        std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
        found = middleRounds.emplace(name, rounds[kRounds / 2]).first;
    }
    state.counters["node_us"] = found->second.second;
    state.counters["ratio"] = found->second.first;
}

void run(benchmark::State& state, const ZDMPValueList& program, const char* name) {
    ZDMPRuntime runtime;
    timeRuns(state, name, [&] {
        runtime.resetInstructionCount();
        Error error;
        benchmark::DoNotOptimize(ZDMPEvaluator::executeStatements(program, runtime.getRunScope(), &error));
        return !ZDMPFailed(error);
    });
}

void BM_CountingLoop(benchmark::State& state) {
    ZDMPValueList program = {C(u"41", {S(u"sum")}), Assign(u"sum", N(0))};
    for (auto& statement : counted(1000, {Assign(u"sum", C(u"0", {Var(u"sum"), Var(u"i")}))}))
        program.push_back(statement);
    run(state, program, "CountingLoop");
}
BENCHMARK(BM_CountingLoop)->Unit(benchmark::kMicrosecond);

void BM_TextBuild(benchmark::State& state) {
    ZDMPValueList program = {C(u"41", {S(u"t")}), Assign(u"t", S(u""))};
    for (auto& statement :
         counted(200, {Assign(u"t", C(u"0", {Var(u"t"), method(Var(u"i"), u"toString", {})}))}))
        program.push_back(statement);
    program.push_back(method(Var(u"t"), u"toUpperCase", {}));
    run(state, program, "TextBuild");
}
BENCHMARK(BM_TextBuild)->Unit(benchmark::kMicrosecond);

void BM_ArrayFillMapSort(benchmark::State& state) {
    ZDMPValueList program = {C(u"41", {S(u"a")}), Assign(u"a", C(u"7"))};
    for (auto& statement :
         counted(200, {method(Var(u"a"), u"push", {C(u"25", {C(u"26", {Var(u"i"), N(7919)}), N(1000)})})}))
        program.push_back(statement);
    const ZDMPValueRef twice =
        C(u"51", {S(u""), C(u"7", {S(u"v")}), C(u"36", {C(u"26", {Var(u"v"), N(2)})})});
    const ZDMPValueRef ascending =
        C(u"51", {S(u""), C(u"7", {S(u"x"), S(u"y")}), C(u"36", {C(u"37", {Var(u"x"), Var(u"y")})})});
    program.push_back(method(method(Var(u"a"), u"map", {twice}), u"sort", {ascending}));
    run(state, program, "ArrayFillMapSort");
}
BENCHMARK(BM_ArrayFillMapSort)->Unit(benchmark::kMicrosecond);

// A recursive function's calls: each a scope, a branch, two calls and a returned value.
void BM_Fib(benchmark::State& state) {
    const ZDMPValueRef n = Var(u"n");
    const ZDMPValueRef fib =
        C(u"50", {S(u"fib"), C(u"7", {S(u"n")}), C(u"22", {C(u"23", {n, N(2)}), C(u"46", {C(u"36", {n})})}),
                  C(u"36", {C(u"0", {C(u"fib", {C(u"37", {n, N(1)})}), C(u"fib", {C(u"37", {n, N(2)})})})})});
    run(state, {fib, C(u"fib", {N(20)})}, "Fib");
}
BENCHMARK(BM_Fib)->Unit(benchmark::kMicrosecond);

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Registers `edit` as the program's one edit callback, as a configuration's program does.
bool registerEdit(ZDMPEventEditing& editing, const ZDMPValueRef& edit) {
    const ZDMPValueList setup = {C(u"41", {S(u"r")}),
                                 Assign(u"r", C(u"require", {S(u"internal.registerCallback")})),
                                 C(u"r", {N(0), edit, C(u"8", {S(u"type"), S(u"edit")})})};
    Error error;
    ZDMPEvaluator::executeStatements(setup, editing.runtime().globalScope(), &error);
    return !ZDMPFailed(error);
}

// The editing a configuration's program sets up, and one event through it, as the engine hands each.
void BM_EventEditing(benchmark::State& state) {
    ZDMPEventEditing editing;
    const ZDMPValueRef event = Var(u"e");
    const auto parameter = [&](std::u16string name) {
        return method(event, u"getParamValue", {S(std::move(name))});
    };
    const ZDMPValueRef edit =
        C(u"51",
          {S(u""), C(u"7", {S(u"e")}),
           C(u"22",
             {C(u"20", {method(event, u"getEventName", {}), S(u"cycled")}),
              C(u"46",
                {method(event, u"setEventName", {S(u"cycled_x")}),
                 method(event, u"setParamValue", {S(u"value"), C(u"26", {parameter(u"value"), N(2)})}),
                 method(event, u"setParamValue", {S(u"label"), C(u"0", {S(u"v"), parameter(u"value")})})})}),
           C(u"36", {N(0)})});
    if (!registerEdit(editing, edit)) return state.SkipWithError("the program did not load");
    const auto cycled = ZDMPEvent::initWithName(
        "cycled", 10,
        {{"_c", Value(int64_t{1})}, {"value", Value(int64_t{3})}, {"f", Value(1.5)}, {"x", Value("t")}});
    timeRuns(state, "EventEditing", [&] {
        Error failure;
        return editing.handleEvent(cycled, &failure) && !ZDMPFailed(failure);
    });
}
BENCHMARK(BM_EventEditing)->Unit(benchmark::kMicrosecond);

// A near-empty event beside what a program keeps from earlier events: `state.range(0)` references
// to 15,600 maps in one kept array. An event costs what it does, not what is kept: the two figures
// stay within two times of each other. Timed alone (node has no counterpart of a kept session).
void BM_NearEmptyEventBesideKeptValues(benchmark::State& state) {
    ZDMPEventEditing editing;
    const ZDMPValueRef edit = C(u"51", {S(u""), C(u"7", {S(u"e")}), C(u"36", {N(0)})});
    if (!registerEdit(editing, edit)) return state.SkipWithError("the program did not load");
    constexpr size_t kMaps = 15600;
    ZDMPValueList maps;
    for (size_t i = 0; i < kMaps; ++i) maps.push_back(ZDMPMapValue::make());
    ZDMPValueList kept;
    for (int64_t i = 0; i < state.range(0); ++i) kept.push_back(maps[static_cast<size_t>(i) % kMaps]);
    editing.runtime().globalScope()->addValue(std::make_shared<ZDMPArrayValue>(std::move(kept)), u"kept");
    const auto event = ZDMPEvent::initWithName("cycled", 10, {{"value", Value(int64_t{3})}});
    for (auto _ : state) {
        Error failure;
        editing.handleEvent(event, &failure);
        if (ZDMPFailed(failure)) return state.SkipWithError("the event failed");
    }
}
BENCHMARK(BM_NearEmptyEventBesideKeptValues)->Arg(1)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Handles one event an iteration and reports the processor time a run takes per evaluation it is
// charged (us_per_evaluation) and the run's evaluations; a run that should end with its budget ends so.
void timeEvaluations(benchmark::State& state, ZDMPEventEditing& editing, bool budgetEnds) {
    const auto event = ZDMPEvent::initWithName("cycled", 10, {{"value", Value(int64_t{3})}});
    double seconds = 0;
    double evaluations = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        Error failure;
        editing.handleEvent(event, &failure);
        seconds += threadSeconds() - start;
        evaluations += editing.runtime().getInstructionCount(nullptr);
        if (failure.code != (budgetEnds ? 18 : 0)) return state.SkipWithError("the event failed");
    }
    state.counters["us_per_evaluation"] = seconds * 1e6 / evaluations;
    state.counters["evaluations"] = evaluations / static_cast<double>(state.iterations());
}

// Key loops over a kept map of 500 names of 16,385 units that share their first 16,382, each loop
// ending at its first key: one loop an event (0), or loops until the run's budget ends (1). Reports
// the processor time a run takes per evaluation it is charged (us_per_evaluation), which stays
// near what text work takes when the work of finding the keys is charged where it is done. Timed
// alone (node has no counterpart of a run's charge).
void BM_KeyLoopsOverLongNames(benchmark::State& state) {
    ZDMPEventEditing editing;
    const bool untilTheBudgetEnds = state.range(0) == 1;
    const ZDMPValueRef keyLoop = C(u"55", {S(u"k"), Var(u"m"), C(u"46", {C(u"4")})});
    const ZDMPValueRef work =
        untilTheBudgetEnds ? C(u"42", {ZDMPBoolean(true), N(0), ZDMPBoolean(false), C(u"46", {keyLoop})})
                           : keyLoop;
    const ZDMPValueRef edit = C(u"51", {S(u""), C(u"7", {S(u"e")}), work, C(u"36", {N(0)})});
    if (!registerEdit(editing, edit)) return state.SkipWithError("the program did not load");
    const auto map = ZDMPMapValue::make();
    for (int i = 0; i < 500; ++i) {
        const std::string digits = std::to_string(100 + i);
        map->setValue(N(i), std::u16string(16382, u'a') + std::u16string(digits.begin(), digits.end()));
    }
    editing.runtime().globalScope()->addValue(map, u"m");
    timeEvaluations(state, editing, untilTheBudgetEnds);
}
BENCHMARK(BM_KeyLoopsOverLongNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Text work whose cost grows faster than the text it is charged by, the cases the interpreter's
// tests hold to their charge by counting what is walked and compared: two texts of "a" and 2^17
// combining marks of alternating classes compared once (0), or compared (1), searched (2), searched
// from the end (3), replaced in (4) and sorted in an array of four (5) until the run's budget ends;
// and a join of 393,216 one-unit pieces (6). Reports the processor time a run takes per evaluation it
// is charged (us_per_evaluation), and the run's evaluations. Timed alone (node has no counterpart of
// a run's charge).
void BM_TextWork(benchmark::State& state) {
    const auto marks = [](size_t pairs, std::u16string last) {
        std::u16string text = u"a";
        for (size_t i = 0; i < pairs; ++i) text += u"\u0301\u0316";
        return text + last;
    };
    const ZDMPValueRef loop = ZDMPBoolean(true);
    const auto untilTheBudgetEnds = [&](ZDMPValueRef work) {
        return C(u"42", {loop, N(0), ZDMPBoolean(false), C(u"46", {std::move(work)})});
    };
    const ZDMPValueRef s = Var(u"s"), t = Var(u"t");
    const ZDMPValueRef works[] = {
        C(u"23", {s, t}),
        untilTheBudgetEnds(C(u"23", {s, t})),
        untilTheBudgetEnds(method(s, u"indexOf", {S(u"b")})),
        untilTheBudgetEnds(method(s, u"lastIndexOf", {S(u"b")})),
        untilTheBudgetEnds(method(s, u"replace", {S(u"b"), S(u"c")})),
        untilTheBudgetEnds(method(C(u"7", {t, s, t, s}), u"sort", {})),
        method(method(Var(u"j"), u"split", {S(u"")}), u"join", {S(u"")}),
    };
    const auto row = static_cast<size_t>(state.range(0));
    const bool budgetEnds = row >= 1 && row <= 5;
    ZDMPEventEditing editing;
    const ZDMPValueRef edit = C(u"51", {S(u""), C(u"7", {S(u"e")}), works[row], C(u"36", {N(0)})});
    if (!registerEdit(editing, edit)) return state.SkipWithError("the program did not load");
    const size_t pairs = row == 5 ? 1 << 14 : 1 << 16;
    editing.runtime().globalScope()->addValue(S(marks(pairs, u"")), u"s");
    editing.runtime().globalScope()->addValue(S(marks(pairs, u"b")), u"t");
    editing.runtime().globalScope()->addValue(S(std::u16string(393216, u'x')), u"j");
    timeEvaluations(state, editing, budgetEnds);
}
BENCHMARK(BM_TextWork)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// Regular-expression searches whose work one step of a program does not show, each the work of one
// event: a literal of 16,000 units searched for in 100,000 (0) and one of 65,536 in 200,000 (1), a
// look ahead scanning to the end from each of 100,000 positions (2), a repeated group over 60,000
// units (3, 4, 5, which match), a search backtracking for ages (6) and short backtracking searches
// in an endless loop (7); beside an endless plain loop that spends the budget (8). Reports the
// processor seconds an event takes (cpu_s), their ratio to the plain loop's counted as at least
// 0.1 s (loop_ratio), which the charge keeps under 5, and the run's evaluations. Timed alone (node
// has no counterpart of a run's charge).
double regexEventSeconds(ZDMPEventEditing& editing, bool budgetEnds, double* evaluations) {
    const auto event = ZDMPEvent::initWithName("cycled", 10, {{"value", Value(int64_t{3})}});
    const double start = threadSeconds();
    Error failure;
    editing.handleEvent(event, &failure);
    const double seconds = threadSeconds() - start;
    if (evaluations) *evaluations = editing.runtime().getInstructionCount(nullptr);
    return failure.code == (budgetEnds ? 18 : 0) ? seconds : -1;
}

ZDMPValueRef regexWork(size_t row) {
    const auto search = [](std::u16string text, std::u16string pattern) {
        return method(Var(std::move(text)), u"search", {S(std::move(pattern))});
    };
    const auto endless = [](ZDMPValueRef work) {
        return C(u"42", {ZDMPBoolean(true), N(0), ZDMPBoolean(false), C(u"46", {std::move(work)})});
    };
    switch (row) {
        case 0:
            return search(u"a100000", std::u16string(15999, u'a') + u"b");
        case 1:
            return search(u"a200000", std::u16string(65535, u'a') + u"b");
        case 2:
            return search(u"c100000", u"(?=[^x]*x)cd");
        case 3:
            return search(u"a60000", u"(a)+");
        case 4:
            return search(u"ab60000", u"(ab)+");
        case 5:
            return search(u"ab60000", u"(?:a|b)+");
        case 6:
            return search(u"a40b", u"(a+)+$");
        case 7:
            return endless(search(u"a16b", u"(a+)+$"));
        default:
            return endless(N(0));
    }
}

void BM_RegexSearchBesideAPlainLoop(benchmark::State& state) {
    const auto row = static_cast<size_t>(state.range(0));
    const bool budgetEnds = row <= 2 || row >= 6;
    std::u16string pairs;
    for (int i = 0; i < 30000; ++i) pairs += u"ab";
    const auto load = [&](ZDMPEventEditing& editing, ZDMPValueRef work) {
        if (!registerEdit(editing, C(u"51", {S(u""), C(u"7", {S(u"e")}), std::move(work), C(u"36", {N(0)})})))
            return false;
        const ZDMPScopeRef& scope = editing.runtime().globalScope();
        scope->addValue(S(std::u16string(100000, u'a')), u"a100000");
        scope->addValue(S(std::u16string(200000, u'a')), u"a200000");
        scope->addValue(S(std::u16string(100000, u'c') + u"x"), u"c100000");
        scope->addValue(S(std::u16string(60000, u'a')), u"a60000");
        scope->addValue(S(pairs), u"ab60000");
        scope->addValue(S(std::u16string(40, u'a') + u"b"), u"a40b");
        scope->addValue(S(std::u16string(16, u'a') + u"b"), u"a16b");
        return true;
    };
    ZDMPEventEditing loop;
    ZDMPEventEditing editing;
    if (!load(loop, regexWork(8)) || !load(editing, regexWork(row)))
        return state.SkipWithError("the program did not load");
    double seconds = 0;
    double loopSeconds = 0;
    double evaluations = 0;
    for (auto _ : state) {
        const double once = regexEventSeconds(editing, budgetEnds, &evaluations);
        const double loopOnce = regexEventSeconds(loop, true, nullptr);
        if (once < 0 || loopOnce < 0) return state.SkipWithError("the event failed");
        seconds += once;
        loopSeconds += loopOnce;
    }
    const auto events = static_cast<double>(state.iterations());
    state.counters["cpu_s"] = seconds / events;
    state.counters["loop_cpu_s"] = loopSeconds / events;
    state.counters["loop_ratio"] = seconds / std::max(loopSeconds, 0.1 * events);
    state.counters["evaluations"] = evaluations;
}
BENCHMARK(BM_RegexSearchBesideAPlainLoop)->DenseRange(0, 8)->Iterations(3)->Unit(benchmark::kMillisecond);

// Work whose CPU one step of a program does not show, held to the CPU of a run that spends the
// same budget on nothing: an endless plain loop (0); texts of 2,000,000 characters compared until
// the budget ends: Hangul syllables (1), "é" (2), "Å" (3), each against the same that starts with
// the character decomposed, which is equal to it and has every character looked up; 2,000,000
// syllables against the same text (4); "a" and 65,536 pairs of combining marks against the same
// with one more mark (5); arrays of four texts of 200,000 syllables, two starting decomposed,
// sorted (6); and texts built by appending one character at a time: 8,000 (7) and 100,000 times (8), and
// until the budget ends (9), and appended to while another variable holds each text, so that every
// append copies it (10). Reports the run's processor time against the loop's, counted as at least
// 0.1 s (x_loop: at most 5 is the promise), and its evaluations; a row that ends otherwise than it
// should (code 18, or its text built) is skipped with an error.
double chargedRunSeconds(const ZDMPValueRef& work,
                         const std::vector<std::pair<std::u16string, ZDMPValueRef>>& kept,
                         int64_t expectedCode, double* evaluations) {
    ZDMPEventEditing editing;
    const ZDMPValueRef edit = C(u"51", {S(u""), C(u"7", {S(u"e")}), work, C(u"36", {N(0)})});
    if (!registerEdit(editing, edit)) return -1;
    for (const auto& [name, value] : kept) editing.runtime().globalScope()->addValue(value, name);
    const auto event = ZDMPEvent::initWithName("cycled", 10, {{"value", Value(int64_t{3})}});
    const double start = threadSeconds();
    Error failure;
    editing.handleEvent(event, &failure);
    const double seconds = threadSeconds() - start;
    *evaluations = editing.runtime().getInstructionCount(nullptr);
    return failure.code == expectedCode ? seconds : -1;
}

void BM_ChargeBoundsWork(benchmark::State& state) {
    const auto repeat = [](std::u16string unit, size_t times) {
        std::u16string text;
        text.reserve(unit.size() * times);
        for (size_t i = 0; i < times; ++i) text += unit;
        return text;
    };
    const auto untilTheBudgetEnds = [](ZDMPValueList body) {
        return C(u"42", {ZDMPBoolean(true), N(0), ZDMPBoolean(false), C(u"46", std::move(body))});
    };
    const auto appending = [&untilTheBudgetEnds](double times, ZDMPValueList also) {
        ZDMPValueList body = {Assign(u"s", C(u"0", {Var(u"s"), S(u"x")}))};
        for (auto& statement : also) body.insert(body.begin(), statement);
        ZDMPValueList program = {C(u"41", {S(u"s"), S(u"u")}), Assign(u"s", S(u""))};
        if (times < 0) {
            program.push_back(untilTheBudgetEnds(std::move(body)));
        } else {
            for (auto& statement : counted(times, std::move(body))) program.push_back(statement);
        }
        return C(u"53", std::move(program));
    };
    const ZDMPValueRef compared = untilTheBudgetEnds({C(u"23", {Var(u"s"), Var(u"t")})});
    const ZDMPValueRef sorted =
        untilTheBudgetEnds({method(C(u"7", {Var(u"t"), Var(u"s"), Var(u"t"), Var(u"s")}), u"sort", {})});
    const size_t row = static_cast<size_t>(state.range(0));
    std::vector<std::pair<std::u16string, ZDMPValueRef>> kept;
    ZDMPValueRef work;
    int64_t code = 18;
    switch (row) {
        case 0:
            work = untilTheBudgetEnds({});
            break;
        case 1:
        case 2:
        case 3:
        case 4: {
            const std::u16string composed[] = {u"\uD55C", u"\u00E9", u"\u00C5", u"\uD55C"};
            const std::u16string decomposed[] = {u"\u1112\u1161\u11AB", u"e\u0301", u"A\u030A", u"\uD55C"};
            kept = {{u"s", S(decomposed[row - 1] + repeat(composed[row - 1], 1999999))},
                    {u"t", S(repeat(composed[row - 1], 2000000))}};
            work = compared;
            break;
        }
        case 5:
            kept = {{u"s", S(u"a" + repeat(u"\u0301\u0316", 65536))},
                    {u"t", S(u"a" + repeat(u"\u0301\u0316", 65536) + u"\u0301")}};
            work = compared;
            break;
        case 6:
            kept = {{u"s", S(u"\u1112\u1161\u11AB" + repeat(u"\uD55C", 199999))},
                    {u"t", S(repeat(u"\uD55C", 200000))}};
            work = sorted;
            break;
        case 7:
            work = appending(8000, {});
            code = 0;
            break;
        case 8:
            // Ten a round, or the loop alone would spend the budget.
            work = appending(10000, ZDMPValueList(9, Assign(u"s", C(u"0", {Var(u"s"), S(u"x")}))));
            code = 0;
            break;
        case 9:
            work = appending(-1, {});
            break;
        default:
            work = appending(-1, {Assign(u"u", Var(u"s"))});
            break;
    }
    static double loopSeconds = 0;
    double seconds = 0, evaluations = 0;
    for (auto _ : state) {
        if (loopSeconds == 0) {
            double ignored = 0;
            loopSeconds = chargedRunSeconds(untilTheBudgetEnds({}), {}, 18, &ignored);
        }
        seconds = chargedRunSeconds(work, kept, code, &evaluations);
        if (seconds < 0) return state.SkipWithError("the run did not end as it should");
    }
    state.counters["cpu_s"] = seconds;
    state.counters["x_loop"] = seconds / std::max(loopSeconds, 0.1);
    state.counters["evaluations"] = evaluations;
}
BENCHMARK(BM_ChargeBoundsWork)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
