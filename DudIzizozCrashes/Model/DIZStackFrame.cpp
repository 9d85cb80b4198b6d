/*
 * Turns a stack frame's six optional fields into a dictionary, compares them and archives them,
 * with the same key for each field throughout. The dictionary leaves out absent fields, so a frame
 * holding only an address and a line number gives just those two keys.
 */
#include "DudIzizozCrashes/Model/DIZStackFrame.h"

std::optional<Dictionary> DIZStackFrame::serializeToDictionary() const {
    Dictionary dictionary;
    DIZSetIfPresent(dictionary, "address", address_);
    DIZSetIfPresent(dictionary, "code", code_);
    DIZSetIfPresent(dictionary, "className", className_);
    DIZSetIfPresent(dictionary, "methodName", methodName_);
    DIZSetIfPresent(dictionary, "lineNumber", lineNumber_);
    DIZSetIfPresent(dictionary, "fileName", fileName_);
    return dictionary;
}

// Optionals compare as values: two absent fields count as equal, while an absent field and a
// present one differ.
bool DIZStackFrame::isEqual(const DIZStackFrame& other) const {
    return address_ == other.address_ && code_ == other.code_ && className_ == other.className_ &&
           methodName_ == other.methodName_ && lineNumber_ == other.lineNumber_ &&
           fileName_ == other.fileName_;
}

void DIZStackFrame::encodeWithCoder(KeyedArchiver& coder) const {
    DIZEncode(coder, address_, "address");
    DIZEncode(coder, code_, "code");
    DIZEncode(coder, className_, "className");
    DIZEncode(coder, methodName_, "methodName");
    // The line number is a number rather than a string, so it is archived as an object and read
    // back with DIZDecodeNumber.
    coder.encodeObject(DIZArchived(lineNumber_), "lineNumber");
    DIZEncode(coder, fileName_, "fileName");
}

bool DIZStackFrame::initWithCoder(KeyedUnarchiver& coder) {
    address_ = coder.decodeString("address");
    code_ = coder.decodeString("code");
    className_ = coder.decodeString("className");
    methodName_ = coder.decodeString("methodName");
    lineNumber_ = DIZDecodeNumber(coder, "lineNumber");
    fileName_ = coder.decodeString("fileName");
    return true;
}
