// The fuzzer's seed corpus replayed through its entry in the normal build: every program of the
// conformance table (and a few using the host modules and activities) is a seed, and no seed may
// crash or pass the evaluation budget.
#include <gtest/gtest.h>

#include <filesystem>

#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/fuzz/ZDMPProgramFuzzTarget.h"
#include "measurement/interpreter/fuzz/tests/ReachPrograms.h"
#include "measurement/interpreter/tests/ConformanceRows.h"
#include "measurement/interpreter/tests/ProgramText.h"
#include "testing/FuzzSeeds.h"

using namespace interpreter_test;

namespace {

namespace fs = std::filesystem;

// Beyond the table: the host modules the fuzzer's fakes stand for, and activities.
const ProgramSource kModulePrograms[] = {
    {R"((41 "cfg") (3 "cfg" (require "internal.remoteConfig")) (41 "meta") (3 "meta" (require "internal.appMetadata"))
        (41 "logger") (3 "logger" (require "internal.logger")) (41 "r") (3 "r" (require "internal.registerCallback"))
        (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "b" (2 $cfg "getValue" (7 "measurement.upload.max_bundles" 0))))
            (2 $e "setParamValue" (7 "p" (16 (meta) "platform"))) (2 $logger "log" (7 5 "edited" "a" "b" "c" "d"))
            (2 (16 $logger "silent") "log" (7 6 "quiet")) 0) (8 "type" "edit")))"},
    {R"((50 "rules" (7 "o") (41 "r") (3 "r" (require "internal.registerCallback"))
        (r 0 (51 "" (7 "e") (2 $e "setEventName" (7 (16 $o "to"))) 0) (8 "type" "edit" "priority" (16 $o "at")))))",
     {{"rules", R"((8 "to" "first" "at" 2) (8 "to" "second" "at" 1))"}}},
    {R"((41 "v") (3 "v" (2 (require "internal.platform") "getVersion" (7))))", {{"v", "(8)"}}},
    // Comparators that change the array they sort, and one answering at random: the fuzzer's
    // sanitizer build replays these first on every run.
    {R"((41 "a") (3 "a" (7 5 3 9 1 7 2 8)) (2 $a "sort" (7 (51 "" (7 "x" "y") (2 $a "push" (7 $x)) (2 $a "pop" (7))
        (2 $a "shift" (7)) (2 $a "unshift" (7 $y)) (36 (37 $x $y))))))"},
    {R"((41 "n") (3 "n" 1) (41 "a") (3 "a" (7 5 3 9 1 7 2 8 4 6)) (2 $a "sort" (7 (51 "" (7 "x" "y")
        (3 "n" (25 (0 (26 $n 7) 3) 11)) (36 (37 $n 5))))))"},
    // Every method of arrays and strings, a counted loop that iterates, and numbers out of range.
    {R"((41 "a" "s" "i" "n") (3 "s" "") (3 "a" (7 3 1 2 1)) (3 "i" 0)
        (63 (7 "i") (23 $i 3) (3 "i" (0 $i 1)) (46 (3 "s" (0 $s $i))))
        (2 $a "indexOf" (7 1)) (2 $a "lastIndexOf" (7 1 -2)) (2 $a "slice" (7 1 -1)) (2 $a "hasOwnProperty" (7 1))
        (2 $a "every" (7 (51 "" (7 "v") (36 (18 $v 0))))) (2 $a "some" (7 (51 "" (7 "v") (36 (23 $v 0)))))
        (2 $a "forEach" (7 (51 "" (7 "v") (3 "s" (0 $s $v))))) (2 $a "reverse" (7)) (2 $a "toString" (7))
        (2 $a "filter" (7 (51 "" (7 "v") (36 (18 $v 1))))) (2 $a "map" (7 (51 "" (7 "v") (36 (26 $v 2)))))
        (2 $a "reduce" (7 (51 "" (7 "x" "y") (36 (0 $x $y))) 0)) (2 $a "reduceRight" (7 (51 "" (7 "x" "y") (36 $y))))
        (2 $a "concat" (7 (7 9) 8)) (2 $a "join" (7 "-")) (2 $a "push" (7 4)) (2 $a "pop" (7)) (2 $a "unshift" (7 0))
        (2 $a "shift" (7)) (2 $a "splice" (7 1 1 5 6)) (2 $a "sort" (7)) (64 "n" $a (46 (3 "s" (0 $s $n))))
        (47 "n" $a (46 (3 "s" (0 $s $n)))) (3 "n" (26 "1e-99999999999999999999" 1)) (3 "n" (0 "1e99999999999999999999" 1))
        (3 "n" (26 "12345678901234567890123456789012345678.9" 1)) $s)"},
    {R"((41 "t") (3 "t" " Héllo, World ") (2 $t "search" (7 "o+")) (2 $t "concat" (7 "!" 1)) (2 $t "lastIndexOf" (7 "o"))
        (2 $t "trim" (7)) (2 $t "toLowerCase" (7)) (2 $t "toUpperCase" (7)) (2 $t "toLocaleLowerCase" (7))
        (2 $t "toLocaleUpperCase" (7)) (2 $t "charAt" (7 2)) (2 $t "split" (7 "," 2)) (2 $t "split" (7 ""))
        (2 $t "substring" (7 4 1)) (2 $t "slice" (7 -3)) (2 $t "replace" (7 "l" (51 "" (7 "m") (36 "L"))))
        (2 $t "match" (7 "[a-z]+")) (2 $t "indexOf" (7 "é")) (2 $t "hasOwnProperty" (7 "length"))
        (2 $t "toString" (7)) (65 "u" $t (46)) (54 "k" $t (46)))"},
    {R"((41 "r") (3 "r" (require "internal.registerCallback")) (41 "log") (3 "log" (require "internal.eventLogger"))
        (41 "logger") (3 "logger" (require "internal.logger"))
        (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "sum" (0 (2 $e "getParamValue" (7 "value")) (2 $e "getTimestamp" (7)))))
            (2 $e "setParamValue" (7 "n" (40 (2 $e "getParams" (7))))) (2 $e "setEventName" (7 (0 (2 $e "getEventName" (7)) "_x")))
            (log "made" 11 (8 "k" "v" "n" 2)) (2 $logger "log" (7 3 "seen %@" (2 $e "getEventName" (7)))) 0)
           (8 "type" "edit")))"},
};

// Every call of the method tables after its fixture, and every program that must run through.
std::vector<ProgramSource> runThroughPrograms() {
    std::vector<ProgramSource> programs(std::begin(kRunThroughPrograms), std::end(kRunThroughPrograms));
    for (const char* call : kArrayCalls) programs.push_back({std::string(kArrayFixture) + " " + call});
    for (const char* call : kTextCalls) programs.push_back({std::string(kTextFixture) + " " + call});
    return programs;
}

std::vector<Data> tablePrograms() {
    std::vector<Data> programs;
    for (const Row& row : kRows) programs.push_back(programBytes({programOf(row)}));
    for (const ProgramSource& source : kModulePrograms) programs.push_back(programBytes(source));
    for (const ProgramSource& source : runThroughPrograms()) programs.push_back(programBytes(source));
    for (const char* source : kFailingPrograms) programs.push_back(programBytes({source}));
    return programs;
}

}  // namespace

// With QUORVANE_WRITE_FUZZ_SEEDS set, the table's programs are written into the corpus first.
TEST(ZDMPProgramFuzzCorpus, EveryTableProgramIsASeed) {
    fuzz_seeds::expectSeedsInCorpus(QUORVANE_FUZZ_CORPUS, tablePrograms());
}

TEST(ZDMPProgramFuzzCorpus, EverySeedRunsWithinTheBudget) {
    size_t seeds = 0, loaded = 0, handled = 0, edited = 0;
    for (const auto& entry : fs::directory_iterator(QUORVANE_FUZZ_CORPUS)) {
        const Data bytes = fuzz_seeds::contentsOf(entry.path());
        const ZDMPFuzzRun run = ZDMPFuzzProgram(bytes.data(), bytes.size());
        EXPECT_TRUE(run.decoded) << entry.path();
        EXPECT_LE(run.mostEvaluations, ZDMPRunBudget::kMaximumEvaluations) << entry.path();
        ++seeds;
        loaded += run.loaded;
        handled += run.handled;
        edited += run.edited;
    }
    EXPECT_GE(seeds, std::size(kRows));
    // Most seeds load and get through the event; the failure rows do not.
    EXPECT_GT(loaded, seeds / 2);
    EXPECT_GT(handled, seeds / 2);
    EXPECT_GT(edited, 0u);
}

// A seed meant to reach a family only does so when it gets there: a program that stopped early
// would leave the rest of its statements unrun.
TEST(ZDMPProgramFuzzCorpus, ReachingSeedsRunThroughAndFailingSeedsFail) {
    for (const ProgramSource& source : runThroughPrograms()) {
        const Data bytes = programBytes(source);
        const ZDMPFuzzRun run = ZDMPFuzzProgram(bytes.data(), bytes.size());
        EXPECT_TRUE(run.loaded && run.handled)
            << "failure " << run.failureCode << " in " << source.instructions;
    }
    for (const char* source : kFailingPrograms) {
        const Data bytes = programBytes({source});
        const ZDMPFuzzRun run = ZDMPFuzzProgram(bytes.data(), bytes.size());
        EXPECT_TRUE(run.decoded) << source;
        EXPECT_FALSE(run.loaded && run.handled) << source;
    }
}

TEST(ZDMPProgramFuzzCorpus, BytesThatAreNoProgramEndQuietly) {
    const std::vector<Data> inputs = {{}, {0xff}, {0x0a, 0x05, 0x08}, {0x0a, 0x02, 0x08, 0x09}};
    for (const Data& bytes : inputs) {
        const ZDMPFuzzRun run = ZDMPFuzzProgram(bytes.data(), bytes.size());
        EXPECT_LE(run.mostEvaluations, ZDMPRunBudget::kMaximumEvaluations);
    }
}
