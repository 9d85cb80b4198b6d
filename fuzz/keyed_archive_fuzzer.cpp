// Keyed archives are read back from files on disk: whatever they hold ends in an object made only
// of the listed classes, or in an error. Their property list is read in place, which must give what
// libplist reads from the same bytes, or refuse them for the same reason.
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/testing/PlistDigest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ArchiveClassList classes = {
        ArchiveClass::platform("NSArray"), ArchiveClass::platform("NSDictionary"),
        ArchiveClass::platform("NSDate"),  ArchiveClass::platform("NSString"),
        ArchiveClass::platform("NSData"),  ArchiveClass::platform("NSNumber"),
    };
    const Data bytes(data, data + size);
    if (const std::string difference = PlistDigest::differenceOfReadings(bytes); !difference.empty()) {
        std::fprintf(stderr, "%s\n", difference.c_str());
        std::abort();
    }
    Error error;
    KeyedUnarchiver::unarchivedObject(bytes, classes, &error);
    return 0;
}
