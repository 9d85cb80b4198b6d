/*
 * Archives a session entry as the base entry's fields plus its session id under sessionIdKey.
 */
#include "DudIzizoz/Internals/Context/DIZSessionHistoryInfo.h"

#include "DudIzizoz/Internals/Util/DIZCoding.h"

void DIZSessionHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
    DIZHistoryInfo::encodeWithCoder(coder);
    DIZEncode(coder, sessionId_, "sessionIdKey");
}

bool DIZSessionHistoryInfo::initWithCoder(KeyedUnarchiver& coder) {
    // A failed base decode fails the whole entry.
    if (!DIZHistoryInfo::initWithCoder(coder)) return false;
    sessionId_ = coder.decodeString("sessionIdKey");
    return true;
}
