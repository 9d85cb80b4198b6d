// The C setters and conversions under the accessors and codecs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "measurement/wire/ZDMPBRuntime.h"
#include "measurement/wire/tests/WireTestSupport.h"

TEST(Runtime, SettersWithoutADestinationPrintAndChangeNothing) {
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { ZDMPBSetBoolValue(nullptr, true); },
         "<ERROR> Unable to set bool. Destination pointer is NULL\n"},
        {[] { ZDMPBSetUInt32Value(nullptr, 1); },
         "<ERROR> Unable to set uint32. Destination pointer is NULL\n"},
        {[] { ZDMPBSetUInt64Value(nullptr, 1); },
         "<ERROR> Unable to set uint64. Destination pointer is NULL\n"},
        {[] { ZDMPBSetFloatValue(nullptr, 1); },
         "<ERROR> Unable to set float. Destination pointer is NULL\n"},
        {[] { ZDMPBSetDoubleValue(nullptr, 1); },
         "<ERROR> Unable to set double. Destination pointer is NULL\n"},
        {[] { ZDMPBSetStringValue(nullptr, nullptr, 0); },
         "<ERROR> Unable to set string. Destination array is NULL\n"},
        {[] { ZDMPBClearString(nullptr); },
         "<ERROR> Unable to dealloc string field. String struct is NULL\n"},
        {[] { ZDMPBClearBytes(static_cast<ZDMPBRepeatedSlot*>(nullptr)); },
         "<ERROR> Unable to initialize the array. Array pointer is NULL\n"},
    };
    // Each text is compared whole, including the "<ERROR> " prefix and the trailing newline.
    for (const auto& [call, text] : cases) EXPECT_EQ(stderrOf(call), text);
}

TEST(Runtime, CellsAreReusedAndHoldValuesZeroExtended) {
    void* cell = nullptr;
    // The first set allocates the cell; the second, of another kind, writes into the same one.
    // 0xFFFFFFFF read back as 64 bits must be 0x00000000FFFFFFFF, not sign-extended to all ones.
    ZDMPBSetUInt32Value(&cell, 0xFFFFFFFFu);
    void* const first = cell;
    EXPECT_EQ(ZDMPBCellBits(cell), 0xFFFFFFFFull);
    ZDMPBSetBoolValue(&cell, true);
    EXPECT_EQ(cell, first);
    EXPECT_EQ(ZDMPBCellBits(cell) & 0xFF, 1u);
    // Cells and slots are released with std::free, so the setters must allocate them with the C
    // allocator.
    std::free(cell);

    void* slot = nullptr;
    const uint8_t text[] = {'a', 'b'};
    ZDMPBSetStringValue(&slot, text, 2);
    auto* string = static_cast<ZDMPBStringSlot*>(slot);
    EXPECT_EQ(string->length, 2u);
    EXPECT_EQ(string->bytes[2], 0);  // the setter's copy is NUL-terminated
    // Clearing frees the text and resets the slot to null and 0, but the slot itself stays for the
    // caller to free.
    ZDMPBClearString(string);
    EXPECT_EQ(string->bytes, nullptr);
    EXPECT_EQ(string->length, 0u);
    std::free(slot);
}

TEST(Runtime, ObjectsConvertToBytesOnlyFromTheirOwnKind) {
    ZDMPBStringSlot slot{};
    // A null Value converts to no bytes and succeeds; text and data each refuse the other's kind.
    EXPECT_TRUE(ZDMPBCopyStringToBytes(Value(), &slot));
    EXPECT_EQ(slot.bytes, nullptr);
    EXPECT_FALSE(ZDMPBCopyStringToBytes(Value(Data{1}), &slot));
    EXPECT_FALSE(ZDMPBCopyDataToBytes(Value("text"), &slot));
    // An empty text gives non-null bytes with length 0, so it stays distinguishable from the null
    // case above.
    ASSERT_TRUE(ZDMPBCopyStringToBytes(Value(""), &slot));
    EXPECT_NE(slot.bytes, nullptr);  // an empty text is still a text
    EXPECT_EQ(slot.length, 0u);
    ZDMPBClearString(&slot);
    ASSERT_TRUE(ZDMPBCopyDataToBytes(Value(Data{7, 8}), &slot));
    EXPECT_EQ(Data(slot.bytes, slot.bytes + slot.length), (Data{7, 8}));
    ZDMPBClearBytes(&slot);
}
