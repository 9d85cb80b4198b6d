// Property lists are read from files other programs may have written: binary, XML and the text
// form. A list that reads is written in binary and read back.
#include <string_view>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TextPropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Data bytes(data, data + size);
    Error error;
    if (const auto value = plist::read(bytes, &error)) {
        const auto written = plist::write(*value);
        if (!written) return 0;
        plist::read(*written);
    }
    plist::readText(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    return 0;
}
