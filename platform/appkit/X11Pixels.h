#pragma once
// The renderer's pixels in the layout an X server asks for in its ZPixmap images: how many bits a
// pixel takes, in which byte order, where red, green and blue sit in it, and how rows are padded.
// The server says all of that in its connection setup; it is read there, not assumed.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/appkit/NSGraphicsContext_cairo.h"

struct xcb_connection_t;

struct X11PixelFormat {
    uint8_t depth = 24;
    int bitsPerPixel = 32;
    bool mostSignificantByteFirst = false;
    int scanlinePad = 32;  // in bits
    uint32_t redMask = 0xFF0000, greenMask = 0x00FF00, blueMask = 0x0000FF;
};

// The format of images in `depth` (0: the depth of the screen whose root is `root`); none where the
// server offers no true-colour visual of that depth in 16, 24 or 32 bits a pixel.
std::optional<X11PixelFormat> x11PixelFormat(xcb_connection_t* connection, uint32_t root, uint8_t depth = 0);

// Rows [firstRow, firstRow + rows) of `bitmap`, opaque, in `format`, each row padded. In a depth of
// 32 bits the bits beside red, green and blue are alpha, all set.
std::vector<uint8_t> x11Pixels(const Bitmap& bitmap, int firstRow, int rows, const X11PixelFormat& format);

// Puts `bitmap` at the top-left of `drawable`, of `depth` (0: the root's), in strips that each fit
// one request. False where the server's format for that depth is none this can write.
// Window, drawable and graphics context are the server's ids.
bool putBitmap(xcb_connection_t* connection, uint32_t root, uint32_t drawable, uint32_t gc,
               const Bitmap& bitmap, uint8_t depth = 0);
