#include "DudIzizoz/Internals/Model/DIZLogContainer.h"

#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "platform/foundation/JSON.h"

std::optional<std::string> DIZLogContainer::serializeLogWithPrettyPrinting(bool prettyPrint) const {
    Value::Array logs;
    for (const auto& log : logs_) {
        if (!log) continue;
        if (auto dictionary = log->serializeToDictionary()) logs.emplace_back(std::move(*dictionary));
    }
    // Built in place rather than listed in braces: an initializer list is copied from, and this one holds
    // every log of the batch.
    Dictionary container;
    container.emplaceNew("logs", std::move(logs));
    // The writer never escapes "/", so paths and URLs inside logs keep their slashes.
    return json::write(Value(std::move(container)), prettyPrint ? json::Style::Pretty : json::Style::Compact);
}

bool DIZLogContainer::isValid() const {
    if (logs_.empty()) {
        DIZLogVerbose(kDIZLogTag, "%@: there are no logs in container.", "DIZLogContainer");
        return false;
    }
    for (const auto& log : logs_) {
        if (!log || !log->isValid()) return false;
    }
    return true;
}
