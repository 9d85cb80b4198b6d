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
// The rectangle `part` (whole pixels inside the buffer) of `pixels` in `format`, each row padded;
// in a depth of 32 the alpha goes along, else the pixels are opaque.
std::vector<uint8_t> x11Pixels(const PixelBuffer& pixels, const CGRect& part, const X11PixelFormat& format);

// What the server shows at `rect` of the root (pixels of the root), opaque; where the rectangle
// leaves the root, transparent. None when the root's format is none this can read.
std::optional<Bitmap> captureRoot(xcb_connection_t* connection, uint32_t root, const CGRect& rect);

// A window's pixels kept between display passes, in the renderer's layout, and sent to the server
// by parts. Where the server offers MIT-SHM and its format is the renderer's own, the pixels lie in
// memory the server reads itself and a part costs one short request; otherwise they are ours and
// each part goes as image data.
class X11Backing {
  public:
    X11Backing(xcb_connection_t* connection, const X11PixelFormat& format, int width, int height);
    ~X11Backing();
    X11Backing(const X11Backing&) = delete;
    X11Backing& operator=(const X11Backing&) = delete;

    int width() const { return buffer_.width; }
    int height() const { return buffer_.height; }
    const PixelBuffer& buffer() const { return buffer_; }
    bool sharedWithServer() const { return segment_ != 0; }
    // Puts `parts` (whole pixels inside the buffer) at the same places of `drawable`, whose depth is
    // the format's.
    void put(uint32_t drawable, uint32_t gc, const std::vector<CGRect>& parts);

  private:
    bool shareWithServer(size_t bytes);

    xcb_connection_t* connection_;
    X11PixelFormat format_;
    PixelBuffer buffer_;
    std::vector<uint32_t> own_;
    uint32_t segment_ = 0;  // the server's id of the shared memory; 0 when not shared
    void* shared_ = nullptr;
};

// Puts `bitmap` at the top-left of `drawable`, of `depth` (0: the root's), in strips that each fit
// one request. False where the server's format for that depth is none this can write.
// Window, drawable and graphics context are the server's ids.
bool putBitmap(xcb_connection_t* connection, uint32_t root, uint32_t drawable, uint32_t gc,
               const Bitmap& bitmap, uint8_t depth = 0);
