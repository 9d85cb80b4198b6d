/*
 * Builds the immutable record for one raw event, refusing inputs that cannot name a stored row.
 */
#include "measurement/foundation/ZDMRawEventData.h"

#include "measurement/foundation/ZDMMonitor.h"

std::shared_ptr<ZDMRawEventData> ZDMRawEventData::initWithRawEvent(std::shared_ptr<ZDMEvent> rawEvent,
                                                                   int64_t rowID,
                                                                   int64_t metadataFingerprint) {
    if (!rawEvent) {
        ZDMMonitor::sharedMonitor()->logWithLevel(
            4, 28000, "Failed to create raw event data. Received invalid raw event.");
        return nullptr;
    }
    // Row ID 0 passes this check; only negative IDs are refused. The fingerprint is stored without
    // any check.
    if (rowID < 0) {
        ZDMMonitor::sharedMonitor()->logWithLevel(
            4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID", Value(rowID));
        return nullptr;
    }
    // The private key lets make_shared reach the public constructor, so no code outside this class
    // can call it.
    return std::make_shared<ZDMRawEventData>(MakeKey(), std::move(rawEvent), rowID, metadataFingerprint);
}
