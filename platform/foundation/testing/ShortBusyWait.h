#pragma once
// For a test's lifetime, stores wait a tenth of a second for another program instead of five, so a
// test that holds a store from another process does not sit out the real wait at every write.
#include "platform/foundation/SQLiteBusy.h"

struct ShortBusyWait {
    ShortBusyWait() { setSQLiteBusyWaitMilliseconds(100); }
    ~ShortBusyWait() { setSQLiteBusyWaitMilliseconds(saved); }
    ShortBusyWait(const ShortBusyWait&) = delete;
    ShortBusyWait& operator=(const ShortBusyWait&) = delete;
    const int saved = sqliteBusyWaitMilliseconds();
};
