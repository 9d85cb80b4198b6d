// Keyed archives are read back from files on disk: whatever they hold ends in an object made only
// of the listed classes, or in an error.
#include "platform/foundation/KeyedArchiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ArchiveClassList classes = {
        ArchiveClass::platform("NSArray"), ArchiveClass::platform("NSDictionary"),
        ArchiveClass::platform("NSDate"),  ArchiveClass::platform("NSString"),
        ArchiveClass::platform("NSData"),  ArchiveClass::platform("NSNumber"),
    };
    Error error;
    KeyedUnarchiver::unarchivedObject(Data(data, data + size), classes, &error);
    return 0;
}
