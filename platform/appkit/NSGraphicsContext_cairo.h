#pragma once
// Pixels of what the view kit drew, rendered with cairo and pango: a view and its subviews from
// their layers and their last display pass, a window with its chrome, an open menu, an image. Text
// is set in the fonts of fonts-dejavu-core alone, through a font configuration of our own, without
// hinting, so the same packages give the same pixels on every machine. Use on one thread at a time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Geometry.h"

class NSImage;
class NSMenu;
class NSView;
class NSWindow;

// Premultiplied ARGB, one 32-bit word per pixel, rows from the top: the layout of cairo's image
// surfaces and of the X server's 32-bit pixels.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t pixel(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Pixels of the caller's (memory the display server reads as well, say), in the layout of Bitmap
// with rows `stride` bytes apart.
struct PixelBuffer {
    uint32_t* pixels = nullptr;
    int width = 0, height = 0;
    int stride = 0;
};

// At `scale` pixels per point. The views are drawn as their last display pass left them.
Bitmap renderView(NSView& view, double scale);
// What the window shows: its background, toolbar and content, and a titled window's title bar
// when `titleBar` (on a desktop its window manager draws that instead). A window that is not
// opaque is shown over `backdrop` (what lies beneath it on the screen, in its pixels at scale 1);
// by default over what its presenter shows beneath it, if anything.
Bitmap renderWindow(NSWindow& window, double scale, bool titleBar);
Bitmap renderWindow(NSWindow& window, double scale, bool titleBar, const Bitmap* backdrop);
// The parts of the window's picture (at scale 1, pixels from its top-left) that the window's
// damage covers (rectangles in window coordinates, or all of it when `whole`): whole pixels,
// inside the picture.
std::vector<CGRect> damagedPixels(NSWindow& window, const std::vector<CGRect>& damage, bool whole,
                                  bool titleBar);
// Draws only `parts` (as damagedPixels gives them) of the window's picture at scale 1 into
// `target`, which holds the picture of before and has the picture's size. The views are drawn as
// their last display pass left them.
void renderWindowParts(NSWindow& window, const PixelBuffer& target, const std::vector<CGRect>& parts,
                       bool titleBar, const Bitmap* backdrop);
// An open menu, the item at index `highlighted` of its items highlighted (-1: none).
Bitmap renderMenu(const NSMenu& menu, int highlighted, double scale);
// The image drawn into `size` points.
Bitmap renderImage(const NSImage& image, CGSize size, double scale);

bool writePNG(const Bitmap& bitmap, const std::filesystem::path& file, Error* error = nullptr);
// None for a file that is not a readable PNG.
std::optional<Bitmap> readPNG(const std::filesystem::path& file);
