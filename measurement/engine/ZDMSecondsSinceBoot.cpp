/*
 * Gives the seconds since boot by the shared clock, or -1 when boot time is unknown or zero.
 */
#include "measurement/engine/ZDMSecondsSinceBoot.h"

#include "platform/dispatch/Clock.h"

double ZDMSecondsSinceBoot() {
    const auto clock = Clock::shared();
    const auto bootTime = clock->bootTime();
    if (!bootTime || *bootTime == 0) return -1;
    return clock->now() - *bootTime;
}
