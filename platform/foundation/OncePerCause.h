#pragma once
// Messages a user can act on are said once per cause in a run: a disk that is full or read-only
// fails every write the same way, and one line naming the file and the reason says all there is.
#include <string>

// True the first time `cause` (e.g. the file and the reason) is asked about in this process, false
// afterwards. resetAllForTesting() forgets every cause.
bool firstTimeFor(const std::string& cause);
