/*
 * Archives a user-id entry as the base entry's fields plus its user id under userIdKey.
 */
#include "DudIzizoz/Internals/Context/DIZUserIdHistoryInfo.h"

#include "DudIzizoz/Internals/Util/DIZCoding.h"

void DIZUserIdHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
    DIZHistoryInfo::encodeWithCoder(coder);
    DIZEncode(coder, userId_, "userIdKey");
}

bool DIZUserIdHistoryInfo::initWithCoder(KeyedUnarchiver& coder) {
    // The base fields decode first, and their failure rejects the entry.
    if (!DIZHistoryInfo::initWithCoder(coder)) return false;
    userId_ = coder.decodeString("userIdKey");
    return true;
}
