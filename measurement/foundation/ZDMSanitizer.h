#pragma once
// Cleans an event's parameters before the event keeps them. It never refuses the event: what breaks
// a rule is dropped or cut, and the first problem met (in the dictionary's order) is recorded in the
// event's own error parameters "_err", "_ev" and "_el". Limits come from the installed remote
// configuration. Internal parameters (names starting with "_") never count against a limit and are
// never trimmed. Callable from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

class ZDMValue;

// Name to ZDMValue; nullopt for empty input. An empty event name stands for none (default
// parameters). Item mode sanitises one entry of an "items" array.
std::optional<Dictionary> ZDMSanitizeEventParameters(const Dictionary& parameters,
                                                     const std::string& eventName, bool isPublic,
                                                     bool itemMode);
// Whether cleaning an internal event's parameters (not public, not an item) would answer them
// unchanged: no array, every name and value accepted, "_ev" within its limit, and no more custom
// parameters than allowed. Made for many events read together (a bundle's): the limit is read once,
// and a name that was accepted once is not checked again.
class ZDMInternalEventParametersCheck {
  public:
    ZDMInternalEventParametersCheck();
    bool areClean(const Dictionary& parameters);
    // The same answer for parameters read back from stored bytes, every value a ZDMValue text,
    // integer or double, every text valid UTF-8 and none longer than `longestText` bytes. Names in
    // the order of parameters found clean before (or of their first part), with no text long enough
    // to need counting, need no other look: a bundle's events mostly repeat a few such lists.
    bool areClean(const Dictionary& parameters, size_t longestText);
    // The names of parameters found clean by the call above whose first name is `first`, in their
    // order; nullptr when none. Names read in this order are distinct without a search.
    const std::vector<std::string>* cleanNamesStartingWith(std::string_view first) const;
    // The same answer as the second call above for `count` parameters whose names were read in the
    // order of `names`, a list that cleanNamesStartingWith gave: false when they need that call.
    static bool areClean(const std::vector<std::string>* names, size_t count, size_t longestText);

  private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    bool isAcceptedName(const std::string& name);
    bool followCleanNames(const Dictionary& parameters) const;

    int64_t maxPublicParameters_;
    std::unordered_set<std::string, NameHash, std::equal_to<>> acceptedNames_;
    // Most recent first, a few at most.
    std::vector<std::vector<std::string>> cleanNames_;
};
// The "items" array of ecommerce events: at most 200 dictionaries, each sanitised in item mode.
// nullptr when the array is refused; `failureCode` gets the validator's code (12 when cut).
std::shared_ptr<const ZDMValue> ZDMSanitizeArrayParameter(const Value::Array& array,
                                                          const std::string& parameterName,
                                                          const std::string& eventName,
                                                          Dictionary& errorParameters, bool nested,
                                                          bool isPublic, uint64_t* failureCode);
// Records a refused name as "_err" 14 (reserved) or 3 unless an error is recorded already.
bool ZDMIsValidEventParameterName(const std::string& name, bool isPublic, Dictionary& errorParameters);
// Public names; in item mode only those that are not ecommerce parameter names.
size_t ZDMCountPublicParameters(const Dictionary& parameters, bool itemMode);
// Removes public names from the one that sorts last until at most `limit` are left.
void ZDMTrimPublicParameters(Dictionary& parameters, int64_t limit, bool itemMode);
void ZDMTrimPublicParametersToCount(Dictionary& parameters, int64_t limit);
// A "value" must be numeric and come with a valid "currency"; otherwise it is removed, recorded
// ("_err" 18 or 19) and the answer is NO.
bool ZDMValidateValueAndCurrency(Dictionary& parameters);
