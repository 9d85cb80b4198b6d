#pragma once
// What the sanitizers found in the child processes of a test. A child often ends without the
// sanitizer's say: a crash child dies of its signal, a settled child ends with _Exit, and a
// finding that does not halt changes the exit code only at a normal exit. So in a sanitizer build
// every process of a line of processes writes its reports to a file of its own in a directory the
// first test binary of the line (the one ctest started) made, and that test binary alone fails the
// test during which they appear. A test binary started by a test (a store holder, a settled child)
// takes none of them: they would be judged in a process whose own end judges nothing.
//
// A report is judged in the test whose process wrote it, however that process was left:
// - the directory is new to this first binary (never one a killed binary of the same pid left
//   behind with its reports), and any user may write there (a child run as another user);
// - the first binary holds a lock on its directory for its whole life, so a directory whose lock
//   can be taken was left by a binary that is gone (killed by a time-out): the next first binary
//   removes it, its reports said on stderr, and fails no test for them;
// - a first binary that cannot make it fails every test it runs, since its children's reports
//   would be lost;
// - the first binary adopts every process of its line whose parent ended (a daemon started by
//   double fork and setsid), and at the end of each test waits for the processes that the test left
//   running and that may still report, so a late report fails the test that started its writer; one
//   still running after kTestPatience (or QUORVANE_CHILD_SANITIZER_PATIENCE seconds) is killed and
//   fails that test.
#include <filesystem>
#include <string>
#include <vector>

// Unset in a process started as the first test binary of a line of its own, which then makes its
// own directory and judges its children's reports itself.
inline constexpr const char* kChildSanitizerReportsVariable = "QUORVANE_CHILD_SANITIZER_REPORTS";

// In a test binary's main, before any test runs: the first of a line of test binaries makes the
// directory and hands it to every process it starts after this (through the sanitizers' options)
// and to every process it forks; any later process of the line, a death test's child among them,
// writes there from its start. Does nothing in a build without a sanitizer.
void prepareChildSanitizerReports();
// A report directory new to this process, made in `base` and locked for as long as `lock` stays open
// (a first binary's own, for its whole life); or, with no path, why none was made.
struct LockedReportDirectory {
    std::filesystem::path path;
    int lock = -1;
    std::string failure;
};
LockedReportDirectory makeLockedReportDirectory(const std::filesystem::path& base);
// Removes every report directory in `base` whose first test binary is gone: one whose lock this
// process can take. What each held (its reports, with the directory's name) is returned, for stderr.
// Called by prepareChildSanitizerReports; in any build, since it asks nothing of a sanitizer.
std::vector<std::string> removeAbandonedChildSanitizerReports(const std::filesystem::path& base);
// In the first test binary of a line, as a test starts: the processes below this one now are not
// the test's.
void beginChildSanitizerReports();
// In the first test binary of a line, as a test ends: waits for the processes the test left that may
// still report, then says what fails the test, each report once (they are removed); the gate's own
// trouble too. In any other process: nothing, and the reports are left for the first.
std::vector<std::string> takeChildSanitizerReports();
// At the end of main: what fails the run (processes started outside any test are waited for), and
// the directory gone if this process made it.
std::vector<std::string> endChildSanitizerReports();
// Environment entries for a child that stands for another program and may die of `signal` as that
// program would (sqlite's own file system writing through a mapping on a full disk dies of SIGBUS):
// the sanitizers leave the signal to its default action and report nothing. SIGSEGV, SIGBUS, SIGFPE,
// SIGILL or SIGABRT; none for any other.
std::vector<std::string> sanitizersLeaveSignalAlone(int signal);
// In a death test's child whose expected death is a sanitizer's own finding: its reports go to
// stderr, where the death test matches them, and fail no test.
void reportSanitizerFindingsToTheDeathTest();
