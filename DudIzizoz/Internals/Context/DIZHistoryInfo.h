#pragma once
// One entry of a history of values: the moment the value became current, and the process run it
// was current in. Subclasses add the value.
#include <cstdint>
#include <optional>

#include "platform/foundation/KeyedArchiver.h"

// A process run as a crash report of it names it: the process id and the second the process
// started. Two runs that crash within one second still differ in it.
struct DIZRunIdentity {
    int64_t processId = 0;
    int64_t startTime = 0;  // whole seconds since 1970, as the kernel records the process's start

    bool operator==(const DIZRunIdentity&) const = default;
    // This process's; nullopt when the kernel's record of it cannot be read.
    static std::optional<DIZRunIdentity> current();
};

class DIZHistoryInfo : public Codable {
  public:
    DIZHistoryInfo() = default;
    explicit DIZHistoryInfo(std::optional<Date> timestamp) : timestamp_(timestamp) {}

    const std::optional<Date>& timestamp() const { return timestamp_; }
    void setTimestamp(std::optional<Date> timestamp) { timestamp_ = timestamp; }
    // The run of the entry; none in entries stored by earlier versions.
    const std::optional<DIZRunIdentity>& run() const { return run_; }
    void setRun(std::optional<DIZRunIdentity> run) { run_ = run; }

    std::string archiveClassName() const override { return "DIZHistoryInfo"; }
    std::vector<std::string> archiveClassHierarchy() const override { return {"DIZHistoryInfo", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

  private:
    std::optional<Date> timestamp_;
    std::optional<DIZRunIdentity> run_;
};
