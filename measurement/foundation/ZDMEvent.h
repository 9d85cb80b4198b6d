#pragma once
// One measurement event as the engine filters, counts, stores and bundles it. Construction checks
// the origin and name (nil when refused) and cleans the parameters through the sanitiser; flags
// travel as reserved parameters ("_c", "_r", "_dbg"). The record converts to and from the wire
// message Event. Only the parameter dictionary and the previous time change after construction; an event
// belongs to one queue at a time. An event read back from storage may carry its parameters as their
// stored fields, decoded at the first look at them all or the first change: bundling mostly writes
// them out again as they are.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

class ZDMPBEvent;
class ZDMPBEventParam;
class ZDMInternalEventParametersCheck;

class ZDMEvent {
  public:
    virtual ~ZDMEvent() = default;

    // `parameters` may hold ZDMValues, strings, numbers and arrays. nullptr when the origin or the
    // name is refused (the validator has logged why).
    static std::shared_ptr<ZDMEvent> initWithOrigin(const std::string& origin, bool isPublic,
                                                    const std::string& name, double timestamp,
                                                    double previousTimestamp, const Dictionary& parameters);
    // From the wire form: timestamps in milliseconds, the origin from the "_o" parameter; arrays and
    // floats are dropped. nullptr without a usable "_o" or when construction refuses the event.
    static std::shared_ptr<ZDMEvent> initWithEventProto(const ZDMPBEvent* proto);

    // An internal event read back from storage whose parameters cleaning would leave unchanged, as
    // `check` finds: they are kept as given. nullptr when refused or when they would change.
    // `parameters` are as the check's stored form takes them: ZDMValue texts, integers and doubles,
    // the texts valid UTF-8 and at most `longestText` bytes long.
    static std::shared_ptr<ZDMEvent> initWithStoredFields(const std::string& origin, const std::string& name,
                                                          double timestamp, double previousTimestamp,
                                                          Dictionary parameters, size_t longestText,
                                                          ZDMInternalEventParametersCheck& check);
    // The same for stored parameters of which the first are carried as `fields`, their stored
    // EventParam fields (key, length and body each), and the rest come decoded in `parameters`.
    // No carried name is internal (starts with "_"); all names are distinct, none is "_o", cleaning
    // leaves them unchanged, and each field is the bytes its decoded value encodes to again.
    static std::shared_ptr<ZDMEvent> initWithCarriedFields(const std::string& origin, const std::string& name,
                                                           double timestamp, double previousTimestamp,
                                                           Data fields, Dictionary parameters);
    // New events built again through the internal rules (public flag NO).
    std::shared_ptr<ZDMEvent> copy() const;
    std::shared_ptr<ZDMEvent> copyWithParameters(const Dictionary& parameters) const;

    const std::string& origin() const { return origin_; }
    const std::string& name() const { return name_; }
    double timestamp() const { return timestamp_; }
    double previousTimestamp() const { return previousTimestamp_; }
    // The parameters stay as they are: they do not depend on the previous time.
    void setPreviousTimestamp(double previousTimestamp);
    // Name to ZDMValue.
    const Dictionary& parameters() const {
        if (!carried_.empty()) decodeCarriedParameters();
        return parameters_;
    }
    // One parameter (null when absent), without decoding the carried ones: an internal one is
    // found among the decoded ones alone.
    Value parameter(std::string_view name) const;
    // The encoding of the carried parameters, which come first, and the decoded ones after them;
    // without carried ones the latter are all the parameters.
    const Data& carriedParameterFields() const { return carried_; }
    const Dictionary& decodedParameters() const { return parameters_; }
    // Whether the event was built as a public one; copies are not.
    bool isPublic() const { return isPublic_; }

    bool isConversion() const;
    // YES only when "value" and "currency" pass their check; NO on a conversion records "_err" 10.
    void setConversion(bool conversion);
    bool isRealtime() const;
    void setRealtime(bool realtime);
    bool isDebug() const;
    void setDebug(bool debug);
    // Conversions and ad impressions must carry a valid value and currency.
    bool shouldValidateParams() const;

    // Default parameters under the event's own (an own parameter wins).
    void applyParameters(const Dictionary& defaults);
    // Adds "_si" (required), "_sc" and "_sn" unless the event has any screen parameter already.
    bool addScreenParameters(const Dictionary& screenParameters);

    std::shared_ptr<ZDMPBEvent> protoEvent() const;

  protected:
    ZDMEvent() = default;
    // Only this class makes events; the key lets it make them in one allocation with their count.
    struct MakeKey {
        explicit MakeKey() = default;
    };

  public:
    explicit ZDMEvent(MakeKey) {}

  protected:
    // The designated initialiser's steps on a fresh object; false when the event is refused.
    bool initialize(const std::string& origin, bool isPublic, const std::string& name, double timestamp,
                    double previousTimestamp, const Dictionary& parameters);

  private:
    // The checks and fields before the parameters; false when the event is refused.
    bool initializeFields(const std::string& origin, bool isPublic, const std::string& name, double timestamp,
                          double previousTimestamp);
    // Cleaned parameters, with the origin and the value check added.
    void setCleanParameters(Dictionary parameters);
    // Whether the internal parameter `key` is the integer 1.
    bool hasInt64One(std::string_view key) const;
    // Turns the carried parameters into entries before the decoded ones.
    void decodeCarriedParameters() const;
    void setFlag(const char* key, bool on);
    std::shared_ptr<ZDMPBEventParam> eventParam(const std::string& name, const Value& value,
                                                bool nested) const;

    std::string origin_;
    std::string name_;
    double timestamp_ = 0;
    double previousTimestamp_ = 0;
    // Decoded on a const look: the event belongs to one queue at a time.
    mutable Data carried_;
    mutable Dictionary parameters_;
    bool isPublic_ = false;
};

// The analytics connector's kind of event, with nothing of its own.
class ZADERodez final : public ZDMEvent {
  public:
    static std::shared_ptr<ZADERodez> initWithOrigin(const std::string& origin, bool isPublic,
                                                     const std::string& name, double timestamp,
                                                     double previousTimestamp, const Dictionary& parameters);
};

// Predicates over events.
bool ZDMIsErrorEvent(const ZDMEvent* event);
bool ZDMIsSubscriptionPurchaseEvent(const ZDMEvent* event);
// Items over all array parameters; 0 for no event.
int64_t ZDMEventArrayParameterItemCount(const ZDMEvent* event);
