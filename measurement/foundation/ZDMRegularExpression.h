#pragma once
// Regular expressions that arrive from the server, in the engine's own syntax. They run on the
// measurement worker queue, so every search is bounded in backtracking stack, and either in matcher
// steps (a pattern that would backtrack for ages fails with a time-out instead of stalling all
// measurement) or by a meter told of all the work it does.
// A compiled expression keeps search state, so it serves one search at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/foundation/Error.h"

// Failures of the engine: the code is the engine's status, the description that status's name.
inline constexpr const char* kZDMRegularExpressionErrorDomain = "ICURegularExpressionErrorDomain";

class ZDMRegularExpression {
  public:
    // A hundred matcher steps, about a million backtracking moves (tens of milliseconds): far beyond
    // what a sane pattern needs on an event value, short enough not to stall the queue.
    static constexpr int32_t kTimeLimitSteps = 100;
    // What the backtracking stack of a search without a meter may hold.
    static constexpr size_t kStackLimitBytes = 2 << 20;
    // The engine reports the moves of its backtracking (saving a state to return to, or counting
    // round a loop) this many at a time: one step.
    static constexpr uint64_t kMovesPerStep = 10000;

    // Counted in the code units of the searched text: UTF-16 units or UTF-8 bytes.
    struct Match {
        size_t location;
        size_t length;
    };

    // nullptr with the engine's error when the pattern does not compile.
    static std::unique_ptr<ZDMRegularExpression> compile(std::u16string_view pattern, bool caseInsensitive,
                                                         Error* error);
    static std::unique_ptr<ZDMRegularExpression> compile(std::string_view pattern, bool caseInsensitive,
                                                         Error* error);
    ~ZDMRegularExpression();

    // Hears the work of a search as it is done, and bounds the search in place of the step limit.
    // Work is told in units of about the work of reading one unit of text: every unit the matcher
    // reads, as often as it reads it (a few units at a time), and for every position a match is
    // tried from and every move, unitsPerMove() for what the pattern's own operations do beside
    // what they read. A step's moves are told as the step starts, the first before the search
    // does, since the engine reports a step only once it is done. Answering false stops the search,
    // which then fails with the engine's "stopped by caller" error, whatever it found.
    struct Meter {
        bool (*onWork)(void* context, uint64_t units);
        void* context;
        // The most the backtracking stack may hold; past it the search fails with the engine's
        // stack-overflow error.
        size_t stackLimitBytes;
    };
    // What one move, or one position tried, may cost beyond the text it reads: the frame of state
    // a move copies and the operations run between two moves, both bounded by the pattern's syntax.
    uint64_t unitsPerMove() const;

    // The first match in the whole of `text`: nullopt when there is none (`error` untouched), or
    // when the search passed a limit, was stopped or failed (with the engine's error). A metered
    // search reads its text through a slower path that reports what it reads, so that no operation
    // of the matcher, however long, goes untold.
    std::optional<Match> firstMatch(std::u16string_view text, Error* error) const;
    std::optional<Match> firstMatch(std::u16string_view text, Error* error, const Meter& meter) const;
    std::optional<Match> firstMatch(std::string_view text, Error* error) const;

  private:
    struct Compiled;
    explicit ZDMRegularExpression(std::unique_ptr<Compiled> compiled);
    std::unique_ptr<Compiled> compiled_;
};

// Compiles `pattern` without options and answers its first match in `text`, as firstMatch does;
// a pattern that does not compile gives nullopt with the engine's error.
std::optional<ZDMRegularExpression::Match> ZDMFirstRegularExpressionMatch(std::u16string_view pattern,
                                                                          std::u16string_view text,
                                                                          Error* error);
