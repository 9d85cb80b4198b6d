#pragma once
// Seeds that take the fuzzer into every command family and method, in the compact text form of
// ProgramText.h: programs that run through (each family's usual and edge cases together), and
// one-statement programs that end in a failure (each a check the family makes of its arguments).
// A program stops at its first failure, so a failing case never shares a program with others.
#include "measurement/interpreter/tests/ProgramText.h"

namespace interpreter_test {

inline const ProgramSource kRunThroughPrograms[] = {
    // Arithmetic, bitwise, comparison and logic over every kind of operand.
    {R"~((41 "r") (3 "r" (7 (0 1 2) (0 "a" 1) (0 1 "a") (0 (7 1) (8)) (0 true (45)) (0 (44) 1) (0 "" (51 "f" (7)))
        (37 5 "2") (37 "x" 1) (26 3 "4") (26 (7) 2) (10 1 0) (10 -1 0) (10 0 0) (25 7 -3) (25 -7 0) (25 5.5 2)
        (27 5) (27 "3") (27 (7)) (27 true) (32 1 2) (33 "a" "b") (34 7) (35 "x")
        (56 12 10) (59 12 3) (62 5 1) (58 0) (58 "7") (57 1 31) (57 1 -1) (60 -16 2) (61 -16 2) (61 1.9 0)
        (56 NaN Infinity) (59 4294967296 1) (62 "x" 1)
        (12 1 "1") (12 (45) (44)) (12 true 1) (12 "a" "a") (12 (7) (7)) (12 (8) "[object Object]") (12 (45) 0)
        (29 1 2) (29 "a" "a") (20 1 1) (20 "1" 1) (20 NaN NaN) (20 (45) (45)) (21 1 "1") (21 (7) (7))
        (23 1 2) (23 "a" "b") (23 "10" 9) (23 NaN 1) (23 (7 2) (7 10)) (18 2 1) (18 "b" "a") (19 1 1)
        (19 "a" "b") (24 1 2) (24 "b" "a") (24 (45) 0) (18 (44) 0)
        (1 1 2) (1 0 2) (30 0 "x") (30 1 2) (28 0) (28 "") (28 (7)) (28 (45)) (28 "x")
        (40 1) (40 "a") (40 true) (40 (44)) (40 (45)) (40 (7)) (40 (8)) (40 (51 "" (7))) (40 $r)))
        $r)~"},
    // Numbers and texts at the edges of conversion.
    {R"~((41 "t") (3 "t" (7 (0 "" 1e21) (0 "" 1e-7) (0 "" 123.456) (0 "" -0) (0 "" NaN) (0 "" Infinity)
        (0 "" -Infinity) (0 "" 5e-324) (0 "" 1.7976931348623157e308) (0 "" 0.1) (0 "" 100) (0 "" 1e100)
        (0 "" 123456789012345680000) (0 "" -1.5e-10) (0 "" true) (0 "" (45)) (0 "" (7 1 2))
        (37 " 12 " 0) (37 "" 0) (37 "1e3" 0) (37 "-1.5e-3" 0) (37 ".5" 0) (37 "5." 0) (37 "Infinity" 0)
        (37 "-Infinity" 0) (37 "12px" 0) (37 "0x10" 0) (37 "1e" 0) (37 "e5" 0) (37 "--1" 0) (37 "\t\n 7 " 0)
        (37 "1e-99999999999999999999" 0) (37 "-1e-99999999999999999999" 0) (37 "1e99999999999999999999" 0)
        (37 "12345678901234567890123456789012345678.9" 0) (37 "1.000000000000000000000000000000000000000001" 0)
        (37 "0.0000000000000000000000000000000000000000000000001" 0) (37 "000012" 0) (37 (7 5) 0)
        (37 (7 1 2) 0) (37 (7) 0) (37 (45) 0) (37 (44) 0) (37 true 0)))
        $t)~"},
    // Variables, constants, blocks, properties of arrays, maps, functions and texts.
    {R"~((41 "a" "m" "f" "n") (52 "k" 3 "j" "x") (3 "a" (7 1 2 3)) (3 "m" (8 "p" 1 "q" (7 2) "r" (8 "s" 4)))
        (50 "f" (7 "x" "y") (36 (0 $x $y))) (43 $f "tag" 5) (16 $f "tag") (16 $f "name")
        (53 (41 "n") (3 "n" 4) (3 "a" (7 $n $k))) (53 (52 "k" 9) $k)
        (16 $a 0) (16 $a "0") (16 $a 1.5) (16 $a -1) (16 $a "length") (16 $a "x") (17 $a 99) (16 $a (7 1))
        (43 $a 5 7) (43 $a "length" 2) (43 $a "length" 8) (43 $a "k" 1) (43 $a 1 (45)) (16 $a 6)
        (16 $m "p") (17 $m "q") (16 $m "nothing") (43 $m "p" 9) (43 $m "new" (7)) (16 (16 $m "r") "s")
        (16 "text" 1) (16 "text" "length") (16 "text" 9) (16 "text" "x") (16 "text" -1) (16 5 "x") (16 (45) "x")
        (43 5 "x" 1) (43 "s" 0 "t") (15 (0 "" "a")) (3 (0 "" "n") 5) (40 (15 "a"))
        (3 "n" (13 1 2 (0 $k 1))) (16 (8 1 2) 1) (8 (7 1) 2 true 3) $n)~"},
    // Control flow: if, the conditional, switch with fall-through and default, lists, functions.
    {R"~((41 "s" "g" "r") (3 "s" "")
        (22 1 (46 (3 "s" (0 $s "a")))) (22 0 (46 (3 "s" (0 $s "b"))) (46 (3 "s" (0 $s "c")))) (22 0 1)
        (22 "x" "y" "z") (39 1 "p" "q") (39 (45) "p" "q")
        (38 2 (7 1 2 3) (7 (46 (3 "s" (0 $s 1))) (46 (3 "s" (0 $s 2))) (46 (3 "s" (0 $s 3)) (4)) (46 (3 "s" (0 $s 4)))))
        (38 9 (7 1 2) (7 (46 (3 "s" (0 $s "x"))) (46) (46 (3 "s" (0 $s "default")))))
        (38 1 (7 1 2) (7))
        (38 "1" (7 1 "1") (7 (46 (3 "s" (0 $s "no"))) (46 (3 "s" (0 $s "yes")))))
        (3 "g" (51 "g" (7 "n") (22 (24 $n 1) (46 (36 1))) (36 (26 $n (g (37 $n 1))))))
        (3 "r" (7 (g 5) (g 0) ((51 "" (7 "a" "b") (36 (7 $a $b))) 1) ((51 "" (7) (36)))
            ((51 "" (7) (0 1 1))) ((51 "" (7 "x") (38 $x (7 1) (7 (46 (36 "one"))))) 1)))
        (5 (46 (3 "s" (0 $s "!")))) (9 (7)) (46) (53) (0 $s $r))~"},
    // Loops: counted, while and do-while, over keys and elements, with break, continue and return.
    {R"~((41 "i" "s" "k" "f" "o") (3 "s" "") (3 "i" 0)
        (63 (7 "i") (23 $i 5) (3 "i" (0 $i 1)) (46 (22 (12 $i 1) (46 (6))) (22 (12 $i 4) (46 (4))) (3 "s" (0 $s $i))))
        (63 (7) (23 (16 $s "length") 8) (3 "s" (0 $s "-")) (46))
        (3 "i" 0) (42 (23 $i 3) (3 "i" (0 $i 1)) false (46 (3 "s" (0 $s "w"))))
        (42 false 0 true (46 (3 "s" (0 $s "d"))))
        (42 true (3 "i" (0 $i 1)) false (46 (22 (18 $i 6) (46 (4))) (22 (12 $i 5) (46 (6)))))
        (3 "o" (8 "a" 1 "b" 2))
        (47 "k" $o (46 (3 "s" (0 $s $k)))) (54 "k" (7 5 6) (46 (3 "s" (0 $s $k))))
        (55 "k" "ab" (46 (3 "s" (0 $s $k)) (3 "k" "z"))) (47 "k" 5 (46))
        (64 "k" (7 1 2 3) (46 (22 (12 $k 2) (46 (6))) (3 "s" (0 $s $k)))) (65 "k" "xyz" (46 (3 "s" (0 $s $k)) (4)))
        (66 "k" (7 (7 1) (8)) (46 (3 "k" 0)))
        (3 "f" (51 "" (7) (64 "k" (7 1 2) (46 (36 (26 $k 10)))) (36 0)))
        (3 "f" (51 "" (7) (63 (7 "i") (23 $i 9) (3 "i" (0 $i 1)) (46 (22 (12 $i 7) (46 (36 $i))))) (36 -1)))
        (3 "f" (51 "" (7) (42 true 0 false (46 (36 "w"))))) (0 $s (f)))~"},
    // Host modules: configuration values, app metadata, the loggers and the platform's version.
    {R"~((41 "cfg" "meta" "logger" "p" "out") (3 "cfg" (require "internal.remoteConfig")) (3 "meta" (require "internal.appMetadata"))
        (3 "logger" (require "internal.logger")) (3 "p" (require "internal.platform"))
        (3 "out" (7 (2 $cfg "getValue" (7 "measurement.upload.max_bundles" 0)) (2 $cfg "getValue" (7 "nothing" "fallback"))
            (2 $cfg "getValue" (7 5 (45))) (meta) (16 (meta) "zor_version") (2 $p "getVersion" (7)) (p) (cfg) (logger)
            (require "internal.nothing") (require "internal.logger")
            (2 $logger "log" (7 "plain")) (2 $logger "log" (7 2 "verbose %@" 1)) (2 $logger "log" (7 3 "debug" (7 1)))
            (2 $logger "log" (7 5 "warning" "a" "b" "c" "d")) (2 $logger "log" (7 6 "error")) (2 $logger "log" (7 "9" "other"))
            (2 $logger "log" (7 NaN "nan")) (2 $logger "log" (7 1e300 "huge"))
            (2 (16 $logger "silent") "log" (7 6 "quiet")) (2 (16 $logger "unmonitored") "log" (7 5 "unmonitored"))
            ((16 $logger "silent")) (40 $logger)))
        $out)~"},
    // Every event accessor and edit, events logged with each kind of parameter, and created events.
    {R"~((41 "r" "log") (3 "r" (require "internal.registerCallback")) (3 "log" (require "internal.eventLogger"))
        (r 5 (51 "" (7 "e") (2 $e "setParamValue" (7 "sum" (0 (2 $e "getParamValue" (7 "value")) (2 $e "getTimestamp" (7)))))
            (2 $e "setParamValue" (7 "missing" (2 $e "getParamValue" (7 "nothing")))) (2 $e "setParamValue" (7 "f" 2))
            (2 $e "setParamValue" (7 "value" 2.5)) (2 $e "setParamValue" (7 "x" 7)) (2 $e "setParamValue" (7 "_c" 9.5))
            (2 $e "setParamValue" (7 "_syn" 3.7)) (2 $e "setParamValue" (7 "_err" "4")) (2 $e "setParamValue" (7 "_el" 1e30))
            (2 $e "setParamValue" (7 "list" (7 1 "a" true (7 2) (8 "k" 1)))) (2 $e "setParamValue" (7 "map" (8 "k" (7 1) "n" (45))))
            (2 $e "setParamValue" (7 "b" true)) (2 $e "setParamValue" (7 "u" (44))) (2 $e "setParamValue" (7 "n" (45)))
            (2 $e "setParamValue" (7 "big" 1e300)) (2 $e "setParamValue" (7 "neg" -0)) (2 $e "setParamValue" (7 "t" "text"))
            (2 $e "setParamValue" (7 "n" (40 (2 $e "getParams" (7))))) (2 $e "setParamValue" (7 "all" (2 $e "getParams" (7))))
            (2 $e "setEventName" (7 (0 (2 $e "getEventName" (7)) "_x"))) (2 $e "setEventName" (7 5))
            (log "made" 11 (8 "k" "v" "n" 2 "r" 1.5 "b" false "l" (7 1 2) "m" (8 "x" 1)))
            (log "second" 1e12 (8)) (log 5 -3 (8 "nested" (8 "deep" (7 (8)))))
            (36 (8 "keep" true))) (8 "type" "edit" "priority" "1"))
        (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "x" "u")) 0) (8 "type" "edit"))
        (r 0 (51 "" (7 "e") (36 false)) (8 "type" "edit" "priority" -2))
        (r 0 (51 "" (7 "e") (2 $e "setEventName" (7 "renamed")) (36 (45))) (8 "type" "edit" "priority" 99))
        (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "z" 1)) (36 true)) (8 "type" "edit" "priority" NaN)))~"},
    // A callback that removes parameters and one whose edits are thrown away by its answer.
    {R"~((41 "r") (3 "r" (require "internal.registerCallback"))
        (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "value" (44))) (2 $e "setParamValue" (7 "f" (45)))) (8 "type" "edit"))
        (r 1 (51 "" (7 "e") (2 $e "setEventName" (7 "gone")) (36 "x")) (8 "type" "edit")))~"},
    {R"~((41 "r") (3 "r" (require "internal.registerCallback"))
        (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "value" 3)) (2 $e "setParamValue" (7 "f" 1.5)) 0) (8 "type" "edit")))~"},
    // Reads, writes and calls that quietly give undefined or ignore what they cannot use.
    {R"~((15 "missing") (15 (0 "mis" "sing")) (43 (7) -1 1) (2 5 "toString" (7)) (2 (7 1 2) "forEach" (7 (51 "" (7 "x") (4)))) (2 (7 1 2) "splice" (7 (7) 1)) (2 "abc" "replace" (7 "(" "x")) (2 "abc" "indexOf" (7)) (2 "abc" "lastIndexOf" (7)) (38 1 (7 1) (7 (46 (3 "nowhere" 1)))) (51 "f" (7 (7))) (50 5 (7)) (64 (7) (7 1) (46)) (65 "k" (7 1) (46 (3 "k" 2))) (2 (require "internal.logger") "log" (7 (7 (7)) "x")))~"},
    {R"~((52 "k" 1) (3 "k" 2) (41 "f") (3 "f" 5) (f) $k)~"},
    // Events logged outside a callback, a callback ending in a break, and values an event cannot hold.
    {R"~((41 "log") (3 "log" (require "internal.eventLogger")) (log "n" 1 (8)))~"},
    {R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (4)) (8 "type" "edit")))~"},
    {R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "a" (51 "" (7))))) (8 "type" "edit")))~"},
    {R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (41 "log") (3 "log" (require "internal.eventLogger")) (log "n" 1 (8 "f" (51 "" (7))))) (8 "type" "edit")))~"},
    {R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (41 "log") (3 "log" (require "internal.eventLogger")) (log (7 (7)) 1 (8))) (8 "type" "edit")))~"},
};

// Every array and text method, one call a program so that no failing call hides another: each runs
// after its fixture, with negative, missing and out-of-range arguments, regular expressions,
// locales and canonically equivalent texts.
inline constexpr const char* kArrayFixture =
    R"~((41 "a" "b") (3 "a" (7 3 1 (44) 2 1 "1" (45) NaN)) (43 $a 10 5) (3 "b" (7 4 2 5 1 3 "10" "9" (44) (45) true)))~";
inline const char* const kArrayCalls[] = {
    R"~((2 $a "indexOf" (7 1)))~",
    R"~((2 $a "indexOf" (7 1 2)))~",
    R"~((2 $a "indexOf" (7 1 -3)))~",
    R"~((2 $a "indexOf" (7 NaN)))~",
    R"~((2 $a "indexOf" (7 (44))))~",
    R"~((2 $a "indexOf" (7 1 99)))~",
    R"~((2 $a "indexOf" (7)))~",
    R"~((2 $a "lastIndexOf" (7 1)))~",
    R"~((2 $a "lastIndexOf" (7 1 3)))~",
    R"~((2 $a "lastIndexOf" (7 1 -9)))~",
    R"~((2 $a "lastIndexOf" (7 9)))~",
    R"~((2 $a "lastIndexOf" (7 1 99)))~",
    R"~((2 $a "lastIndexOf" (7)))~",
    R"~((2 $a "slice" (7)))~",
    R"~((2 $a "slice" (7 2)))~",
    R"~((2 $a "slice" (7 -2)))~",
    R"~((2 $a "slice" (7 1 -1)))~",
    R"~((2 $a "slice" (7 5 1)))~",
    R"~((2 $a "slice" (7 -99 99)))~",
    R"~((2 $a "slice" (7 "1" "x")))~",
    R"~((2 $a "hasOwnProperty" (7 1)))~",
    R"~((2 $a "hasOwnProperty" (7 8)))~",
    R"~((2 $a "hasOwnProperty" (7 "length")))~",
    R"~((2 $a "hasOwnProperty" (7 "x")))~",
    R"~((2 $a "hasOwnProperty" (7 -1)))~",
    R"~((2 $a "hasOwnProperty" (7 99)))~",
    R"~((2 $a "every" (7 (51 "" (7 "v") (36 (23 $v 9))))))~",
    R"~((2 $a "every" (7 (51 "" (7 "v" "i") (36 (23 $i 2))))))~",
    R"~((2 $a "some" (7 (51 "" (7 "v") (36 (12 $v 2))))))~",
    R"~((2 $a "some" (7 (51 "" (7) (36 false)))))~",
    R"~((2 (7) "some" (7 (51 "" (7)))))~",
    R"~((2 $a "forEach" (7 (51 "" (7 "v" "i" "all") (43 $all "seen" $i)))))~",
    R"~((2 $a "toString" (7)))~",
    R"~((2 (7 (7 1 2) (45) 3) "toString" (7)))~",
    R"~((2 $a "join" (7)))~",
    R"~((2 $a "join" (7 "")))~",
    R"~((2 $a "join" (7 (44))))~",
    R"~((2 $a "join" (7 1)))~",
    R"~((2 $a "filter" (7 (51 "" (7 "v" "i") (36 (25 $i 2))))))~",
    R"~((2 $a "map" (7 (51 "" (7 "v" "i") (36 (0 $v $i))))))~",
    R"~((2 (7 1 2 3) "reduce" (7 (51 "" (7 "x" "y" "i") (36 (0 $x $y))))))~",
    R"~((2 (7 1 2 3) "reduce" (7 (51 "" (7 "x" "y") (36 (26 $x $y))) 10)))~",
    R"~((2 (7 1 2 3) "reduceRight" (7 (51 "" (7 "x" "y") (36 (0 $x $y))))))~",
    R"~((2 (7 "a") "reduceRight" (7 (51 "" (7 "x" "y") (36 $y)) "z")))~",
    R"~((2 (7 5) "reduce" (7 (51 "" (7 "x" "y") (36 $y)))))~",
    R"~((2 $a "concat" (7)))~",
    R"~((2 $a "concat" (7 (7 9 (7 8)) 7 "s" (8))))~",
    R"~((2 (7) "concat" (7 (7))))~",
    R"~((2 $b "reverse" (7)))~",
    R"~((2 (7) "reverse" (7)))~",
    R"~((2 $b "sort" (7)))~",
    R"~((2 (7 3 1 2) "sort" (7 (51 "" (7 "x" "y") (36 (37 $y $x))))))~",
    R"~((2 (7 "b" "a" "c") "sort" (7 (51 "" (7 "x" "y") (36 (39 (23 $x $y) -1 1))))))~",
    R"~((2 (7 1 2) "sort" (7 (51 "" (7 "x" "y") (36 "x")))))~",
    R"~((2 (7 1 2) "sort" (7 (51 "" (7 "x" "y") (36 NaN)))))~",
    R"~((2 $b "push" (7)))~",
    R"~((2 $b "push" (7 1 2 3)))~",
    R"~((2 $b "pop" (7)))~",
    R"~((2 (7) "pop" (7)))~",
    R"~((2 $b "shift" (7)))~",
    R"~((2 (7) "shift" (7)))~",
    R"~((2 $b "unshift" (7)))~",
    R"~((2 $b "unshift" (7 0 -1)))~",
    R"~((2 $b "splice" (7)))~",
    R"~((2 $b "splice" (7 1)))~",
    R"~((2 $b "splice" (7 -2 1)))~",
    R"~((2 $b "splice" (7 1 0 "x" "y")))~",
    R"~((2 $b "splice" (7 0 99)))~",
    R"~((2 (7 1 2 3 4) "splice" (7 1 2 9)))~",
    R"~((2 (7 1 2 3) "splice" (7 "1" "1")))~",
    R"~((2 (7 1 2 3) "splice" (7 99 1 4)))~",
    R"~((2 (7 1 2 3) "splice" (7 -99 -1)))~",
    R"~((16 $a "push"))~",
    R"~((2 $a "hasOwnProperty" (7 "push")))~",
};
inline constexpr const char* kTextFixture = R"~((41 "t") (3 "t" " Héllo, Wörld, héllo "))~";
inline const char* const kTextCalls[] = {
    R"~((2 $t "charAt" (7)))~",
    R"~((2 $t "charAt" (7 2)))~",
    R"~((2 $t "charAt" (7 -1)))~",
    R"~((2 $t "charAt" (7 99)))~",
    R"~((2 $t "charAt" (7 "1")))~",
    R"~((2 $t "concat" (7)))~",
    R"~((2 $t "concat" (7 "!" 1 (7 2) (45) true)))~",
    R"~((2 $t "hasOwnProperty" (7 "length")))~",
    R"~((2 $t "hasOwnProperty" (7 1)))~",
    R"~((2 $t "hasOwnProperty" (7 99)))~",
    R"~((2 $t "hasOwnProperty" (7 "x")))~",
    R"~((2 $t "hasOwnProperty" (7 -1)))~",
    R"~((2 $t "hasOwnProperty" (7 1.5)))~",
    R"~((2 $t "indexOf" (7 "l")))~",
    R"~((2 $t "indexOf" (7 "l" 5)))~",
    R"~((2 $t "indexOf" (7 "") ))~",
    R"~((2 $t "indexOf" (7 "" 99)))~",
    R"~((2 $t "indexOf" (7 "zz")))~",
    R"~((2 $t "indexOf" (7 "l" -5)))~",
    R"~((2 "é" "indexOf" (7 "é")))~",
    R"~((2 "éx" "indexOf" (7 "é")))~",
    R"~((2 $t "lastIndexOf" (7 "l")))~",
    R"~((2 $t "lastIndexOf" (7 "l" 5)))~",
    R"~((2 $t "lastIndexOf" (7 "l" -1)))~",
    R"~((2 $t "lastIndexOf" (7 "")))~",
    R"~((2 $t "lastIndexOf" (7 "zz")))~",
    R"~((2 $t "lastIndexOf" (7 "" 3)))~",
    R"~((2 $t "lastIndexOf" (7 "l" NaN)))~",
    R"~((2 "aé" "lastIndexOf" (7 "é")))~",
    R"~((2 $t "match" (7 "l+")))~",
    R"~((2 $t "match" (7 "(h)(é)")))~",
    R"~((2 $t "match" (7 "zz")))~",
    R"~((2 $t "match" (7 "^\\s")))~",
    R"~((2 $t "replace" (7 "l" "L")))~",
    R"~((2 $t "replace" (7 "l" "[$&]")))~",
    R"~((2 $t "replace" (7 "(l)(l)" "$2$1$$")))~",
    R"~((2 $t "replace" (7 "zz" "q")))~",
    R"~((2 $t "replace" (7 "l" (51 "" (7 "m" "at") (36 (0 $m $at))))))~",
    R"~((2 $t "replace" (7 "é" (45))))~",
    R"~((2 $t "search" (7 "o+")))~",
    R"~((2 $t "search" (7 "zz")))~",
    R"~((2 $t "search" (7 "[a-z]{2}")))~",
    R"~((2 $t "slice" (7)))~",
    R"~((2 $t "slice" (7 3)))~",
    R"~((2 $t "slice" (7 -3)))~",
    R"~((2 $t "slice" (7 2 -2)))~",
    R"~((2 $t "slice" (7 9 2)))~",
    R"~((2 $t "slice" (7 -99 99)))~",
    R"~((2 $t "slice" (7 NaN "3")))~",
    R"~((2 $t "split" (7)))~",
    R"~((2 $t "split" (7 ",")))~",
    R"~((2 $t "split" (7 "," 1)))~",
    R"~((2 $t "split" (7 "")))~",
    R"~((2 $t "split" (7 "" 3)))~",
    R"~((2 $t "split" (7 "zz")))~",
    R"~((2 $t "split" (7 "," 0)))~",
    R"~((2 $t "split" (7 "," -1)))~",
    R"~((2 "" "split" (7 ",")))~",
    R"~((2 "" "split" (7 "")))~",
    R"~((2 "a,b,,c," "split" (7 ",")))~",
    R"~((2 $t "split" (7 (44))))~",
    R"~((2 $t "substring" (7)))~",
    R"~((2 $t "substring" (7 4)))~",
    R"~((2 $t "substring" (7 4 1)))~",
    R"~((2 $t "substring" (7 -3 99)))~",
    R"~((2 $t "substring" (7 NaN 2)))~",
    R"~((2 $t "toLowerCase" (7)))~",
    R"~((2 $t "toUpperCase" (7)))~",
    R"~((2 "İSTANBUL ß" "toLowerCase" (7)))~",
    R"~((2 "straße ﬀ" "toUpperCase" (7)))~",
    R"~((2 $t "toLocaleLowerCase" (7)))~",
    R"~((2 $t "toLocaleUpperCase" (7)))~",
    R"~((2 $t "trim" (7)))~",
    R"~((2 "  " "trim" (7)))~",
    R"~((2 "x" "trim" (7)))~",
    R"~((2 " 	y " "trim" (7)))~",
    R"~((2 $t "toString" (7)))~",
    R"~((16 $t "length"))~",
    R"~((16 $t 3))~",
};

// Each ends the load or the event in a failure: a wrong count or kind of arguments, an undeclared
// or constant name, an unknown method or module, a control value out of place, a callback's own
// failure.
inline const char* const kFailingPrograms[] = {
    R"~((3 "undeclared" 1))~",
    R"~((3 (0 "un" "declared") 1))~",
    R"~((3 5 1))~",
    R"~((3 "a"))~",
    R"~((52 "k"))~",
    R"~((52 5 1))~",
    R"~((41 5))~",
    R"~((15))~",
    R"~((8 "k"))~",
    R"~((16 1))~",
    R"~((43 (45) "x" 1))~",
    R"~((43 (44) "x" 1))~",
    R"~((43 (7) 1e10 1))~",
    R"~((43 (7) "length" -1))~",
    R"~((43 (7) "length" 1.5))~",
    R"~((40))~",
    R"~((2 (7) "nothing" (7)))~",
    R"~((2 "text" "nothing" (7)))~",
    R"~((2 (45) "x" (7)))~",
    R"~((2 (7) 5 (7)))~",
    R"~((2 (7) "push" 5))~",
    R"~((2 (7)))~",
    R"~((2 (8 "f" 1) "f" (7)))~",
    R"~((2 (7 1) "every" (7)))~",
    R"~((2 (7 1) "every" (7 5)))~",
    R"~((2 (7 1) "some" (7 "f")))~",
    R"~((2 (7 1) "forEach" (7 (45))))~",
    R"~((2 (7 1) "map" (7)))~",
    R"~((2 (7 1) "filter" (7 1)))~",
    R"~((2 (7) "reduce" (7 (51 "" (7 "x" "y") (36 $x)))))~",
    R"~((2 (7) "reduceRight" (7 (51 "" (7 "x" "y") (36 $x)))))~",
    R"~((2 (7 1) "reduce" (7)))~",
    R"~((2 (7 1 2) "sort" (7 5)))~",
    R"~((2 (7 1 2) "sort" (7 (51 "" (7 "x" "y") (3 "nowhere" 1)))))~",
    R"~((2 (7 1 2) "map" (7 (51 "" (7 "x") (3 "nowhere" 1)))))~",
    R"~((2 (7 1 2) "filter" (7 (51 "" (7 "x") (36 (3 "nowhere" 1))))))~",
    R"~((2 "abc" "charAt" (7 (7 (7)) 1 2)))~",
    R"~((2 "abc" "match" (7 "(")))~",
    R"~((2 "abc" "match" (7 "a" "q")))~",
    R"~((2 "abc" "search" (7 "[")))~",
    R"~((2 "abc" "replace" (7 "b" (51 "" (7) (3 "nowhere" 1)))))~",
    R"~((2 "abc" "split" (7 "," "x" 1)))~",
    R"~((2 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaab" "search" (7 "(a+)+$")))~",
    R"~((2 "abc" "toLocaleLowerCase" (7 5)))~",
    R"~((2 "abc" "concat" (7 (3 "nowhere" 1))))~",
    R"~((22))~",
    R"~((22 1 2 3 4))~",
    R"~((22 (3 "nowhere" 1) 1))~",
    R"~((39 1 2))~",
    R"~((38 1 2))~",
    R"~((38 1 (7 1) 5))~",
    R"~((38 1 (7 (3 "nowhere" 1)) (7)))~",
    R"~((13))~",
    R"~((13 1 (4)))~",
    R"~((5 1))~",
    R"~((5))~",
    R"~((4 1))~",
    R"~((6 1))~",
    R"~((36 1 2))~",
    R"~((4))~",
    R"~((36 1))~",
    R"~((51 "f"))~",
    R"~((51 "f" 5))~",
    R"~((41 "f") (3 "f" (51 "" (7) (3 "nowhere" 1))) (f))~",
    R"~((41 "f") (3 "f" (51 "" (7) (4))) (f))~",
    R"~((1 (3 "nowhere" 1) 1))~",
    R"~((30 0 (3 "nowhere" 1)))~",
    R"~((28))~",
    R"~((28 1 2))~",
    R"~((0 1))~",
    R"~((27))~",
    R"~((58))~",
    R"~((57 1))~",
    R"~((12 1))~",
    R"~((23 1 2 3))~",
    R"~((0 (3 "nowhere" 1) 1))~",
    R"~((63 1 2 3))~",
    R"~((63 5 true 0 (46)))~",
    R"~((63 (7 (7)) true 0 (46)))~",
    R"~((63 (7) true 0 5))~",
    R"~((63 (7) (3 "nowhere" 1) 0 (46)))~",
    R"~((63 (7) true (3 "nowhere" 1) (46)))~",
    R"~((63 (7) true 0 (46 (3 "nowhere" 1))))~",
    R"~((63 (7) true 0 (46)))~",
    R"~((42 true 0 false))~",
    R"~((42 (3 "nowhere" 1) 0 false (46)))~",
    R"~((42 true 0 (3 "nowhere" 1) (46)))~",
    R"~((42 true 0 false 5))~",
    R"~((42 true (3 "nowhere" 1) false (46)))~",
    R"~((42 true 0 true (46 (3 "nowhere" 1))))~",
    R"~((64 "k" 5 (46)))~",
    R"~((64 "k" (7 1) 5))~",
    R"~((64 "k" (7 1)))~",
    R"~((47 "k" (8 "a" 1) (46 (3 "nowhere" 1))))~",
    R"~((41 "a") (3 "a" (7 1)) (43 $a "length" 100000) (2 $a "reverse" (7)) (63 (7) true 0 (46 (2 $a "reverse" (7)))))~",
    R"~((41 "a") (3 "a" (7)) (63 (7) true 0 (46 (2 $a "push" (7 $a $a $a $a)) (3 "a" (2 $a "concat" (7 $a))))))~",
    R"~((41 "s") (3 "s" "ab") (63 (7) true 0 (46 (3 "s" (0 $s $s)))))~",
    R"~((42 true 0 false (46 (2 "aaaaaaaaaeaaaaaaab" "search" (7 "(a+)+$")))))~",
    R"~((41 "f") (3 "f" (51 "" (7) (f))) (f))~",
    R"~((require))~",
    R"~((require (3 "nowhere" 1)))~",
    R"~((2 (require "internal.remoteConfig") "getValue" (7 "k")))~",
    R"~((2 (require "internal.remoteConfig") "getValue" (7 (3 "nowhere" 1) 1)))~",
    R"~((2 (require "internal.logger") "log" (7)))~",
    R"~((2 (require "internal.logger") "log" (7 1 (3 "nowhere" 1))))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 5 (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7)) (8)))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7)) 5))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7)) (8 "type" "other")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7))))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7)) (8 "type" (7 (7)))))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (3 "nowhere" 1)) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (2 $e "getParamValue" (7))) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (2 $e "getEventName" (7 1))) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (2 $e "setEventName" (7 (45)))) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (2 $e "setParamValue" (7 "a"))) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (2 $e "nothing" (7))) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (41 "log") (3 "log" (require "internal.eventLogger")) (log "n" 1)) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (41 "log") (3 "log" (require "internal.eventLogger")) (log "n" 1 5)) (8 "type" "edit")))~",
    R"~((41 "r") (3 "r" (require "internal.registerCallback")) (r 0 (51 "" (7 "e") (41 "log") (3 "log" (require "internal.eventLogger")) (log "n" 1e300 (8))) (8 "type" "edit")))~",
    R"~((36 1))~",
    R"~((2 "hello" "match" (7 "l" "g")))~",
    R"~((2 "hello" "match" (7 "L" "gi")))~",
    R"~((2 "hello" "match" (7 "x*" "g")))~",
    R"~((2 "I" "toLocaleLowerCase" (7 "tr")))~",
    R"~((2 "i" "toLocaleUpperCase" (7 "tr-TR")))~",
    R"~((2 "I" "toLocaleLowerCase" (7 (7 "lt" "en"))))~",
    R"~((2 "i" "toLocaleUpperCase" (7 "az")))~",
};

}  // namespace interpreter_test
