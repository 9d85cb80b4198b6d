/*
 * A thread as the crash model sends it: its id (under the key "id"), name, frames and exception.
 * isValid needs an id and at least one frame, and logs the first field it finds missing. isEqual
 * compares the frames element by element and the exception as an object.
 */
#include "DudIzizozCrashes/Model/DIZThread.h"

#include "DudIzizoz/Internals/Util/DIZLogger.h"

std::optional<Dictionary> DIZThread::serializeToDictionary() const {
    Dictionary dictionary;
    DIZSetIfPresent(dictionary, "id", threadId_);
    DIZSetIfPresent(dictionary, "name", name_);
    DIZSetIfPresent(dictionary, "frames", frames_);
    DIZSetIfPresent(dictionary, "exception", exception_);
    return dictionary;
}

bool DIZThread::isValid() const {
    // The id is checked first, so a thread with neither an id nor frames logs only "threadId". A
    // frame list that is absent or empty gives "frames".
    const char* missing = !threadId_ ? "threadId" : !frames_ || frames_->empty() ? "frames" : nullptr;
    if (missing) DIZLogInvalidField(archiveClassName(), missing);
    return !missing;
}

bool DIZThread::isEqual(const DIZThread& other) const {
    return threadId_ == other.threadId_ && name_ == other.name_ && DIZEqualLists(frames_, other.frames_) &&
           DIZEqualObjects(exception_, other.exception_);
}

std::string DIZThread::description() const {
    return diz_log::describe(Value(serializeToDictionary().value_or(Dictionary{})));
}

void DIZThread::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeObject(DIZArchived(threadId_), "id");
    DIZEncode(coder, name_, "name");
    coder.encodeObject(DIZArchived(frames_), "frames");
    coder.encodeObject(DIZArchived(exception_), "exception");
}

bool DIZThread::initWithCoder(KeyedUnarchiver& coder) {
    threadId_ = DIZDecodeNumber(coder, "id");
    name_ = coder.decodeString("name");
    // Short-circuit: when the frames fail to decode, the exception is never read and the whole
    // decode reports failure.
    return DIZDecodeList(coder, "frames", frames_) && DIZDecodeObject(coder, "exception", exception_);
}
