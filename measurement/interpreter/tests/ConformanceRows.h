/*
 * Holds the conformance cases as data only; nothing here runs a program. Each Row pairs a family
 * label, a program text and its expected display, and kRows lists them grouped under the lettered
 * sections. Callers turn a row into loadable text with programOf, which prepends kEditingPrelude
 * only when isEditingRow finds the family to be exactly "editing", so those rows can call r and
 * log without binding them first. The fuzz corpus test passes programOf of every row through
 * programBytes as a seed and requires the corpus to hold at least as many seeds as kRows has rows.
 * Because every definition is inline, each file that includes this header shares the one table.
 */
#pragma once
// The conformance table: whole programs in the compact text form, each with the value or failure
// code it must give. Rows marked "own rule" are where this interpreter deliberately departs from
// the usual scripting-language behaviour; every other row follows it. Family "editing" rows are
// loaded into event editing and run over the event "cycled" (kEditingEvent); their expected text
// is the output event and the created events. The fuzzer's seed corpus is made of these programs.
#include <string>

namespace interpreter_test {

// One conformance case. All three fields point at string literals with static storage, so a Row
// can be copied and its texts outlive every use. The table fills the fields in declaration order:
// family, program, expected.
struct Row {
    // Grouping label, and also what decides how the row is loaded: only the exact text "editing"
    // gets the prelude. Labels beginning "own rule:" state in the label itself the rule the row
    // checks, so rows checking one rule share a label. For example, the three "canonically
    // equivalent texts match" rows share one label, and so do the three "a constant ignores
    // writes" rows.
    const char* family;
    // The row's program in the compact text form, made of one or more parenthesised statements.
    // For editing rows this is only the part that follows kEditingPrelude. Most rows use raw
    // literals. Rows that need exact byte sequences use ordinary literals with hex escapes, and
    // such a literal is split ("...\xCC\x81" "b\"...") because a \x escape keeps consuming hex
    // digits and would otherwise swallow the b. A raw literal whose text contains a closing
    // parenthesis followed by a quote uses the p delimiter instead.
    const char* program;
    // The shown value, or "!" and the failure code.
    const char* expected;
};

// A text shows in single quotes ('1,,2'), and a number or undefined shows bare
// (0.30000000000000004, NaN, Infinity, undefined). An array shows its elements split by |, with _
// for a hole ([1|_|3]). "!" followed by a number is a failure code, for example "!2" for each
// assignment to an undeclared name and "!18" for every budget row but the single-call row. Editing
// rows expect the output event as name@timestamp{params}, with params listed by key in every row,
// and any created event follows after " + ". Some rows come in pairs that differ by one nesting
// level, one extra call or one element, so they bracket a limit.
inline const Row kRows[] = {
    // (a) conversions
    {"conversion", R"((0 "" 1e21))", "'1e+21'"},
    {"conversion", R"((0 "" 1e-7))", "'1e-7'"},
    {"conversion", R"((0 "" 0.000001))", "'0.000001'"},
    {"conversion", R"((0 "" -0))", "'0'"},
    {"conversion", R"((0 0.1 0.2))", "0.30000000000000004"},
    {"conversion", R"((0 "" 123456789012345680000))", "'123456789012345680000'"},
    {"conversion", R"((0 1 true))", "2"},
    {"conversion", R"((0 1 (45)))", "1"},
    {"conversion", R"((0 "" (44)))", "'undefined'"},
    {"conversion", R"((0 "" (7 1 (45) 2)))", "'1,,2'"},
    {"conversion", R"((37 " 12 " 0))", "12"},
    {"conversion", R"((37 "" 0))", "0"},
    {"conversion", R"((37 "1e3" 0))", "1000"},
    {"conversion", R"((37 "12px" 0))", "NaN"},
    {"conversion", R"((37 (7 5) 0))", "5"},
    {"own rule: a function converts to its name", R"((0 "" (51 "f" (7))))", "'f'"},
    {"own rule: no hexadecimal text", R"((37 "0x10" 0))", "NaN"},
    {"own rule: no octal text", R"((37 "0o7" 0))", "NaN"},
    {"own rule: no binary text", R"((37 "0b1" 0))", "NaN"},
    {"own rule: +Infinity is no number", R"((37 "+Infinity" 0))", "NaN"},
    // (b) operators and the equality matrix
    {"operator", R"((10 1 0))", "Infinity"},
    {"operator", R"((25 -5 3))", "-2"},
    {"operator", R"((61 -1 0))", "4294967295"},
    {"operator", R"((57 1 33))", "2"},
    {"operator", R"((23 "a" "b"))", "true"},
    {"operator", R"((23 NaN 1))", "false"},
    {"operator", R"((1 0 (3 "nowhere" 1)))", "0"},
    {"operator", R"((30 1 (3 "nowhere" 1)))", "1"},
    {"operator", R"((40 (7)))", "'object'"},
    // A number a variable alone holds is updated in place: every other holder keeps its own.
    {"operator", R"((41 "s" "a") (3 "s" (0 4999 1)) (3 "a" (7 $s)) (3 "s" (0 $s 1)) (16 $a 0))", "5000"},
    {"operator", R"((41 "s" "t") (3 "s" (0 4999 1)) (3 "t" $s) (3 "s" (0 $s 1)) (37 $s $t))", "1"},
    {"operator", R"((41 "s") (3 "s" (0 4999 1)) (50 "f" (7 "x") (3 "s" (0 $s 1)) (36 $x)) (f $s))", "5000"},
    {"operator", R"((41 "s") (3 "s" "a") (3 "s" (0 $s 1)) (3 "s" (0 $s 1)) $s)", "'a11'"},
    {"operator", R"((41 "i") (3 "i" "1") (42 (23 $i 3) (3 "i" (0 $i 1)) false (46)) $i)", "'11'"},
    // A text a variable alone holds is extended in place: every other holder keeps its own.
    {"operator", R"((41 "t" "u") (3 "t" (0 "a" "b")) (3 "u" $t) (3 "t" (0 $t "x")) (0 $u $t))", "'ababx'"},
    {"operator", R"((41 "t" "a") (3 "t" (0 "a" "b")) (3 "a" (7 $t)) (3 "t" (0 $t "x")) (0 (16 $a 0) $t))",
     "'ababx'"},
    {"operator", R"((41 "t") (3 "t" (0 "a" "b")) (52 "k" $t) (3 "t" (0 $t "x")) (0 $k $t))", "'ababx'"},
    {"operator",
     R"((41 "t" "g") (3 "t" (0 "a" "b")) (50 "keep" (7 "s") (36 (51 "" (7) (36 $s)))) (3 "g" (keep $t)) (3 "t" (0 $t "x")) (0 (g) $t))",
     "'ababx'"},
    {"operator", R"((41 "t") (3 "t" "ab") (3 "t" (0 $t "x")) (3 "t" (0 $t "y")) (0 "ab" $t))", "'ababxy'"},
    {"operator",
     R"((41 "a" "b") (3 "a" (2 5 "toString" (7))) (3 "b" (2 5 "toString" (7))) (3 "a" (0 $a "x")) (0 $a $b))",
     "'5x5'"},
    {"operator", R"((41 "t") (3 "t" (0 "a" "b")) (3 "t" (0 $t (3 "t" "z"))) (0 $t $t))", "'abzabz'"},
    {"operator",
     R"((41 "i" "t") (3 "i" 0) (3 "t" "") (42 (23 $i 12) (3 "i" (0 $i 1)) false (46 (3 "t" (0 $t (2 $i "toString" (7)))))) $t)",
     "'01234567891011'"},
    {"operator", R"((41 "n") (3 "n" 0) (42 (10 $n $n) (3 "n" 1) false (46)) $n)", "0"},
    {"operator", R"((41 "n") (3 "n" 3) (42 (37 $n 1) (3 "n" (37 $n 1)) false (46)) $n)", "1"},
    {"operator", R"((3 "nowhere" (0 1 2)))", "!2"},
    {"operator",
     R"((41 "i" "s") (3 "i" 0) (3 "s" "a") (42 (23 $i 3) (3 "i" (0 $i 1)) false (46 (3 "s" (0 $s 1)))) $s)",
     "'a111'"},
    {"operator",
     R"((41 "i" "t") (3 "i" (0 4999 1)) (3 "t" $i) (42 (23 $i 5003) (3 "i" (0 $i 1)) false (46)) (37 $i $t))",
     "3"},
    {"operator", R"((41 "i") (3 "i" 0) (42 (23 $i 3) (3 "i" (0 $i 1)) false (46 (3 "nowhere" (0 $i 1)))))",
     "!2"},
    {"equality", R"((12 (44) (45)))", "true"},
    {"equality", R"((20 (44) (45)))", "false"},
    {"equality", R"((12 "1" 1))", "true"},
    {"equality", R"((20 "1" 1))", "false"},
    {"equality", R"((12 0 ""))", "true"},
    {"equality", R"((12 (45) 0))", "false"},
    {"equality", R"((12 true "1"))", "true"},
    {"equality", R"((21 NaN NaN))", "true"},
    {"equality", R"((41 "a") (3 "a" (7)) (20 $a $a))", "true"},
    {"equality", R"((20 (7) (7)))", "false"},
    {"own rule: 32 passes its value through", R"((32 5 6))", "5"},
    {"own rule: 33 passes its value through", R"((33 "x" 6))", "'x'"},
    {"own rule: 34 passes its value through", R"((34 "x"))", "'x'"},
    {"own rule: 35 passes its value through", R"((35 7))", "7"},
    // (c) break, continue and return through switch, loops and functions
    {"control", R"((50 "f" (7) (64 "v" (7 1 2 3) (46 (22 (20 $v 2) (46 (36 $v)))))) (f))", "2"},
    {"control", R"((41 "i") (3 "i" 0) (42 true (3 "i" (0 $i 1)) false (46 (22 (20 $i 3) (46 (4))))) $i)",
     "3"},
    {"control", R"((41 "s") (3 "s" "") (64 "v" (7 1 2 3) (46 (22 (20 $v 2) (46 (6))) (3 "s" (0 $s $v)))) $s)",
     "'13'"},
    {"control", R"((41 "s") (3 "s" "") (38 1 (7 1 2) (46 (4) (3 "s" "b") (3 "s" "d"))) $s)", "''"},
    {"control", R"((41 "s") (3 "s" "") (38 2 (7 1 2) (46 (4) (3 "s" (0 $s "b")) (3 "s" (0 $s "d")))) $s)",
     "'bd'"},
    {"control", R"((50 "f" (7) (38 1 (7 1) (46 (36 "out"))) 9) (f))", "'out'"},
    {"control", R"((50 "f" (7 "a" "b") (36 (40 $b))) (f 1))", "'undefined'"},
    {"control", R"((50 "f" (7) 5) (f))", "5"},
    {"control", R"((50 "f" (7) (36 (3 "undeclared" 1)) 5) (f))", "!2"},
    {"control", R"((50 "outer" (7 "x") (36 (51 "" (7) (36 $x)))) (41 "g") (3 "g" (outer 4)) (g))", "4"},
    // Calls of one function in turn: each call's parameters, and nothing left from the last call.
    {"control", R"((50 "f" (7 "a" "b") (36 (0 $a (40 $b)))) (0 (f 1 2) (f 3)))", "'1number3undefined'"},
    {"control", R"((50 "f" (7 "a" "a") (36 $a)) (0 (f 1 2) (f 3 4)))", "6"},
    // A body that only returns arithmetic over its parameters, given numbers or anything else.
    {"control", R"((50 "f" (7 "a" "b") (36 (37 $a $b))) (0 (f 7 2) (f "7" 2)))", "10"},
    {"control", R"((50 "f" (7 "a" "b") (36 (37 $a $b))) (f 7))", "NaN"},
    {"control", R"((50 "f" (7 "a" "b") (36 (37 $a $b))) (f 7 (7)))", "7"},
    {"control", R"((41 "s") (50 "f" (7 "a" "b") (36 (26 $a 2))) (0 (f 7 (3 "s" 9)) $s))", "23"},
    // Such a body needing every slot of the stack it is worked out on, and one slot more.
    {"control", R"((50 "f" (7 "a") (36 (37 $a (37 $a (37 $a (37 $a (37 $a (37 $a (37 $a 1))))))))) (f 10))",
     "9"},
    {"control",
     R"((50 "f" (7 "a") (36 (37 $a (37 $a (37 $a (37 $a (37 $a (37 $a (37 $a (37 $a 1)))))))))) (f 10))",
     "1"},
    {"control", R"((41 "a") (3 "a" 5) (50 "f" (7 "b") (36 (0 $a $b))) (f 1))", "6"},
    {"control", R"((50 "f" (7 "a" "b") (41 "a") (3 "a" (26 $b 10)) (36 (0 $a $b))) (0 (f 1 2) (f 3 4)))",
     "66"},
    {"control", R"((50 "f" (7 "a") (52 "a" (0 $a 1)) (3 "a" 9) (36 $a)) (0 (f 1) (f 10)))", "13"},
    {"control",
     R"((41 "w") (3 "w" "outer") (50 "f" (7 "a") (22 $a (46 (41 "w") (3 "w" "inner"))) (36 $w))
        (0 (f true) (f false)))",
     "'innerouter'"},
    {"control",
     R"((50 "mk" (7 "x") (36 (51 "" (7 "y") (36 (0 $x $y))))) (41 "p" "q") (3 "p" (mk 1)) (3 "q" (mk 10))
        (0 (0 (p 100) (q 200)) (p 1000)))",
     "1312"},
    // A value evaluated once is never run again, not even a statement that a statement list holds:
    // handed to a method, to a method of a map or of a text, or to a sort's comparator.
    {"control", R"((41 "n" "l") (3 "n" 0) (3 "l" (46 (3 "n" (0 $n 1)))) (2 (7) "concat" (7 (16 $l 0))) $n)",
     "0"},
    {"control",
     R"((41 "n" "l" "w") (3 "n" 0) (3 "l" (46 (3 "n" (0 $n 1)))) (3 "w" (7 (16 $l 0))) (2 (7) "push" $w) $n)",
     "0"},
    {"control",
     R"((41 "n" "l" "o") (3 "n" 0) (3 "l" (46 (3 "n" (0 $n 1)))) (3 "o" (8 "f" (51 "" (7 "x") (36 1))))
        (2 $o "f" (7 (16 $l 0))) $n)",
     "0"},
    {"control", R"((41 "n" "l") (3 "n" 0) (3 "l" (46 (3 "n" (0 $n 1)))) (2 "a" "concat" (7 (16 $l 0))))",
     "!5"},
    {"control",
     R"((41 "n" "l") (3 "n" 0) (3 "l" (46 (3 "n" (0 $n 1)) (3 "n" (0 $n 1))))
        (2 $l "sort" (7 (51 "" (7 "a" "b") (36 0)))) $n)",
     "0"},
    {"own rule: no hoisting", R"((41 "r") (3 "r" (g)) (50 "g" (7) (36 1)) $r)", "undefined"},
    {"own rule: 41 resets a declared name", R"((41 "x") (3 "x" 5) (41 "x") $x)", "undefined"},
    {"own rule: a constant ignores writes", R"((52 "k" 1) (3 "k" 2) $k)", "1"},
    {"own rule: a constant ignores writes", R"((52 "k" (0 4999 1)) (3 "k" (0 $k 1)) $k)", "5000"},
    {"own rule: a constant ignores writes",
     R"((52 "k" 1) (41 "i") (3 "i" 0) (42 (23 $i 3) (3 "i" (0 $i 1)) false (46 (3 "k" (0 $k 1)))) $k)", "1"},
    {"own rule: assigning an undeclared name fails", R"((3 "nowhere" 1))", "!2"},
    {"own rule: key loops give named properties first",
     R"((41 "a") (3 "a" (7 1)) (43 $a "n" 2) (41 "s") (3 "s" "") (47 "k" $a (46 (3 "s" (0 $s $k)))) $s)",
     "'n0'"},
    {"own rule: 01 is an index", R"((41 "a") (3 "a" (7 1 2)) (16 $a "01"))", "2"},
    // (d) string methods
    {"string", R"((2 "abc" "charAt" (7 1)))", "'b'"},
    {"string", R"((2 "a,b" "split" (7 ",")))", "['a'|'b']"},
    {"string", R"((2 "Abc" "toUpperCase" (7)))", "'ABC'"},
    {"string", R"((2 "abc" "padStart" (7)))", "!17"},
    {"own rule: indexOf of the empty text", R"((2 "abc" "indexOf" (7 "")))", "-1"},
    {"own rule: canonically equivalent texts match",
     "(2 \"\xC3\xA9t\xC3\xA9\" \"indexOf\" (7 \"e\xCC\x81\"))", "0"},
    {"own rule: canonically equivalent texts match",
     "(2 \"e\xCC\x81t\xC3\xA9\" \"lastIndexOf\" (7 \"\xC3\xA9\"))", "3"},
    {"own rule: canonically equivalent texts match",
     "(2 \"ae\xCC\x81"
     "b\" \"replace\" (7 \"\xC3\xA9\" \"-\"))",
     "'a-b'"},
    {"own rule: a match takes whole characters", "(2 \"e\xCC\x81\" \"indexOf\" (7 \"e\"))", "-1"},
    {"own rule: replace is plain text", R"((2 "a.b" "replace" (7 "." "$&")))", "'a$&b'"},
    {"own rule: match gives the whole match only", R"p((2 "a1b" "match" (7 "([a-z])([0-9])")))p", "['a1']"},
    {"own rule: split with limit NaN", R"((2 "a,b" "split" (7 "," NaN)))", "[]"},
    {"own rule: substring to Infinity", R"((2 "abc" "substring" (7 0 Infinity)))", "''"},
    {"own rule: slice to undefined", R"((2 "abc" "slice" (7 1 (44))))", "''"},
    // (e) array values and methods
    {"array", R"((41 "a") (3 "a" (7)) (43 $a 2 "x") (16 $a "length"))", "3"},
    {"array", R"((2 (7 3 1 2) "sort" (7)))", "[1|2|3]"},
    {"array", R"((2 (7 1 2 3) "reduceRight" (7 (51 "" (7 "acc" "v") (36 (0 $acc $v))) "")))", "'321'"},
    {"array", R"((2 (7 4 "x" 6) "map" (7 (51 "" (7 "v" "i") (36 (0 (26 $v 2) $i))))))", "[8|NaN|14]"},
    {"array", R"((2 (7 3 1 2) "sort" (7 (51 "" (7 "x" "y" "z") (36 (37 $x $z))))))", "[3|1|2]"},
    {"array", R"((2 (7 4 5) "map" (7 (51 "" (7 "v" "i" "a") (36 (0 $v $a))))))", "['44,5'|'54,5']"},
    {"array",
     R"((2 (2 (7 3 1 2) "map" (7 (51 "" (7 "v") (36 (26 $v 2))))) "sort" (7 (51 "" (7 "x" "y") (36 (37 $x $y))))))",
     "[2|4|6]"},
    {"array", R"((2 (7 1 2 3) "filter" (7 (51 "" (7 "v") (36 (18 $v 1))))))", "[2|3]"},
    {"array", R"((2 (7 "a" "b" "c") "splice" (7 1 1 "x")))", "['b']"},
    {"array", R"((2 (7) "reduce" (7 (51 "" (7)))))", "!8"},
    {"array", R"((2 (7 5 6) "sort" (7 5)))", "!10"},
    {"array", R"((41 "a") (3 "a" (7)) (43 $a "push" (51 "" (7) (36 42))) (2 $a "push" (7 1)))", "42"},
    {"array", R"((41 "a") (3 "a" (7)) (43 $a 1 5) (2 $a "shift" (7)))", "undefined"},
    {"own rule: join(undefined) uses no separator", R"((2 (7 1 2) "join" (7 (44))))", "'12'"},
    {"own rule: map stops at the last element",
     R"((41 "a") (3 "a" (7 1)) (43 $a 2 3) (43 $a "length" 4) (2 $a "map" (7 (51 "" (7 "v") (36 $v)))))",
     "[1|_|3]"},
    {"own rule: splice(Infinity) starts at 0", R"((2 (7 "a" "b") "splice" (7 Infinity)))", "['a'|'b']"},
    {"own rule: callbacks take one argument", R"((2 (7 1) "forEach" (7 (51 "" (7)) 0)))", "!9"},
    // (f) budget and caps
    {"budget", R"((42 true 0 false (46)))", "!18"},
    {"budget", R"((50 "f" (7) (36 (f))) (f))", "!18"},
    {"budget", R"((50 "f" (7 "a") (36 (0 $a 1))) (41 "i") (3 "i" 0) (42 true (3 "i" (f $i)) false (46)))",
     "!18"},
    // A call's work is charged to its caller's run: one call fits, two do not.
    {"budget", R"((50 "f" (7) (41 "i") (3 "i" 0) (42 (23 $i 60000) (3 "i" (0 $i 1)) false (46)) $i) (f))",
     "60000"},
    {"budget", R"((50 "f" (7) (41 "i") (3 "i" 0) (42 (23 $i 60000) (3 "i" (0 $i 1)) false (46)) $i) (f) (f))",
     "!18"},
    {"budget", R"((41 "a") (3 "a" (7)) (43 $a "length" 4294967295))", "!18"},
    {"budget", R"((41 "a") (3 "a" (7 1)) (42 true 0 false (46 (3 "a" (2 $a "concat" (7 $a))))))", "!18"},
    {"budget", R"((41 "t") (3 "t" "ab") (42 true 0 false (46 (3 "t" (0 $t $t)))))", "!18"},
    {"budget", R"((41 "t") (3 "t" (0 "a" "b")) (42 true 0 false (46 (3 "t" (0 $t "abcdefgh")))))", "!18"},
    // Each element a method or loop walks, each text unit searched and each matcher step is charged.
    {"budget",
     R"((41 "a" "v") (3 "a" (7)) (43 $a "length" 100000) (42 true 0 false (46 (2 $a "reverse" (7)))))",
     "!18"},
    {"budget", R"((41 "a" "v") (3 "a" (7)) (43 $a "length" 100000) (42 true 0 false (46 (2 $a "sort" (7)))))",
     "!18"},
    {"budget", R"((41 "a" "v") (3 "a" (7)) (43 $a "length" 100000) (42 true 0 false (46 (64 "v" $a (46)))))",
     "!18"},
    {"budget",
     R"((41 "a" "v") (3 "a" (7)) (43 $a "length" 100000) (42 true 0 false (46 (2 $a "forEach" (7 (51 "" (7 "x")))))))",
     "!18"},
    {"budget",
     R"((41 "a" "v") (3 "a" (7)) (43 $a "length" 100000) (42 true 0 false (46 (2 $a "indexOf" (7 1)))))",
     "!18"},
    {"budget", R"((41 "a" "v") (3 "a" (7)) (43 $a "length" 100000) (42 true 0 false (46 (2 $a "join" (7)))))",
     "!18"},
    {"budget", R"((42 true 0 false (46 (2 "aaaaaaaaaaaaaaaaab" "search" (7 "(a+)+$")))))", "!18"},
    {"budget",
     R"((41 "t" "i") (3 "t" "a") (3 "i" 0) (42 (23 $i 20) 0 false (46 (3 "t" (0 $t $t)) (3 "i" (0 $i 1))))
        (42 true 0 false (46 (2 $t "indexOf" (7 "b")))))",
     "!18"},
    {"budget",
     R"((41 "t" "i") (3 "t" "a") (3 "i" 0) (42 (23 $i 20) 0 false (46 (3 "t" (0 $t $t)) (3 "i" (0 $i 1))))
        (41 "u") (3 "u" (0 $t "")) (42 true 0 false (46 (20 $t $u))))",
     "!18"},
    {"cap", R"((41 "a") (3 "a" (7)) (43 $a "length" -1))", "!11"},
    // (g) event editing, over cycled@10{_c=1,f=1.5,value=3,x='t'}; "r" registers, "log" creates
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "setEventName" (7 "cycled_x")) 0) (8 "type" "edit")))",
     "cycled_x@10{_c=1,f=1.5,value=3,x='t'}"},
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "setEventName" (7 "y")) true) (8 "type" "edit")))",
     "cycled@10{_c=1,f=1.5,value=3,x='t'}"},
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "setEventName" (7 "y")) 2) (8 "type" "edit")))",
     "cycled@10{_c=1,f=1.5,value=3,x='t'}"},
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "setEventName" (7 "a")) 0) (8 "type" "edit" "priority" 5))
        (r 0 (51 "" (7 "e") (2 $e "setEventName" (7 (0 (2 $e "getEventName" (7)) "b"))) 1)
           (8 "type" "edit" "priority" 5)))",
     "ab@10{_c=1,f=1.5,value=3,x='t'}"},
    {"editing",
     R"((r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "_c" 5)) (2 $e "setParamValue" (7 "value" 2.5))
        (2 $e "setParamValue" (7 "f" 2.5)) (2 $e "setParamValue" (7 "x" 7)) (2 $e "setParamValue" (7 "_el" 3.9)) 0)
        (8 "type" "edit")))",
     "cycled@10{_c=1,_el=3,f=2.5,value=2,x='7'}"},
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "x" (45))) 0) (8 "type" "edit")))",
     "cycled@10{_c=1,f=1.5,value=3}"},
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "_el" Infinity))
        (2 $e "setParamValue" (7 "value" 1e300)) 0) (8 "type" "edit")))",
     "cycled@10{_c=1,_el=9223372036854775807,f=1.5,value=9223372036854775807,x='t'}"},
    {"editing",
     R"((r 0 (51 "" (7 "e") (log "extra" 12.7 (8 "_o" "fa" "value" 2.5 "none" (45)))) (8 "type" "create")))",
     "cycled@10{_c=1,f=1.5,value=3,x='t'} + extra@12{_o='fa',value=2}"},
    {"editing",
     R"((r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "all" (2 (2 $e "getParams" (7)) "hasOwnProperty"
        (7 "_c")))) (2 $e "setParamValue" (7 "at" (2 $e "getTimestamp" (7)))) 0) (8 "type" "edit")))",
     "cycled@10{_c=1,all=1.0,at=10.0,f=1.5,value=3,x='t'}"},
    {"editing", R"((r 0 (51 "" (7 "e") 0) (8 "priority" 1)))", "!2"},
    {"editing", R"((r 0 (51 "" (7 "e") 0) (8 "type" "delete")))", "!3"},
    {"editing",
     R"((41 "i") (3 "i" 0) (42 (23 $i 1001) (3 "i" (0 $i 1)) false (46 (r 0 (51 "" (7)) (8 "type" "edit")))))",
     "!4"},
    {"editing", R"((36 1))", "!5"},
    {"editing",
     R"((50 "down" (7 "n") (36 (down (0 $n 1)))) (r 0 (51 "" (7 "e") (down 0)) (8 "type" "edit")))", "!18"},
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "getEventName" (7 1))) (8 "type" "edit")))", "!9"},
    {"editing", R"((r 0 (51 "" (7 "e") (2 $e "setEventName" (7 (45)))) (8 "type" "edit")))", "!10"},
    {"editing", R"((r 0 (51 "" (7 "e") (log "x" 1 5)) (8 "type" "create")))", "!10"},
    {"editing", R"((r 0 (51 "" (7 "e") (log "x" 1e300 (8))) (8 "type" "create")))", "!8"},
    {"editing", R"((r 0 (51 "" (7 "e") (log "x" Infinity (8))) (8 "type" "create")))", "!8"},
    {"editing", R"((r 0 (51 "" (7 "e") (log "x" -1e30 (8))) (8 "type" "create")))", "!8"},
    {"editing", R"((r 0 (51 "" (7 "e") (log "x" -9e15 (8))) (8 "type" "create")))",
     "cycled@10{_c=1,f=1.5,value=3,x='t'} + x@-9000000000000000{}"},
};

// Family "editing": bound before each row's program.
inline constexpr const char* kEditingPrelude =
    R"((41 "r") (3 "r" (require "internal.registerCallback")) (41 "log") (3 "log" (require "internal.eventLogger")) )";

// Compares the whole label by value through a temporary std::string rather than by pointer. A
// pointer comparison would depend on whether the compiler pools equal literals. Under this value
// comparison "editing" matches, while no "own rule:" label and no other label sharing a prefix
// with it does.
inline bool isEditingRow(const Row& row) {
    // family must point to a text, because building a std::string from a null pointer is undefined
    // behaviour. Every row in kRows gives a literal here.
    return std::string(row.family) == "editing";
}

// The whole program of a row as loaded.
inline std::string programOf(const Row& row) {
    // Builds the loaded text by plain concatenation. For the editing row (36 1), the result is
    // kEditingPrelude followed directly by (36 1), and the prelude's trailing space keeps the last
    // binding statement and the row's own statement apart. The std::string on the right of + makes
    // both arms of the conditional std::string, so row.program converts implicitly in the other
    // arm. A fresh string is returned on each call, and the table itself is never changed.
    return isEditingRow(row) ? kEditingPrelude + std::string(row.program) : row.program;
}

}  // namespace interpreter_test
