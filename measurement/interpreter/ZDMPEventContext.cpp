/*
 * Holds one event's pass through editing. The output shares the input until the first edit, which
 * copies it, reusing the previous event's spare storage when it can. Created events are coerced
 * against the input before they are kept.
 */
#include "measurement/interpreter/ZDMPEventContext.h"

#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPRunBudget.h"

ZDMPEventContext::ZDMPEventContext() : ZDMPEventContext(ZDMPEvent::initWithName("", 0, {})) {}

ZDMPEventContext::ZDMPEventContext(std::shared_ptr<ZDMPEvent> event) {
    setInputEvent(std::move(event));
}

void ZDMPEventContext::setInputEvent(std::shared_ptr<ZDMPEvent> event) {
    // The old output becomes the spare only if it was a real copy and nothing else holds it, so a
    // snapshot still in use is never overwritten.
    if (outputEvent_ != inputEvent_ && outputEvent_.use_count() == 1) spareCopy_ = std::move(outputEvent_);
    inputEvent_ = std::move(event);
    outputEvent_ = inputEvent_;
    outputNameValue_ = nullptr;
    loggedEvents_.clear();
}

ZDMPEvent& ZDMPEventContext::editableOutputEvent() {
    // Held elsewhere too (the input, the caller's handle on it, a snapshot): edit a copy instead.
    if (outputEvent_.use_count() > 1) {
        if (spareCopy_) {
            spareCopy_->assign(*outputEvent_);
            outputEvent_ = std::move(spareCopy_);
        } else {
            outputEvent_ = outputEvent_->copy();
        }
    }
    return *outputEvent_;
}

void ZDMPEventContext::setOutputEventName(std::string name) {
    editableOutputEvent().setName(std::move(name));
    outputNameValue_ = nullptr;
}

std::string ZDMPEventContext::storedName(const ZDMPValueRef& name, Error* error) {
    const std::u16string_view text = static_cast<const ZDMPStringValue&>(*name).value();
    // The text is charged before the cache is consulted, so a kept name costs the same as a
    // converted one.
    if (!ZDMPRunBudget::chargeText(static_cast<double>(text.size()), error)) return {};
    for (const auto& [kept, stored] : keptNames_)
        if (kept == name) return stored;
    std::string stored = ZDMPUtf8(text);
    // Only short names are kept, in a ring of kKeptNames slots: the ninth distinct name overwrites
    // the first.
    if (text.size() < ZDMPRunBudget::kTextUnitsPerEvaluation) {
        keptNames_[nextKeptName_] = {name, stored};
        nextKeptName_ = (nextKeptName_ + 1) % kKeptNames;
    }
    return stored;
}

void ZDMPEventContext::logEventWithName(std::string name, double timestamp, const Dictionary& parameters) {
    Dictionary coerced;
    for (const std::string& key : parameters.keys())
        coerced.set(key, ZDMPCoerceParameter(key, inputEvent_->parameterForName(key), *parameters.find(key)));
    loggedEvents_.push_back(ZDMPEvent::initWithName(std::move(name), timestamp, std::move(coerced)));
}
