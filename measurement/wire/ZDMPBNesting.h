#pragma once
// How deep a program may nest, said once for the two that walk it. The decoder refuses elements of
// a recursive message (a RuntimeEntity inside a RuntimeEntity, an EventParam inside an
// EventParam) nested deeper than this, counting the outermost; the event-editing interpreter
// converts and evaluates no deeper than this. So a program the interpreter could run is never
// refused as it arrives, and neither recursion can run a thread out of stack.
inline constexpr int kZDMPBMaxNesting = 512;
