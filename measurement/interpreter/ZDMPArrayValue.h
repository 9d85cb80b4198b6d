#pragma once
// The interpreter's array: slots that may be holes, plus named properties. Index-like keys (numbers
// or strings naming a whole number ≥ 0, "01" and -0 among them) address slots; "length" reads and
// sets the slot count; any other key is a named property. The slots are charged by their capacity:
// growth is checked against the run's allocation budget before anything is allocated, and an array
// shrunk to a small part of its capacity gives the rest back.
#include <cstdint>
#include <string>

#include "measurement/interpreter/ZDMPPropertyMap.h"
#include "measurement/interpreter/ZDMPRuntimeValue.h"

class ZDMPFunctionValue;

class ZDMPArrayValue final : public ZDMPTrackedValue {
  public:
    static constexpr ZDMPValueKind kKind = ZDMPValueKind::array;
    // The hole marker: one shared instance of the base value.
    static const ZDMPValueRef& emptyValue();
    static bool isHole(const ZDMPValueRef& value) { return value == emptyValue(); }

    ZDMPArrayValue() : ZDMPTrackedValue(ZDMPValueKind::array, sizeof(ZDMPArrayValue)) {}
    ~ZDMPArrayValue() override;
    explicit ZDMPArrayValue(ZDMPValueList elements)
        : ZDMPTrackedValue(ZDMPValueKind::array, sizeof(ZDMPArrayValue)), elements_(std::move(elements)) {
        chargeSlots();
    }
    // Charges `count` new slots to the run's allocation budget; false with code 18 past it.
    static bool reserveSlots(double count, Error* error);
    // A new array of `elements` (holes included), or undefined with code 18 past the budget.
    static std::shared_ptr<ZDMPArrayValue> initWithArray(ZDMPValueList elements, Error* error);
    // The same for a copy of `elements`, charged before it is made.
    static std::shared_ptr<ZDMPArrayValue> initWithArray(ZDMPValues elements, Error* error);

    size_t count() const { return elements_.size(); }
    const ZDMPValueList& slots() const { return elements_; }

    ZDMPValueRef valueForProperty(const ZDMPRuntimeValue& key, Error* error) const;
    void setValueForProperty(ZDMPValueRef value, const ZDMPRuntimeValue& key, Error* error);
    // What writing the index key `index` (a whole number ≥ 0) does: the array grown with holes to
    // reach it, then the slot set; false with code 18 when the budget refuses the growth.
    bool setElement(double index, ZDMPValueRef value, Error* error);
    void removeValueForProperty(const ZDMPRuntimeValue& key, Error* error);
    bool hasProperty(const ZDMPRuntimeValue& key, Error* error) const;
    // Named properties first, then the decimal index of every slot that is not a hole, ascending.
    std::vector<std::u16string> allPropertyNames() const;
    // The slots with holes read as undefined.
    ZDMPValueList allElements() const;
    bool setLength(double length, Error* error);
    std::shared_ptr<ZDMPArrayValue> subarrayWithRange(size_t location, size_t length) const;
    // Replaces `deleteCount` slots from `from` (both clamped) by `values` and answers the slots
    // removed. Growth and the removed slots are charged before either is made: the removed ones are
    // paid for as the slots of a new array.
    ZDMPValueList spliceFrom(int64_t from, int64_t deleteCount, ZDMPValues values, Error* error);
    bool concat(const ZDMPValueRef& value, Error* error);
    // Room for `count` slots in all, so that appending up to that many moves nothing. The caller
    // makes sure the slots fit the budget; they are charged as they are filled.
    void reserveCapacity(size_t count);
    void reverse();
    ZDMPValueRef removeFirstElement();
    ZDMPValueRef removeLastElement();
    // The new count; 0 and code 18 when the budget refuses the growth.
    size_t appendElements(ZDMPValues values, Error* error);
    size_t prependElements(ZDMPValues values, Error* error);
    int64_t indexOfValue(const ZDMPRuntimeValue& value, int64_t fromIndex, Error* error) const;
    int64_t lastIndexOfValue(const ZDMPRuntimeValue& value, int64_t fromIndex, Error* error) const;
    // Sorts a copy of the slots with a merge sort, which ends and stays in bounds whatever the
    // comparison answers or does to the array, then stores the result. Holes last, undefined just
    // before them; without a function, by text order. The copy and the merge's buffer are charged
    // to the run's allocation budget while they live, before either is made.
    void sortUsingFunctionValue(const std::shared_ptr<ZDMPFunctionValue>& function, const ZDMPScopeRef& scope,
                                Error* error);
    // Each slot's text (nothing for holes, undefined and null) joined by `separator`.
    std::u16string stringValueWithSeparator(std::u16string_view separator, Error* error) const;

    ZDMPPropertyMap& propertyMap() { return propertyMap_; }
    const ZDMPPropertyMap& propertyMap() const { return propertyMap_; }

    std::u16string stringValueOrError(Error* error) const override;
    double doubleValueOrError(Error* error) const override;
    bool booleanValueOrError(Error*) const override { return true; }
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues arguments, const ZDMPScopeRef& scope,
                               Error* error) override;
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;
    void collectReferences(ZDMPReferences& references) const override;
    void releaseReferences() override;

  private:
    bool grow(double newCount, Error* error);
    // Capacity for `count` slots, which the caller has reserved: false with code 18 when making it
    // beside the present slots would take the runtime's storage past the budget.
    bool makeRoom(size_t count, Error* error);
    // The charge follows the capacity, after the capacity is given back where the slots have
    // come to fill less than a quarter of it.
    void settle();
    void chargeSlots() {
        slotStorage_.set(static_cast<int64_t>(elements_.capacity() * sizeof(ZDMPValueRef)));
    }

    ZDMPPropertyMap propertyMap_;
    ZDMPValueList elements_;
    ZDMPStorageCharge slotStorage_;
};
