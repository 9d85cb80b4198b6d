#pragma once
// Between the emulated kernel and the port table: what raising a fault needs of the port it then
// waits on.
#include "platform/mach/mach_types.h"

// Whether a fault of `thread` can wait on `port` for its answer. Not when the thread holds the port
// table (the fault came from inside it, and the table stays held), nor when it is the one that last
// received on `port`, or on the set that holds it: a message it sent there would be taken by nobody
// while it waits. A port that takes no messages is left to the send to refuse.
bool mach_port_takes_faults_of(mach_port_name_t port, thread_t thread) noexcept;
// mach_port_allocate of a receive right, waiting while every name of the table is taken.
kern_return_t mach_port_allocate_waiting(mach_port_name_t* name) noexcept;
