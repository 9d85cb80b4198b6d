// The renderer's pixels in each layout an X server may ask for: bits a pixel, byte order, where the
// colours sit and how rows are padded.
#include <gtest/gtest.h>

#include "platform/appkit/X11Pixels.h"

namespace {
struct FormatCase {
    const char* name;
    X11PixelFormat format;
    std::vector<uint8_t> row;  // three pixels of 0x123456, padded
};
}  // namespace

TEST(X11Pixels, EachServerFormatGetsItsOwnBytes) {
    const Bitmap bitmap{3, 1, {0xFF123456, 0xFF123456, 0xFF123456}};
    const std::vector<FormatCase> cases{
        {"32 bits, least significant byte first",
         {24, 32, false, 32},
         {0x56, 0x34, 0x12, 0, 0x56, 0x34, 0x12, 0, 0x56, 0x34, 0x12, 0}},
        {"32 bits, most significant byte first",
         {24, 32, true, 32},
         {0, 0x12, 0x34, 0x56, 0, 0x12, 0x34, 0x56, 0, 0x12, 0x34, 0x56}},
        {"32 bits, blue in the high byte",
         {24, 32, false, 32, 0x0000FF, 0x00FF00, 0xFF0000},
         {0x12, 0x34, 0x56, 0, 0x12, 0x34, 0x56, 0, 0x12, 0x34, 0x56, 0}},
        {"24 bits packed, rows padded to 32",
         {24, 24, false, 32},
         {0x56, 0x34, 0x12, 0x56, 0x34, 0x12, 0x56, 0x34, 0x12, 0, 0, 0}},
        {"16 bits 5-6-5, rows padded to 32",
         {16, 16, false, 32, 0xF800, 0x07E0, 0x001F},
         {0xAA, 0x11, 0xAA, 0x11, 0xAA, 0x11, 0, 0}},
        {"16 bits 5-6-5, most significant byte first",
         {16, 16, true, 32, 0xF800, 0x07E0, 0x001F},
         {0x11, 0xAA, 0x11, 0xAA, 0x11, 0xAA, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(x11Pixels(bitmap, 0, 1, c.format), c.row);
    }
}

// Only the rows asked for, in order.
TEST(X11Pixels, AStripTakesItsOwnRows) {
    const Bitmap bitmap{1, 3, {0xFF000001, 0xFF000002, 0xFF000003}};
    EXPECT_EQ(x11Pixels(bitmap, 1, 2, {}), (std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0}));
}
