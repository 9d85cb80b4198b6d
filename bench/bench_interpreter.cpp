// Cost of running an event-editing program once per event: a counting loop, a text build, and an
// array filled, mapped and sorted. Each program runs in a fresh run scope with a fresh budget, as
// every event does. The baseline is the same programs in a script engine without its compiler
// (node --jitless), run by this benchmark when node is installed: each benchmark reports node's
// time per run (node_us) and ours divided by it (ratio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "measurement/interpreter/ZDMPEvaluator.h"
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

// The same programs as scripts, each timed for a while; prints "name microseconds" per program.
constexpr const char* kBaselineScript = R"(
const programs = {
  CountingLoop() { let sum = 0; let i = 0; while (i < 1000) { sum = sum + i; i = i + 1; } return sum; },
  TextBuild() { let t = ''; let i = 0; while (i < 200) { t = t + i.toString(); i = i + 1; } return t.toUpperCase(); },
  ArrayFillMapSort() {
    let a = []; let i = 0; while (i < 200) { a.push((i * 7919) % 1000); i = i + 1; }
    return a.map(function (v) { return v * 2; }).sort(function (x, y) { return x - y; });
  },
};
for (const [name, program] of Object.entries(programs)) {
  let runs = 0; const start = process.hrtime.bigint(); let elapsed = 0n;
  while (elapsed < 300000000n) { for (let k = 0; k < 50; k++) program(); runs += 50; elapsed = process.hrtime.bigint() - start; }
  console.log(name, Number(elapsed) / 1000 / runs);
}
)";

// Node's microseconds per run by program name; empty when node is not installed.
const std::map<std::string, double>& baseline() {
    static const std::map<std::string, double> figures = [] {
        std::map<std::string, double> out;
        const std::string command = "node --jitless -e \"" + [] {
            std::string escaped;
            for (const char c : std::string(kBaselineScript)) {
                if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
                escaped += c;
            }
            return escaped;
        }() + "\" 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return out;
        char name[64];
        double micros = 0;
        while (std::fscanf(pipe, "%63s %lf", name, &micros) == 2) out[name] = micros;
        pclose(pipe);
        return out;
    }();
    return figures;
}

void run(benchmark::State& state, const ZDMPValueList& program, const char* name) {
    const auto& figures = baseline();  // before the clock starts: node runs first, on its own
    ZDMPRuntime runtime;
    int64_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        runtime.resetInstructionCount();
        Error error;
        benchmark::DoNotOptimize(ZDMPEvaluator::executeStatements(program, runtime.getRunScope(), &error));
        if (ZDMPFailed(error)) state.SkipWithError("the program failed");
        ++runs;
    }
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    const auto found = figures.find(name);
    if (found == figures.end() || runs == 0) return;
    state.counters["node_us"] = found->second;
    state.counters["ratio"] = elapsed.count() / static_cast<double>(runs) / found->second;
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

}  // namespace

BENCHMARK_MAIN();
