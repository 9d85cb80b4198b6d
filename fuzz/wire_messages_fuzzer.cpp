// The messages the server answers with: the configuration (programs and audiences inside it), the
// stored audience results and the experiment answer. The first byte picks the message; a message
// that decodes and encodes must decode again from its encoding and encode to the same bytes.
#include <cstdlib>

#include "measurement/wire/ZDMPBAudienceMessages.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "measurement/wire/ZDMPBExperimentMessages.h"

namespace {

template <class Message>
void roundTrip(const Data& bytes) {
    const auto message = Message::initWithBuffer(bytes);
    if (!message) return;
    const auto encoded = message->protoBuffer();
    if (!encoded) return;
    const auto again = Message::initWithBuffer(*encoded);
    if (!again || again->protoBuffer() != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Data bytes(data + 1, data + size);
    switch (data[0] % 4) {
        case 0:
            roundTrip<ZDMPBMeasurementConfig>(bytes);
            break;
        case 1:
            roundTrip<ZDMPBAudience>(bytes);
            break;
        case 2:
            roundTrip<ZDMPBResultData>(bytes);
            break;
        default:
            roundTrip<ZDMPBExperimentResponse>(bytes);
            break;
    }
    return 0;
}
