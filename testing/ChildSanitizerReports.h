#pragma once
// What the sanitizers found in the child processes of a test. A child often ends without the
// sanitizer's say: a crash child dies of its signal, a settled child ends with _Exit, and a
// finding that does not halt changes the exit code only at a normal exit. So in a sanitizer build
// each child writes its reports to a file of its own in a directory its first ancestor among the
// test binaries made, and that test binary fails the test during which they appear.
#include <string>
#include <vector>

// In a test binary's main, before any test runs: the first of a line of test binaries makes the
// directory and hands it to every process started after this through the sanitizers' options; a
// death test's child reports on stderr, as its parent expects it to. Does nothing in a build without
// a sanitizer.
void prepareChildSanitizerReports(int argc, char** argv);
// The reports children wrote since the last call, each once; they are removed.
std::vector<std::string> takeChildSanitizerReports();
// At the end of main: the reports still there, and the directory gone if this process made it.
std::vector<std::string> endChildSanitizerReports();
