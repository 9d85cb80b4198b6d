#pragma once
// One fuzzer input: the bytes as a program, loaded into event editing whose three host modules are
// small fakes, then run over one fixed event. Both the fuzzer and the corpus replay in the tests
// call this; the fuzzer treats a run past the evaluation budget or past kZDMPFuzzRunSeconds of processor time
// as a finding, and so an edited event whose equality and edit answers disagree.
#include <cstddef>
#include <cstdint>

struct ZDMPFuzzRun {
    bool decoded = false;
    bool loaded = false;
    bool handled = false;
    // Whether the event came out changed.
    bool edited = false;
    // The code of the failure that ended the load or the event; 0 when neither failed.
    int64_t failureCode = 0;
    // The most evaluations the load or the event spent; never more than the budget.
    int64_t mostEvaluations = 0;
};

// The most processor time one run may take before the fuzzer reports it (the wall clock would
// charge the run with a loaded machine's waits).
inline constexpr double kZDMPFuzzRunSeconds = 10;

ZDMPFuzzRun ZDMPFuzzProgram(const uint8_t* data, size_t size);
