#pragma once
// One event's run through event editing: the event handed in, the working copy edit callbacks
// change, and the events create callbacks log. Reused for every event.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPEvent.h"
#include "measurement/interpreter/ZDMPRuntimeValue.h"

class ZDMPEventContext {
  public:
    // An empty event: name "", time 0, no parameters.
    ZDMPEventContext();
    explicit ZDMPEventContext(std::shared_ptr<ZDMPEvent> event);

    // The input becomes `event`, the output a working copy of it, and no event is logged.
    void setInputEvent(std::shared_ptr<ZDMPEvent> event);
    const std::shared_ptr<ZDMPEvent>& inputEvent() const { return inputEvent_; }
    const ZDMPEvent* outputEvent() const { return outputEvent_.get(); }
    // The output as it stands, to be put back with setOutputEvent: later edits leave it unchanged.
    std::shared_ptr<ZDMPEvent> outputEventSnapshot() const { return outputEvent_; }
    void setOutputEvent(std::shared_ptr<ZDMPEvent> event) {
        outputEvent_ = std::move(event);
        outputNameValue_ = nullptr;
    }
    // The output, for an edit. The working copy is made here, at the first edit after the input or
    // a snapshot was taken, so that events no callback changes are never copied.
    ZDMPEvent& editableOutputEvent();
    const std::vector<std::shared_ptr<ZDMPEvent>>& eventsToLog() const { return loggedEvents_; }

    // The output event's name as the string value programs read, made once rather than at every
    // read (a string value never changes); nullptr until set, and again once the output changes.
    const ZDMPValueRef& outputNameValue() const { return outputNameValue_; }
    void setOutputNameValue(ZDMPValueRef value) { outputNameValue_ = std::move(value); }
    // Renames the output; its name value is to be set again.
    void setOutputEventName(std::string name);

    // The stored form (UTF-8) of a parameter name a program gives as a string value, converted at
    // its first use and kept for later events: programs name parameters with the same few literals
    // at every event. Reading it is charged as reading the text would be.
    std::string storedName(const ZDMPValueRef& name, Error* error);

    // Appends a new event; each parameter is coerced against the input event's value of that name.
    void logEventWithName(std::string name, double timestamp, const Dictionary& parameters);

  private:
    std::vector<std::shared_ptr<ZDMPEvent>> loggedEvents_;
    std::shared_ptr<ZDMPEvent> inputEvent_;
    std::shared_ptr<ZDMPEvent> outputEvent_;
    ZDMPValueRef outputNameValue_;
    // The previous event's working copy, once nothing else holds it: the next working copy is made
    // in its storage.
    std::shared_ptr<ZDMPEvent> spareCopy_;
    // Names short enough to cost nothing to read, the oldest replaced first.
    static constexpr size_t kKeptNames = 8;
    std::array<std::pair<ZDMPValueRef, std::string>, kKeptNames> keptNames_;
    size_t nextKeptName_ = 0;
};
