#pragma once
// Measurement configurations in their wire form, as the configuration server sends them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "platform/foundation/Data.h"

namespace measurement_test {

using Settings = std::vector<std::pair<std::string, std::string>>;

// `programs` holds program messages as object values, in order.
inline std::shared_ptr<ZDMPBMeasurementConfig> measurementConfig(const std::string& appID,
                                                                 const Settings& settings,
                                                                 const std::vector<std::string>& dataControls,
                                                                 const Value::Array& programs) {
    auto config = ZDMPBMeasurementConfig::initWithBuffer(nullptr);
    ZDMPBSetString(config.get(), 1, appID);
    Value::Array settingList, controlList;
    for (const auto& [key, text] : settings) {
        auto setting = ZDMPBSetting::initWithBuffer(nullptr);
        ZDMPBSetString(setting.get(), 0, key);
        ZDMPBSetString(setting.get(), 1, text);
        settingList.push_back(Value(std::shared_ptr<const Object>(setting)));
    }
    for (const auto& name : dataControls) {
        auto control = ZDMPBDataControl::initWithBuffer(nullptr);
        ZDMPBSetString(control.get(), 0, name);
        controlList.push_back(Value(std::shared_ptr<const Object>(control)));
    }
    ZDMPBSetArray(config.get(), 3, settingList);
    ZDMPBSetArray(config.get(), 8, programs);
    ZDMPBSetArray(config.get(), 9, controlList);
    return config;
}

inline void appendVarint(Data& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
}
// A length-delimited field: its key, the length and the bytes.
inline void appendField(Data& out, uint32_t tag, const Data& bytes) {
    appendVarint(out, uint64_t{tag} << 3 | 2);
    appendVarint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A configuration's programs field (tag 9) holding one program of one statement: an array literal
// nested `levels` deep (the outermost counts) around `numbers` copies of the number 1, as a server
// may write it: each literal's elements after its other fields, where an encoder puts them between
// them, so that bytes stored as they came tell themselves apart from bytes encoded again.
inline Data nestedProgramField(int levels, int numbers) {
    const Data head{0x08, 0x04, 0x1a, 0x01, '7'};  // an array literal: kind 4, function name "7"
    Data number{0x08, 0x02, 0x31, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f};  // kind 2, the double 1
    Data literal = head;
    for (int i = 0; i < numbers; ++i) appendField(literal, 2, number);
    for (int level = 1; level < levels; ++level) {
        Data outer = head;
        appendField(outer, 2, literal);
        literal = std::move(outer);
    }
    Data program, field;
    appendField(program, 1, literal);
    appendField(field, 9, program);
    return field;
}

}  // namespace measurement_test
