#pragma once
// Between the emulated kernel and the port table: what raising a fault needs of the port it then
// waits on.
#include "platform/mach/mach_types.h"

// Whether `thread` is the one that last received on `port`, or on the set that holds it: a message
// it sends there and then waits on would be taken by nobody while it waits.
bool mach_port_last_receiver_is(mach_port_name_t port, thread_t thread) noexcept;
// mach_port_allocate of a receive right, waiting while every name of the table is taken.
kern_return_t mach_port_allocate_waiting(mach_port_name_t* name) noexcept;
