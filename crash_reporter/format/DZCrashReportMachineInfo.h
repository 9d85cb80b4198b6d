/*
 * Holds the machine section as a value: the constructor sets each field once and the getters only
 * return them, so an instance does not change after it is made.
 */
#pragma once
// The machine the report was written on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crash_reporter/format/DZCrashReportProcessorInfo.h"

class DZCrashReportMachineInfo {
  public:
    // modelName stays nullopt when the report names no model, so readers must check it;
    // processorInfo is a shared_ptr the constructor does not check, so it may be null.
    DZCrashReportMachineInfo(std::optional<std::string> modelName,
                             std::shared_ptr<DZCrashReportProcessorInfo> processorInfo,
                             uint64_t processorCount, uint64_t logicalProcessorCount)
        : modelName_(std::move(modelName)),
          processorInfo_(std::move(processorInfo)),
          processorCount_(processorCount),
          logicalProcessorCount_(logicalProcessorCount) {}

    const std::optional<std::string>& modelName() const { return modelName_; }
    const std::shared_ptr<DZCrashReportProcessorInfo>& processorInfo() const { return processorInfo_; }
    uint64_t processorCount() const { return processorCount_; }
    uint64_t logicalProcessorCount() const { return logicalProcessorCount_; }

  private:
    std::optional<std::string> modelName_;
    std::shared_ptr<DZCrashReportProcessorInfo> processorInfo_;
    uint64_t processorCount_;
    uint64_t logicalProcessorCount_;
};
