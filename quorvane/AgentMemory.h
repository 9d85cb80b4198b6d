#pragma once
// How the agent's process holds its heap over a long run. Called first in main, before any thread
// starts or any database opens; the benchmarks of the agent and of its telemetry engine call it
// too, so they measure the same heap.
void configureAgentMemory();
