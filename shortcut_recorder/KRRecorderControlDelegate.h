#pragma once
// What a recorder control asks and tells its delegate while it records.
#include <cstdint>
#include <optional>

#include "platform/foundation/Value.h"

class KRRecorderControl;
class KRShortcut;
class NSControl;

// Every method is optional: nullopt (or false for the notices) stands for a method the delegate
// does not have. Where an older "keyRecorder" form exists it is asked only without the newer one.
class KRRecorderControlDelegate {
  public:
    virtual ~KRRecorderControlDelegate() = default;
    virtual std::optional<bool> recorderControlShouldBeginRecording(KRRecorderControl&) {
        return std::nullopt;
    }
    virtual std::optional<bool> keyRecorderShouldBeginRecording(KRRecorderControl&) { return std::nullopt; }
    // True when the delegate has the method.
    virtual bool recorderControlDidBeginRecording(KRRecorderControl&) { return false; }
    virtual std::optional<bool> recorderControlShouldUnconditionallyAllowModifierFlags(KRRecorderControl&,
                                                                                       uint64_t /*flags*/,
                                                                                       uint16_t /*keyCode*/) {
        return std::nullopt;
    }
    virtual std::optional<bool> keyRecorderShouldUnconditionallyAllowModifierFlags(KRRecorderControl&,
                                                                                   uint64_t /*flags*/,
                                                                                   uint16_t /*keyCode*/) {
        return std::nullopt;
    }
    virtual std::optional<bool> recorderControlCanRecordShortcut(KRRecorderControl&, const KRShortcut&) {
        return std::nullopt;
    }
    // The older form gets the shortcut's dictionary form.
    virtual std::optional<bool> keyRecorderCanRecordShortcut(KRRecorderControl&, const Dictionary&) {
        return std::nullopt;
    }
    // A control's generic validation, asked last.
    virtual std::optional<bool> controlIsValidObject(NSControl&, const KRShortcut&) { return std::nullopt; }
    // True when the delegate has the method.
    virtual bool recorderControlDidEndRecording(KRRecorderControl&) { return false; }
    virtual bool keyRecorderDidEndRecording(KRRecorderControl&) { return false; }
};
