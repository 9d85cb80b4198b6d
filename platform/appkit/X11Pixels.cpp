#include "platform/appkit/X11Pixels.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <bit>

namespace {

// An 8-bit channel scaled to the bits of `mask` and moved into place.
uint32_t channel(uint32_t value8, uint32_t mask) {
    if (mask == 0) return 0;
    const int bits = std::popcount(mask);
    const int shift = std::countr_zero(mask);
    const uint32_t scaled = bits <= 8 ? value8 >> (8 - bits) : value8 << (bits - 8);
    return (scaled << shift) & mask;
}

size_t rowBytes(int width, const X11PixelFormat& format) {
    const size_t bits = size_t(width) * size_t(format.bitsPerPixel);
    const size_t pad = size_t(std::max(8, format.scanlinePad));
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

std::vector<uint8_t> x11Pixels(const Bitmap& bitmap, int firstRow, int rows, const X11PixelFormat& format) {
    const size_t stride = rowBytes(bitmap.width, format);
    const int bytes = format.bitsPerPixel / 8;
    const uint32_t alpha =
        format.depth == 32 ? ~(format.redMask | format.greenMask | format.blueMask) : uint32_t(0);
    std::vector<uint8_t> out(stride * size_t(rows), 0);
    for (int y = 0; y < rows; ++y) {
        uint8_t* row = out.data() + stride * size_t(y);
        for (int x = 0; x < bitmap.width; ++x) {
            // Premultiplied: what little is not opaque is shown over black.
            const uint32_t argb = bitmap.pixel(x, firstRow + y);
            const uint32_t value = alpha | channel((argb >> 16) & 0xFF, format.redMask) |
                                   channel((argb >> 8) & 0xFF, format.greenMask) |
                                   channel(argb & 0xFF, format.blueMask);
            uint8_t* pixel = row + size_t(x) * bytes;
            for (int i = 0; i < bytes; ++i) {
                const int shift = 8 * (format.mostSignificantByteFirst ? bytes - 1 - i : i);
                pixel[i] = uint8_t(value >> shift);
            }
        }
    }
    return out;
}

bool putBitmap(xcb_connection_t* connection, uint32_t root, uint32_t drawable, uint32_t gc,
               const Bitmap& bitmap, uint8_t depth) {
    const auto format = x11PixelFormat(connection, root, depth);
    if (!format) return false;
    const size_t stride = rowBytes(bitmap.width, *format);
    if (stride == 0 || bitmap.height == 0) return true;
    const size_t limit =
        size_t(xcb_get_maximum_request_length(connection)) * 4 - sizeof(xcb_put_image_request_t);
    const int rowsPerStrip = std::max<int>(1, int(limit / stride));
    for (int y = 0; y < bitmap.height; y += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, bitmap.height - y);
        const auto strip = x11Pixels(bitmap, y, rows, *format);
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, uint16_t(bitmap.width),
                      uint16_t(rows), 0, int16_t(y), 0, format->depth, uint32_t(strip.size()), strip.data());
    }
    return true;
}
