/*
 * Converts between the renderer's 32-bit ARGB pixels and the ZPixmap layout an X server states in
 * its connection setup, and moves them over an xcb connection. x11PixelFormat reads depth, bits
 * per pixel, byte order, scanline pad and channel masks; the conversions scale each 8-bit channel
 * to and from those masks through channel and channel8. X11Backing hands the renderer a buffer and
 * puts changed parts on a drawable: through a shared memory segment when the format is the
 * renderer's own and the server attaches it, otherwise as converted put-image strips sized by
 * requestLimit. putBitmap sends a whole bitmap in the same strips.
 */
#include "platform/appkit/X11Pixels.h"

#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// An 8-bit channel scaled to the bits of `mask` and moved into place.
uint32_t channel(uint32_t value8, uint32_t mask) {
    if (mask == 0) return 0;
    const int bits = std::popcount(mask);
    const int shift = std::countr_zero(mask);
    // Example: 0xFF into a 565 red mask 0xF800 has 5 bits at shift 11, so 0xFF >> 3 = 31 lands as
    // 0xF800; masks wider than 8 bits get zero low bits.
    const uint32_t scaled = bits <= 8 ? value8 >> (8 - bits) : value8 << (bits - 8);
    return (scaled << shift) & mask;
}

size_t rowBytes(int width, const X11PixelFormat& format) {
    const size_t bits = size_t(width) * size_t(format.bitsPerPixel);
    const size_t pad = size_t(std::max(8, format.scanlinePad));
    // Rows round up to the pad: 10 pixels at 24 bits is 240 bits, padded to 256 with a 32-bit pad,
    // so 32 bytes.
    return (bits + pad - 1) / pad * pad / 8;
}

const xcb_visualtype_t* trueColourVisual(const xcb_screen_t& screen, uint8_t depth) {
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem; xcb_depth_next(&depths)) {
        if (depths.data->depth != depth) continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
             xcb_visualtype_next(&visuals))
            if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return visuals.data;
    }
    return nullptr;
}

const xcb_screen_t* screenOf(xcb_connection_t* connection, uint32_t root) {
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem;
         xcb_screen_next(&screens))
        if (screens.data->root == root) return screens.data;
    return nullptr;
}

// The renderer's layout: 32-bit words, least significant byte first, alpha above red, green, blue.
bool isRenderersOwn(const X11PixelFormat& format) {
    return format.bitsPerPixel == 32 && !format.mostSignificantByteFirst && format.redMask == 0xFF0000 &&
           format.greenMask == 0x00FF00 && format.blueMask == 0x0000FF;
}

// In a depth of 32 the bits beside red, green and blue are alpha: the pixel's own where
// `keepAlpha`, else all set.
uint32_t x11Value(uint32_t argb, const X11PixelFormat& format, bool keepAlpha) {
    uint32_t value = channel((argb >> 16) & 0xFF, format.redMask) |
                     channel((argb >> 8) & 0xFF, format.greenMask) | channel(argb & 0xFF, format.blueMask);
    if (format.depth == 32) {
        const uint32_t alphaMask = ~(format.redMask | format.greenMask | format.blueMask);
        value |= keepAlpha ? channel(argb >> 24, alphaMask) : alphaMask;
    }
    return value;
}

// The 8-bit value of the channel under `mask` of an X pixel value.
uint32_t channel8(uint32_t value, uint32_t mask) {
    if (mask == 0) return 0;
    const int bits = std::popcount(mask);
    const uint32_t raw = (value & mask) >> std::countr_zero(mask);
    // Narrow channels stretch to the full range: 5-bit 31 gives 255 and 16 gives 131; wide ones
    // keep their top 8 bits.
    return bits >= 8 ? raw >> (bits - 8) : raw * 255 / ((1u << bits) - 1);
}

// Rows of `width` pixels from `rows` to `out`, in `format`, each row `stride` bytes.
template <class Pixel>
void convertRows(int width, int height, size_t stride, const X11PixelFormat& format, bool keepAlpha,
                 uint8_t* out, Pixel pixel) {
    const int bytes = format.bitsPerPixel / 8;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = out + stride * size_t(y);
        for (int x = 0; x < width; ++x) {
            const uint32_t value = x11Value(pixel(x, y), format, keepAlpha);
            uint8_t* at = row + size_t(x) * bytes;
            for (int i = 0; i < bytes; ++i) {
                // The server's image byte order decides where each byte goes: the same 32-bit
                // value is written highest byte first or lowest byte first.
                const int shift = 8 * (format.mostSignificantByteFirst ? bytes - 1 - i : i);
                at[i] = uint8_t(value >> shift);
            }
        }
    }
}

// The image bytes one put-image request can carry. A request past the core protocol's limit carries
// its length in a word of its own, which the server counts against the limit and the library does
// not: that word is kept free.
size_t requestLimit(xcb_connection_t* connection) {
    return size_t(xcb_get_maximum_request_length(connection)) * 4 - sizeof(xcb_put_image_request_t) - 4;
}

}  // namespace

std::optional<X11PixelFormat> x11PixelFormat(xcb_connection_t* connection, uint32_t root, uint8_t wanted) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = nullptr;
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens))
        if (screens.data->root == root) screen = screens.data;
    if (!screen) return std::nullopt;
    const uint8_t depth = wanted ? wanted : screen->root_depth;
    const xcb_visualtype_t* visual = trueColourVisual(*screen, depth);
    if (!visual) return std::nullopt;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        const xcb_format_t& found = *formats.data;
        // Only the first pixmap format of the depth is looked at: its bits per pixel decide, and
        // one outside 16, 24 and 32 ends the search with none.
        if (found.depth != depth) continue;
        if (found.bits_per_pixel != 16 && found.bits_per_pixel != 24 && found.bits_per_pixel != 32)
            return std::nullopt;
        return X11PixelFormat{depth,
                              found.bits_per_pixel,
                              setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST,
                              found.scanline_pad,
                              visual->red_mask,
                              visual->green_mask,
                              visual->blue_mask};
    }
    return std::nullopt;
}

// Premultiplied: in a depth without alpha, what little is not opaque is shown over black.
std::vector<uint8_t> x11Pixels(const Bitmap& bitmap, int firstRow, int rows, const X11PixelFormat& format) {
    const size_t stride = rowBytes(bitmap.width, format);
    // Zero-filled, so the padding at each row's end is sent as zeros.
    std::vector<uint8_t> out(stride * size_t(rows), 0);
    // Alpha is not kept: in a depth of 32 every pixel goes out with all alpha bits set.
    convertRows(bitmap.width, rows, stride, format, false, out.data(),
                [&](int x, int y) { return bitmap.pixel(x, firstRow + y); });
    return out;
}

std::vector<uint8_t> x11Pixels(const PixelBuffer& pixels, const CGRect& part, const X11PixelFormat& format) {
    const int x0 = int(part.minX()), y0 = int(part.minY()), width = int(part.width()),
              height = int(part.height());
    const size_t stride = rowBytes(width, format);
    std::vector<uint8_t> out(stride * size_t(height), 0);
    const auto* base = reinterpret_cast<const uint8_t*>(pixels.pixels);
    // The part's coordinates are truncated to whole pixels and read through the buffer's stride;
    // the part must lie within the buffer.
    convertRows(width, height, stride, format, true, out.data(), [&](int x, int y) {
        return reinterpret_cast<const uint32_t*>(base + size_t(pixels.stride) * size_t(y0 + y))[x0 + x];
    });
    return out;
}

std::optional<Bitmap> captureRoot(xcb_connection_t* connection, uint32_t root, const CGRect& rect) {
    const xcb_screen_t* screen = screenOf(connection, root);
    const auto format = x11PixelFormat(connection, root);
    if (!screen || !format || rect.width() <= 0 || rect.height() <= 0) return std::nullopt;
    Bitmap out;
    out.width = int(rect.width());
    out.height = int(rect.height());
    // Pixels outside the screen stay 0; a rectangle wholly off the screen still gives a bitmap of
    // the asked size.
    out.pixels.assign(size_t(out.width) * size_t(out.height), 0);
    // The server answers only for a rectangle inside the root.
    const CGRect inside =
        CGRectIntersection(rect, {0, 0, CGFloat(screen->width_in_pixels), CGFloat(screen->height_in_pixels)});
    // Example: a rect at (-10, -10) of 100 by 100 keeps the 90 by 90 at the screen's origin,
    // written at offset (10, 10) in the result.
    if (NSIsEmptyRect(inside)) return out;
    const int width = int(inside.width()), height = int(inside.height());
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(inside.minX()),
                                          int16_t(inside.minY()), uint16_t(width), uint16_t(height), ~0u),
                            nullptr),
        &std::free);
    const size_t stride = rowBytes(width, *format);
    // A missing reply or one shorter than the rows it should hold gives none.
    if (!reply || size_t(xcb_get_image_data_length(reply.get())) < stride * size_t(height))
        return std::nullopt;
    const uint8_t* data = xcb_get_image_data(reply.get());
    const int bytes = format->bitsPerPixel / 8;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* at = data + stride * size_t(y) + size_t(x) * bytes;
            uint32_t value = 0;
            for (int i = 0; i < bytes; ++i)
                value |= uint32_t(at[i]) << (8 * (format->mostSignificantByteFirst ? bytes - 1 - i : i));
            out.pixels[size_t(y + int(inside.minY() - rect.minY())) * out.width +
                       size_t(x + int(inside.minX() - rect.minX()))] =
                0xFF000000u | channel8(value, format->redMask) << 16 |
                channel8(value, format->greenMask) << 8 | channel8(value, format->blueMask);
        }
    return out;
}

X11Backing::X11Backing(xcb_connection_t* connection, const X11PixelFormat& format, int width, int height)
    : connection_(connection), format_(format) {
    // At least one pixel each way, so the buffer and any segment are never of zero bytes.
    buffer_.width = std::max(1, width);
    buffer_.height = std::max(1, height);
    buffer_.stride = buffer_.width * 4;
    const size_t bytes = size_t(buffer_.stride) * size_t(buffer_.height);
    // The server reads shared memory as it stands, so sharing is tried only when no conversion is
    // needed; otherwise put converts from own_.
    if (isRenderersOwn(format_) && shareWithServer(bytes)) {
        buffer_.pixels = static_cast<uint32_t*>(shared_);
        return;
    }
    own_.assign(bytes / 4, 0);
    buffer_.pixels = own_.data();
}

X11Backing::~X11Backing() {
    // Nothing was attached when the renderer draws into own_.
    if (!segment_) return;
    // The server may still read what was sent last: its copy goes when it has handled the detach.
    xcb_shm_detach(connection_, segment_);
    // Flushed so the detach reaches the server before the memory is unmapped here.
    xcb_flush(connection_);
    shmdt(shared_);
}

bool X11Backing::shareWithServer(size_t bytes) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_shm_id);
    if (!extension || !extension->present) return false;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1, not null; the unused segment is removed so it does not
    // outlive the process.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const uint32_t segment = xcb_generate_id(connection_);
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
        xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, uint32_t(id), 1)),
        &std::free);
    // Marked for removal now, the segment goes once both sides have let it go, whatever happens.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        // A server on another machine cannot reach our memory.
        shmdt(address);
        return false;
    }
    // Starts cleared so the first put shows no stale memory.
    std::memset(address, 0, bytes);
    segment_ = segment;
    shared_ = address;
    return true;
}

void X11Backing::put(uint32_t drawable, uint32_t gc, const std::vector<CGRect>& parts) {
    for (const CGRect& part : parts) {
        const int x = int(part.minX()), y = int(part.minY()), width = int(part.width()),
                  height = int(part.height());
        if (width <= 0 || height <= 0) continue;
        if (segment_) {
            // Source and destination share x and y: the buffer matches the drawable's layout, and
            // the server copies the part straight from the segment.
            xcb_shm_put_image(connection_, drawable, gc, uint16_t(buffer_.width), uint16_t(buffer_.height),
                              uint16_t(x), uint16_t(y), uint16_t(width), uint16_t(height), int16_t(x),
                              int16_t(y), format_.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
            continue;
        }
        const size_t stride = rowBytes(width, format_);
        // Example: with a limit of 262,000 bytes and rows of 4,000, 65 rows go per strip; a row
        // larger than the limit still goes alone.
        const int rowsPerStrip = std::max<int>(1, int(requestLimit(connection_) / stride));
        for (int row = 0; row < height; row += rowsPerStrip) {
            const int rows = std::min(rowsPerStrip, height - row);
            const auto strip =
                x11Pixels(buffer_, {CGFloat(x), CGFloat(y + row), CGFloat(width), CGFloat(rows)}, format_);
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, uint16_t(width),
                          uint16_t(rows), int16_t(x), int16_t(y + row), 0, format_.depth,
                          uint32_t(strip.size()), strip.data());
        }
    }
}

bool putBitmap(xcb_connection_t* connection, uint32_t root, uint32_t drawable, uint32_t gc,
               const Bitmap& bitmap, uint8_t depth) {
    const auto format = x11PixelFormat(connection, root, depth);
    if (!format) return false;
    const size_t stride = rowBytes(bitmap.width, *format);
    // A bitmap with no width or no rows has nothing to send and counts as done.
    if (stride == 0 || bitmap.height == 0) return true;
    const int rowsPerStrip = std::max<int>(1, int(requestLimit(connection) / stride));
    for (int y = 0; y < bitmap.height; y += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, bitmap.height - y);
        const auto strip = x11Pixels(bitmap, y, rows, *format);
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, uint16_t(bitmap.width),
                      uint16_t(rows), 0, int16_t(y), 0, format->depth, uint32_t(strip.size()), strip.data());
    }
    return true;
}
