// The interpreter's shorter ways (fast paths, numeric plans, planned bodies, cached slots) against
// the evaluators' own way: every program must give the same value, failure and evaluation count
// whichever way it runs, with any budget or nesting left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPVariableCommandEvaluator.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"
#include "measurement/interpreter/tests/ProgramText.h"
#include "testing/SanitizerSlowdown.h"

using namespace interpreter_test;

namespace {

using Entities = std::vector<std::shared_ptr<const ZDMPBRuntimeEntity>>;

Entities entitiesOf(const std::string& program) {
    Entities entities;
    for (const Data& bytes : ProgramText(program).entities()) entities.push_back(entity(bytes));
    return entities;
}

struct Outcome {
    std::string value;
    int64_t code = 0;
    int32_t evaluations = 0;
    // The most the run's thread held on the heap beyond what its runtime's account held: not
    // compared, since each way makes its own temporaries.
    int64_t heap = 0;
    bool operator==(const Outcome& other) const {
        return value == other.value && code == other.code && evaluations == other.evaluations;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << outcome.value << " !" << outcome.code << " in " << outcome.evaluations;
}

// Statements made while it lives take the evaluators' way only.
class EvaluatorsOnly {
  public:
    EvaluatorsOnly() { ZDMPSetShortWaysEnabled(false); }
    ~EvaluatorsOnly() { ZDMPSetShortWaysEnabled(true); }
    EvaluatorsOnly(const EvaluatorsOnly&) = delete;
    EvaluatorsOnly& operator=(const EvaluatorsOnly&) = delete;
};

constexpr int64_t kFullBudget = ZDMPRunBudget::kMaximumEvaluations;
constexpr int kFullNesting = ZDMPRunBudget::kMaximumNesting;

// The program run in a fresh runtime with `room` evaluations and `nesting` levels left.
Outcome run(const Entities& entities, bool shortWays, int64_t room = kFullBudget,
            int nesting = kFullNesting) {
    ZDMPRuntime runtime;
    runtime.globalScope()->budget().countEvaluations(kFullBudget - room);
    std::vector<std::unique_ptr<ZDMPNestingGuard>> levels;
    for (int i = 0; i < kFullNesting - nesting; ++i) levels.push_back(std::make_unique<ZDMPNestingGuard>());
    std::unique_ptr<EvaluatorsOnly> evaluatorsOnly;
    if (!shortWays) evaluatorsOnly = std::make_unique<EvaluatorsOnly>();
    Error error;
    ZDMPValueRef value;
    {
        // Active as an event's run is, so that what the run takes from the heap is counted.
        const ZDMPRunBudget::Activation activation(&runtime.globalScope()->budget());
        value = runtime.executeStatements(entities, &error);
    }
    return {ZDMPUtf8(shown(value)), error.code, runtime.getInstructionCount(nullptr),
            runtime.globalScope()->budget().heap().peak()};
}

Outcome run(const std::string& program, bool shortWays) {
    return run(entitiesOf(program), shortWays);
}

TEST(ZDMPShortWays, AParameterMadeConstantKeepsItsValueInLaterCalls) {
    // f(n, k) { while (k < 3) { n = n + 1; if (k == 1) { const n = 100 } k = k + 1 } return n }: from
    // the second call on, the parameter's slot comes from the call's layout.
    const std::string program =
        R"((50 "f" (7 "n" "k") (42 (23 $k 3) (3 "k" (0 $k 1)) false (46 (3 "n" (0 $n 1)) )"
        R"((22 (12 $k 1) (46 (52 "n" 100))))) (36 $n)) (7 (f 0 2) (f 0 0) (f 5 0)))";
    const Outcome general = run(program, false);
    EXPECT_EQ(general.value, "[1|100|100]");
    EXPECT_EQ(run(program, true), general);
}

TEST(ZDMPShortWays, APlannedCallSeesWhatItsStatementsDeclareUnderComputedNames) {
    const struct {
        const char* what;
        std::string program;
        std::string value;
    } rows[] = {
        {"an assignment of a parameter",
         R"((50 "g" (7) (36 "n")) (50 "f" (7 "n") (22 (12 (3 (g) 42) 0) (46 (36 1))) (36 $n)) (f 5))", "42"},
        {"a declaration hiding the callee",
         R"((50 "g" (7) (36 "h")) (50 "h" (7 "x") (36 (0 $x 1))) )"
         R"((50 "f" (7 "n") (22 (12 (41 (g) "y") 0) (46 (36 1))) (36 (h $n))) (f 5))",
         "undefined"},
        {"a constant over a parameter",
         R"((50 "g" (7) (36 "n")) (50 "f" (7 "n") (22 (12 (52 (g) 42) 1) (46 (36 1))) (36 (0 $n $n))) (f 5))",
         "84"},
        {"a second call",
         R"((50 "g" (7) (36 "n")) (50 "f" (7 "n") (22 (12 (3 (g) 42) 0) (46 (36 1))) (36 $n)) )"
         R"((7 (f 5) (f 6)))",
         "[42|42]"},
    };
    for (const auto& row : rows) {
        const Outcome general = run(row.program, false);
        EXPECT_EQ(general.value, row.value) << row.what;
        EXPECT_EQ(run(row.program, true), general) << row.what;
    }
}

TEST(ZDMPShortWays, CachedAndPlannedWaysKeepWhatTellsCallsApart) {
    const struct {
        const char* what;
        std::string program;
        std::string value;
    } rows[] = {
        // Two closures of one factory: the captured name lies above each call's own level, in
        // another scope for each closure.
        {"closures of one factory",
         R"((50 "make" (7 "n") (36 (51 "" (7) (36 $n)))) (52 "a" (make 1)) (52 "b" (make 2)) )"
         R"((7 (a) (b) (a) (b)))",
         "[1|2|1|2]"},
        // A planned body calling a planned function with numbers and texts mixed: each argument in
        // its place, the numbers before the first text too.
        {"a planned call given texts",
         R"((50 "s" (7) (36 "a")) (50 "t" (7) (36 "b")) (50 "id" (7 "v") (36 $v)) )"
         R"((50 "f" (7 "a" "b" "c") (36 (0 (0 $a (id $b)) $c))) (50 "h1" (7 "x") (36 (f $x (s) (t)))) )"
         R"((50 "h2" (7 "x") (36 (f (s) $x (t)))) (50 "h3" (7 "x") (36 (f (s) (t) $x))) )"
         R"((50 "h4" (7 "x") (36 (f $x $x (s)))) (7 (h1 1) (h2 1) (h3 1) (h4 1)))",
         "['1ab'|'a1b'|'ab1'|'2a']"},
        {"a NaN condition", R"((50 "f" (7 "x") (22 $x (46 (36 1))) (36 2)) (7 (f (10 0 0)) (f 3) (f 0)))",
         "[2|1|2]"},
        {"a NaN comparison", R"((50 "f" (7 "x") (22 (29 $x $x) (46 (36 1))) (36 2)) (7 (f (10 0 0)) (f 3)))",
         "[1|2]"},
    };
    for (const auto& row : rows) {
        const Outcome general = run(row.program, false);
        EXPECT_EQ(general.value, row.value) << row.what;
        EXPECT_EQ(run(row.program, true), general) << row.what;
    }
}

// Programs over a few names: parameters, constants, declarations and assignments under written and
// computed names, closures, loops, guarded returns and recursion, calls with numbers and other
// values. Loops count a name nothing else writes and recursion descends, so every program ends
// well within the budget.
class ProgramGenerator {
  public:
    explicit ProgramGenerator(uint64_t seed) : random_(seed) {}

    std::string program() {
        // What the computed names come to: parameters, a local, the callee, the loop counter never.
        computed_ = pick({"n", "x", "y", "h", "f", "z"});
        smallArguments_ = false;
        std::string text = R"((50 "g" (7) (36 ")" + computed_ + R"(")))";
        // h calls nothing: it is called from everywhere else.
        insideH_ = true;
        text += R"( (50 "h" (7 "x") )" + plannedBody({"x"}, false) + ")";
        insideH_ = false;
        if (chance(40))
            text += R"( (50 "mk" (7 "n") (36 (51 "" (7 "x") (36 )" + expression({"x", "n"}, 2) + "))))";
        parameters_ =
            chance(50) ? std::vector<std::string>{"n", "k"} : std::vector<std::string>{"n", "k", "x"};
        recursive_ = chance(50);
        const bool planned = chance(50);
        std::string parameters;
        for (const auto& name : parameters_) parameters += " \"" + name + "\"";
        text += R"( (50 "f" (7)" + parameters + ") " +
                (planned ? plannedBody(parameters_, recursive_) : statementBody()) + ")";
        const bool closures = text.find("\"mk\"") != std::string::npos;
        if (closures) text += R"( (52 "c1" (mk 1)) (52 "c2" (mk 2)))";
        text += " (7";
        for (int i = 0, calls = 2 + below(2); i < calls; ++i) {
            text += " (f";
            for (size_t j = 0; j < parameters_.size(); ++j) text += " " + argument();
            text += ")";
        }
        if (closures) text += " (c1 " + argument() + ") (c2 " + argument() + ") (c1 2)";
        text += " (h " + argument() + "))";
        return text;
    }

  private:
    int below(int n) { return static_cast<int>(random_() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    std::string pick(std::initializer_list<const char*> choices) {
        return *(choices.begin() + below(static_cast<int>(choices.size())));
    }

    // An argument of a top-level call: a descending recursion over two calls gets small counts
    // only, so that it ends soon, and so does a loop, so that it runs.
    std::string argument() {
        if (smallArguments_) return std::to_string(below(7));
        return pick({"0", "1", "2", "3", "5", "-1", "0.5", "(10 0 0)", "\"s\"", "true", "(44)"});
    }

    std::string literal() { return pick({"0", "1", "2", "3", "-1", "0.5", "100"}); }

    std::string read(const std::vector<std::string>& names) {
        return "$" + names[static_cast<size_t>(below(static_cast<int>(names.size())))];
    }

    // A declaration or assignment under the computed name, as an operand of an operation.
    std::string computedPair(const std::vector<std::string>& names, int depth) {
        // A count of two recursive calls stays as the caller gave it.
        if (smallArguments_ && computed_ == "n") return literal();
        switch (below(3)) {
            case 0:
                return "(" + pick({"12", "0", "29"}) + " (3 (g) " + expression(names, depth - 1) + ") " +
                       literal() + ")";
            case 1:
                return "(" + pick({"12", "0"}) + R"( (41 (g) "w") )" + literal() + ")";
            default:
                return "(" + pick({"12", "0"}) + " (52 (g) " + expression(names, depth - 1) + ") " +
                       literal() + ")";
        }
    }

    std::string expression(const std::vector<std::string>& names, int depth) {
        // Only parameters and operations on them: nothing looks a name up in the call's scope.
        const int kind = depth <= 0 ? below(2) : below(paramsOnly_ ? 7 : 12);
        switch (kind) {
            case 0:
                return literal();
            case 1:
            case 2:
                return read(names);
            case 3:
            case 4:
                return "(" + pick({"0", "37", "26", "10", "25"}) + " " + expression(names, depth - 1) + " " +
                       expression(names, depth - 1) + ")";
            case 5:
                return "(" + pick({"23", "24", "18", "19", "12", "20", "29", "21"}) + " " +
                       expression(names, depth - 1) + " " + expression(names, depth - 1) + ")";
            case 6:
                return "(27 " + expression(names, depth - 1) + ")";
            case 7:
                if (insideH_) return literal();
                return "(h " + expression(names, depth - 1) + ")";
            case 8:
                return computedPair(names, depth);
            case 9:
                if (insideH_) return read(names);
                return "(0 (h " + expression(names, depth - 1) + ") " + expression(names, depth - 1) + ")";
            case 10:
                return pick({"\"s\"", "true", "(44)", "(10 0 0)"});
            default:
                return "(0 " + read(names) + " " + literal() + ")";
        }
    }

    // A call of f one lower, when f may recurse here.
    std::string recursion(const std::vector<std::string>& names) {
        std::string call = "(f (37 $n " + pick({"1", "2"}) + ")";
        for (size_t i = 1; i < parameters_.size(); ++i) call += " " + expression(names, 1);
        return call + ")";
    }

    // Guarded returns, then a return: the shape that is planned over numbers. A recursion first
    // returns for small counts; two recursive calls add up only numbers, so nothing computes the
    // count anew.
    std::string plannedBody(const std::vector<std::string>& names, bool recursive) {
        std::string body;
        smallArguments_ = recursive && chance(40);
        if (recursive) body += "(22 (23 $n 1) (46 (36 " + expression(names, 1) + "))) ";
        for (int i = 0, guards = below(3); i < guards; ++i)
            body += "(22 " + expression(names, 2) + " (46 (36 " + expression(names, 2) + "))) ";
        if (!recursive) return body + "(36 " + expression(names, 2) + ")";
        if (smallArguments_) {
            std::string call = [&] {
                std::string text = "(f (37 $n " + pick({"1", "2"}) + ")";
                for (size_t i = 1; i < parameters_.size(); ++i) text += " " + read(names);
                return text + ")";
            }();
            std::string other = call;
            other[other.find("$n ") + 3] = call[call.find("$n ") + 3] == '1' ? '2' : '1';
            return body + "(36 (0 " + call + " " + other + "))";
        }
        return body + "(36 (" + pick({"0", "26", "37"}) + " " + recursion(names) + " " +
               expression(names, 1) + "))";
    }

    // A condition of a statement; in a loop, often one round of it (`counter` empty elsewhere).
    std::string condition(const std::vector<std::string>& names, const std::string& counter) {
        if (counter.empty() || chance(50)) return expression(names, 1);
        return "(" + pick({"12", "29", "23"}) + " $" + counter + " " + pick({"0", "1", "2"}) + ")";
    }

    std::string statement(const std::vector<std::string>& names, int depth, const std::string& counter) {
        const bool inLoop = !counter.empty();
        static constexpr int kParameterStatements[] = {1, 2, 2, 5, 6, 7, 8};
        const int kind =
            paramsOnly_ ? kParameterStatements[below(depth <= 0 ? 5 : 7)] : below(depth <= 0 ? 7 : 10);
        // Never the loop counter k.
        const std::string written = !paramsOnly_             ? pick({"n", "x", "y"})
                                    : parameters_.size() > 2 ? pick({"n", "x"})
                                                             : std::string("n");
        switch (kind) {
            case 0:
                return R"((41 "y"))";
            case 1:
                if (chance(40)) return "(3 \"" + written + "\" (0 $" + written + " " + literal() + "))";
                return "(3 \"" + written + "\" " + expression(names, 2) + ")";
            case 2:
                return "(52 \"" + written + "\" " + expression(names, 1) + ")";
            case 3:
                return pick({"(3 (g) ", "(52 (g) "}) + expression(names, 1) + ")";
            case 4:
                return "(41 (g))";
            case 5:
                return "(22 " + condition(names, counter) + " (46 (36 " + expression(names, 2) + ")))";
            case 6:
                if (inLoop) return paramsOnly_ ? pick({"(4)", "(6)"}) : pick({"(4)", "(6)", "(h 1)"});
                return expression(names, 2);
            case 7:
                return "(22 " + condition(names, counter) + " (46 " + statements(names, depth - 1, counter) +
                       "))";
            default:
                return loop(names, depth - 1);
        }
    }

    std::string statements(const std::vector<std::string>& names, int depth, const std::string& counter) {
        std::string list;
        for (int i = 0, count = 1 + below(3); i < count; ++i)
            list += (i ? " " : "") + statement(names, depth, counter);
        return list;
    }

    // Counted by k, a parameter nothing else writes, or a local i: a few rounds at most.
    std::string loop(const std::vector<std::string>& names, int depth) {
        const bool local = !paramsOnly_ && chance(50);
        const std::string counter = local ? "i" : "k";
        std::string text = local ? R"((41 "i") (3 "i" 0) )" : "";
        text += "(42 (23 $" + counter + " " + pick({"2", "3"}) + ") (3 \"" + counter + "\" (0 $" + counter +
                " 1)) " + pick({"false", "true"}) + " (46 " + statements(names, depth, counter) + "))";
        return text;
    }

    // Statements, then a return; a recursion sits in the return, once.
    std::string statementBody() {
        std::vector<std::string> names = parameters_;
        paramsOnly_ = !recursive_ && chance(60);
        if (paramsOnly_) {
            // A loop over k that assigns n each round, with statements (constants among them) that run
            // in one round only: calls given other counts take other ways through it.
            smallArguments_ = true;
            const std::string body =
                R"((42 (23 $k 3) (3 "k" (0 $k 1)) false (46 (3 "n" (0 $n 1)) (22 (12 $k )" +
                pick({"0", "1", "2"}) + ") (46 " + statements(names, 0, "k") + ")) " +
                statements(names, 0, "k") + "))";
            paramsOnly_ = false;
            return body + " (36 " + read(names) + ")";
        }
        names.push_back("y");
        std::string body = "(41 \"y\") ";
        if (recursive_) body += "(22 (23 $n 1) (46 (36 " + expression(names, 1) + "))) ";
        body += statements(names, 2, "");
        if (!recursive_) return body + " (36 " + expression(names, 2) + ")";
        return body + " (36 (0 " + recursion(names) + " " + expression(names, 1) + "))";
    }

    std::mt19937_64 random_;
    std::string computed_;
    std::vector<std::string> parameters_;
    bool recursive_ = false;
    bool smallArguments_ = false;
    bool insideH_ = false;
    bool paramsOnly_ = false;
};

int64_t environmentNumber(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

TEST(ZDMPShortWays, GeneratedProgramsGiveWhatTheEvaluatorsGive) {
    // QUORVANE_SHORT_WAY_PROGRAMS and QUORVANE_SHORT_WAY_SEED run a longer or another series. A
    // sanitizer build runs a shorter one: it looks for faults of memory, not for other programs.
    const int64_t programs = environmentNumber("QUORVANE_SHORT_WAY_PROGRAMS", 2000 / kSanitizerSlowdown);
    const auto seed = static_cast<uint64_t>(environmentNumber("QUORVANE_SHORT_WAY_SEED", 20261213));
    ProgramGenerator generator(seed);
    std::mt19937_64 points(seed + 1);
    int64_t differences = 0;
    int64_t failures = 0;
    int64_t starved = 0;
    int64_t mostHeap = 0;
    for (int64_t i = 0; i < programs; ++i) {
        const std::string program = generator.program();
        const Entities entities = entitiesOf(program);
        const auto compare = [&](int64_t room, int nesting) {
            const Outcome general = run(entities, false, room, nesting);
            const Outcome shortWays = run(entities, true, room, nesting);
            mostHeap = std::max({mostHeap, general.heap, shortWays.heap});
            if (general == shortWays) return general;
            if (++differences <= 5)
                ADD_FAILURE() << program << "\nwith " << room << " evaluations and " << nesting
                              << " levels left: the evaluators give " << general << ", the short ways "
                              << shortWays;
            return general;
        };
        const Outcome full = compare(kFullBudget, kFullNesting);
        failures += full.code != 0;
        const auto used = static_cast<int64_t>(full.evaluations);
        if (used > 1) {
            const int64_t rooms[] = {used - 1, used / 2, 1 + static_cast<int64_t>(points() % (used - 1))};
            starved += compare(rooms[points() % 3], kFullNesting).code != 0;
        }
        compare(kFullBudget, 2 + static_cast<int>(points() % 40));
    }
    EXPECT_EQ(differences, 0) << "of " << programs << " programs";
    // Whatever a program's run takes from the heap counts against the budget, which it cannot pass.
    EXPECT_LE(mostHeap, ZDMPRunBudget::kMaximumHeapBytes + ZDMPRuntime::kReclaimStep);
    // The series must reach both ends: most programs run through, and a starved budget fails.
    EXPECT_LT(failures, programs / 2);
    EXPECT_GT(starved, programs / 2);
    std::cout << programs << " programs, " << differences << " differences, " << failures
              << " failing at full budget, at most " << mostHeap << " heap bytes in a run\n";
}

}  // namespace
