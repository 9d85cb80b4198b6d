#pragma once
// An event the database could not take yet, as the record that keeps it on the disk until it
// does: its origin, name, times and its parameters as they stand (typed values, texts, numbers,
// arrays and dictionaries of them). Made again as a copy is, through the internal rules, when it is
// taken up. An event holding anything else has no record.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class ZDMEvent;

std::optional<std::string> ZDMHeldEventRecord(const ZDMEvent& event);
// nullptr for bytes that are no such record, or an event its construction now refuses.
std::shared_ptr<ZDMEvent> ZDMEventOfHeldRecord(std::string_view record);
