/*
 * Rasterises recorded drawing into ARGB32 bitmaps with cairo: view trees, window chrome and
 * toolbars, menus and single images. Text is set with pango against a private fontconfig setup,
 * and SVG and PNG assets are read through a process-wide cache. The render functions take the
 * renderer's lock, create a surface and walk the content. For each view they build a y-down device
 * transformation, then paint its shadow, material, background and recorded operations, then its
 * sorted subviews and border, grouping translucent layers. A window render lays its backdrop and
 * background under the chrome and content. A partial render repeats that under one rectangular
 * clip per damaged part, skipping views and operations outside the clip. PNG helpers convert
 * between bitmaps and cairo surfaces.
 */
#include "platform/appkit/NSGraphicsContext_cairo.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/appkit/CALayer.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSScrollView.h"
#include "platform/appkit/NSToolbar.h"
#include "platform/appkit/NSVisualEffectView.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/NSWindowPresenter.h"
#include "platform/appkit/WindowChrome.h"

namespace {

// writePNG reports its errors in this domain: code 1 for an empty bitmap, code 2 when cairo cannot
// write the file.
constexpr const char* kRenderingErrorDomain = "com.quorvane.rendering";
// The fonts of fonts-dejavu-core, the only ones text is set in.
constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu";
// Regular and bold faces. Text is drawn when at least one of them is added.
constexpr const char* kFontFiles[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"};
// Every layout asks for this family, and the weight picks the regular or bold face.
constexpr const char* kFontFamily = "DejaVu Sans";
// The kit lays a line of text out 1.2 point sizes high (see NSStringDrawing).
constexpr double kLineHeight = 1.2;

// Background of the highlighted menu item.
const NSColor kAccent = NSColor::colorWithRed(0.04, 0.48, 1.0, 1.0);
// Colour of chrome and menu labels.
const NSColor kLabel = NSColor::colorWithWhite(0, 0.85);
// Colour of the toolbar baseline and of menu separator lines.
const NSColor kSeparator = NSColor::colorWithWhite(0, 0.12);

// Owns one cairo object and frees it with Free when it leaves scope, skipping null. Copying is
// deleted so the object is freed once. surfaceOver returns one by value, which relies on C++17's
// guaranteed copy elision.
template <class T, void (*Free)(T*)>
struct Owned {
    T* p;
    explicit Owned(T* p) : p(p) {}
    ~Owned() {
        if (p) Free(p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return p; }
};
using Surface = Owned<cairo_surface_t, cairo_surface_destroy>;
using Cairo = Owned<cairo_t, cairo_destroy>;

// One font map on our own font configuration, and the image assets already read: made once,
// kept for the life of the process, used under the lock.
struct Renderer {
    // Guards the font map, the pango context and both asset caches; cairo and pango objects here
    // are shared by every render.
    std::mutex mutex;
    PangoFontMap* fontMap = nullptr;
    PangoContext* context = nullptr;
    bool hasFonts = false;
    // Handles by file path, including null for files that failed to load, so a bad file is not
    // read again on each draw.
    std::map<std::filesystem::path, RsvgHandle*> svgs;
    std::map<std::filesystem::path, cairo_surface_t*> pngs;

    Renderer() {
        FcConfig* config = FcConfigCreate();
        for (const char* file : kFontFiles) {
            auto path = std::filesystem::path(kFontDirectory) / file;
            if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str())))
                hasFonts = true;
        }
        // The warning is printed once, when the renderer is built; afterwards drawText returns
        // early because hasFonts is false.
        if (!hasFonts) std::fprintf(stderr, "quorvane: no fonts in %s: text is not drawn\n", kFontDirectory);
        fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        // The map is given the configuration before this code drops its own reference to it.
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), config);
        FcConfigDestroy(config);
        context = pango_font_map_create_context(fontMap);
        // Points are user-space units, and glyphs are neither hinted nor snapped to pixels: the
        // outlines alone decide the pixels.
        pango_cairo_context_set_resolution(context, 72);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_subpixel_order(options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        // Unrounded glyph positions keep a line's width proportional to its point size, which the
        // shrink-to-fit in drawText relies on.
        pango_context_set_round_glyph_positions(context, FALSE);
    }

    // Cached after the first load; a read error is discarded and the null handle is cached, so
    // callers only check for null.
    RsvgHandle* svg(const std::filesystem::path& file) {
        auto found = svgs.find(file);
        if (found != svgs.end()) return found->second;
        GError* error = nullptr;
        RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
        if (error) g_error_free(error);
        return svgs[file] = handle;
    }

    cairo_surface_t* png(const std::filesystem::path& file) {
        auto found = pngs.find(file);
        if (found != pngs.end()) return found->second;
        cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
        // A surface in an error state, for example a missing or malformed file, is destroyed and
        // cached as null.
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            surface = nullptr;
        }
        return pngs[file] = surface;
    }
};

// Built on first use, under no lock; the render functions call it before taking the mutex it
// holds.
Renderer& renderer() {
    static auto* shared = new Renderer;  // never destroyed: a render may run as the process ends
    return *shared;
}

void setColor(cairo_t* cr, const std::optional<NSColor>& color) {
    // An operation with no colour draws in opaque black.
    NSColor c = color.value_or(NSColor::blackColor());
    cairo_set_source_rgba(cr, c.redComponent(), c.greenComponent(), c.blueComponent(), c.alphaComponent());
}

cairo_operator_t cairoOperator(NSCompositingOperation op) {
    switch (op) {
        case NSCompositingOperation::Clear:
            return CAIRO_OPERATOR_CLEAR;
        case NSCompositingOperation::Copy:
            // SOURCE replaces the destination, alpha included, instead of blending over it.
            return CAIRO_OPERATOR_SOURCE;
        case NSCompositingOperation::SourceOver:
            break;
    }
    // SourceOver falls out of the switch and blends normally.
    return CAIRO_OPERATOR_OVER;
}

void roundedRect(cairo_t* cr, const CGRect& r, double radius) {
    // The radius is clamped to between zero and half the shorter side. For example, a 40 by 10
    // rectangle asked for radius 8 gets 5, which makes its ends full semicircles.
    radius = std::max(0.0, std::min({radius, r.width() / 2, r.height() / 2}));
    if (radius <= 0) {
        cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    const double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
    // A new sub-path, so the first arc does not draw a line from the current point. The arcs run
    // corner by corner from the top-right of user space, and the path is closed.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The rectangle of `r` under the current transformation, in device space.
CGRect deviceRect(cairo_t* cr, const CGRect& r) {
    // All four corners are transformed and their bounds taken, so a y-flipping matrix still gives
    // a positive size. For example, under a flip with height 100, user y 10 to 30 becomes device y
    // 70 to 90.
    double xs[2] = {r.minX(), r.maxX()}, ys[2] = {r.minY(), r.maxY()};
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (double x : xs)
        for (double y : ys) {
            double dx = x, dy = y;
            cairo_user_to_device(cr, &dx, &dy);
            minX = std::min(minX, dx), maxX = std::max(maxX, dx);
            minY = std::min(minY, dy), maxY = std::max(maxY, dy);
        }
    return {minX, minY, maxX - minX, maxY - minY};
}

// Draws with the device's axes, scaled to `scale`: text and images stand upright whichever way
// the view's y runs.
struct Upright {
    cairo_t* cr;
    Upright(cairo_t* cr, double scale) : cr(cr) {
        // Saved first so the destructor's restore brings back the caller's matrix, source and
        // operator.
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_scale(cr, scale, scale);
    }
    ~Upright() { cairo_restore(cr); }
};

void drawImageFile(cairo_t* cr, const std::filesystem::path& file, const CGRect& rect) {
    // An empty path or a rectangle without area draws nothing. Any extension other than .svg is
    // read as PNG.
    if (file.empty() || rect.width() <= 0 || rect.height() <= 0) return;
    auto& r = renderer();
    if (file.extension() == ".svg") {
        RsvgHandle* handle = r.svg(file);
        if (!handle) return;
        // librsvg fits the whole document into this viewport.
        RsvgRectangle viewport{rect.minX(), rect.minY(), rect.width(), rect.height()};
        GError* error = nullptr;
        rsvg_handle_render_document(handle, cr, &viewport, &error);
        if (error) g_error_free(error);
        return;
    }
    cairo_surface_t* png = r.png(file);
    if (!png) return;
    const int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
    // A zero-sized image would divide by zero in the scale below.
    if (w <= 0 || h <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, rect.minX(), rect.minY());
    // Width and height are scaled separately, so the image fills the rectangle exactly and does
    // not keep its proportions. For example, 32 by 16 pixels into 64 by 64 scales by 2 and 4.
    cairo_scale(cr, rect.width() / w, rect.height() / h);
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    // Stretched, the edge pixels repeat rather than fade into nothing.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    cairo_restore(cr);
}

// The natural width of an asset at `height` points, keeping its proportions.
double naturalWidth(const std::filesystem::path& file, double height) {
    auto& r = renderer();
    double w = 0, h = 0;
    if (file.extension() == ".svg") {
        RsvgHandle* handle = file.empty() ? nullptr : r.svg(file);
        if (handle) rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h);
    } else if (cairo_surface_t* png = file.empty() ? nullptr : r.png(file)) {
        w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
    }
    // Width times the requested height over the intrinsic height: a 30 by 60 asset at height 20
    // gives 10. An unreadable asset or a zero height gives 0.
    return h > 0 ? w * height / h : 0;
}

PangoWeight pangoWeight(NSFontWeight weight) {
    // Weights at or above each threshold snap to the matching pango weight; anything below medium
    // is drawn normal.
    if (weight >= NSFontWeightBold) return PANGO_WEIGHT_BOLD;
    if (weight >= NSFontWeightSemibold) return PANGO_WEIGHT_SEMIBOLD;
    if (weight >= NSFontWeightMedium) return PANGO_WEIGHT_MEDIUM;
    return PANGO_WEIGHT_NORMAL;
}

// A line of text laid out in its font, in points.
struct Line {
    PangoLayout* layout;
    double width, height;
    explicit Line(const std::string& text, const NSFont& font) {
        layout = pango_layout_new(renderer().context);
        PangoFontDescription* description = pango_font_description_new();
        pango_font_description_set_family_static(description, kFontFamily);
        pango_font_description_set_weight(description, pangoWeight(font.weight()));
        // An absolute size in pango units; with the context's resolution of 72, one point is one
        // user-space unit.
        pango_font_description_set_absolute_size(description, font.pointSize() * PANGO_SCALE);
        pango_layout_set_font_description(layout, description);
        pango_font_description_free(description);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        // Logical extents, not ink extents, so width and height include the font's spacing and
        // line height the same way whatever the glyphs are.
        width = double(logical.width) / PANGO_SCALE;
        height = double(logical.height) / PANGO_SCALE;
    }
    ~Line() { g_object_unref(layout); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
};

// The text's first line fills the kit's line box at the rectangle's origin corner, centred in its
// height; across, it stands where the paragraph's alignment puts it in the rectangle.
void drawText(cairo_t* cr, double scale, const std::string& text, const CGRect& rect,
              const TextAttributes& attributes) {
    if (text.empty() || !renderer().hasFonts) return;
    NSFont font = attributes.font.value_or(NSFont());
    // The kit's line box; for example, 10 points gives a 12-point box at the rectangle's origin.
    const double lineBox = font.pointSize() * kLineHeight;
    CGRect box = deviceRect(cr, {rect.minX(), rect.minY(), rect.width(), lineBox});
    CGRect across = deviceRect(cr, rect);
    Upright upright(cr, scale);
    // Device rectangles divided by the scale give points in device orientation, the units the
    // Upright transformation draws in.
    box = {box.minX() / scale, box.minY() / scale, box.width() / scale, box.height() / scale};
    across = {across.minX() / scale, across.minY() / scale, across.width() / scale, across.height() / scale};

    NSParagraphStyle paragraph = attributes.paragraphStyle.value_or(NSParagraphStyle{});
    const bool truncates = paragraph.lineBreakMode == NSLineBreakMode::ByTruncatingHead ||
                           paragraph.lineBreakMode == NSLineBreakMode::ByTruncatingMiddle ||
                           paragraph.lineBreakMode == NSLineBreakMode::ByTruncatingTail;
    // The kit measured the text with its fixed metrics, which run a little narrower than the real
    // glyphs: text that would not fit where the kit placed it is set a little smaller instead of
    // being cut.
    {
        Line measured(text, font);
        // The scale is the ratio of available to measured width. For example, a 12-point string
        // measuring 110 in a 100-wide rectangle is redrawn at about 10.9 points. Truncating modes
        // keep their size and are ellipsized below instead.
        if (!truncates && across.width() > 0 && measured.width > across.width())
            font =
                NSFont::systemFontOfSize(font.pointSize() * across.width() / measured.width, font.weight());
    }
    Line line(text, font);
    // Only a line that is still too wide and has a known width is cut. Non-truncating modes keep
    // mode NONE and draw past the rectangle.
    if (line.width > across.width() && across.width() > 0) {
        PangoEllipsizeMode mode = PANGO_ELLIPSIZE_NONE;
        switch (paragraph.lineBreakMode) {
            case NSLineBreakMode::ByTruncatingHead:
                mode = PANGO_ELLIPSIZE_START;
                break;
            case NSLineBreakMode::ByTruncatingMiddle:
                mode = PANGO_ELLIPSIZE_MIDDLE;
                break;
            case NSLineBreakMode::ByTruncatingTail:
                mode = PANGO_ELLIPSIZE_END;
                break;
            default:
                break;
        }
        if (mode != PANGO_ELLIPSIZE_NONE) {
            pango_layout_set_ellipsize(line.layout, mode);
            // The width tells pango where to put the ellipsis. The width is measured again
            // afterwards so alignment uses the shortened line.
            pango_layout_set_width(line.layout, static_cast<int>(across.width() * PANGO_SCALE));
            PangoRectangle logical;
            pango_layout_get_extents(line.layout, nullptr, &logical);
            line.width = double(logical.width) / PANGO_SCALE;
        }
    }
    double x = across.minX();
    // Alignments other than centre and right start at the rectangle's left edge.
    if (paragraph.alignment == NSTextAlignment::Center)
        x = across.midX() - line.width / 2;
    else if (paragraph.alignment == NSTextAlignment::Right)
        x = across.maxX() - line.width;
    int lines = pango_layout_get_line_count(line.layout);
    // A layout of several lines is centred on its first line, by splitting the height evenly. For
    // example, a one-line height of 14 with box midY 50 gives a top of 43.
    double firstLine = line.height / std::max(1, lines);
    double y = box.midY() - firstLine / 2;
    setColor(cr, attributes.foregroundColor);
    cairo_move_to(cr, x, y);
    // The shared context is brought in line with this cairo context's target and transformation,
    // and the layout is told its context changed, before it is shown.
    pango_cairo_update_context(cr, renderer().context);
    pango_layout_context_changed(line.layout);
    pango_cairo_show_layout(cr, line.layout);
}

void drawOperation(cairo_t* cr, double scale, const DrawOperation& op) {
    // Each operation's operator, source, path and line width are undone afterwards, so nothing
    // carries over to the next operation.
    cairo_save(cr);
    cairo_set_operator(cr, cairoOperator(op.operation));
    switch (op.kind) {
        case DrawOperation::Kind::FillRect:
            setColor(cr, op.color);
            cairo_rectangle(cr, op.rect.minX(), op.rect.minY(), op.rect.width(), op.rect.height());
            cairo_fill(cr);
            break;
        case DrawOperation::Kind::FillPath:
            setColor(cr, op.color);
            roundedRect(cr, op.rect, op.cornerRadius);
            cairo_fill(cr);
            break;
        case DrawOperation::Kind::StrokePath:
            setColor(cr, op.color);
            roundedRect(cr, op.rect, op.cornerRadius);
            cairo_set_line_width(cr, op.lineWidth);
            cairo_stroke(cr);
            break;
        case DrawOperation::Kind::String:
            drawText(cr, scale, op.text, op.rect, op.attributes);
            break;
        case DrawOperation::Kind::Image:
            // A plain image uses only its first file.
            if (!op.imageFiles.empty()) {
                CGRect target = deviceRect(cr, op.rect);
                Upright upright(cr, scale);
                drawImageFile(cr, op.imageFiles.front(),
                              {target.minX() / scale, target.minY() / scale, target.width() / scale,
                               target.height() / scale});
            }
            break;
        case DrawOperation::Kind::ThreePartImage:
            // A three-part image needs exactly three files; with any other count it draws nothing.
            if (op.imageFiles.size() == 3) {
                CGRect target = deviceRect(cr, op.rect);
                Upright upright(cr, scale);
                CGRect frame{target.minX() / scale, target.minY() / scale, target.width() / scale,
                             target.height() / scale};
                // The caps keep their proportions; the centre stretches between them.
                double left = std::min(naturalWidth(op.imageFiles[0], frame.height()), frame.width() / 2);
                double right = std::min(naturalWidth(op.imageFiles[2], frame.height()), frame.width() / 2);
                drawImageFile(cr, op.imageFiles[0], {frame.minX(), frame.minY(), left, frame.height()});
                drawImageFile(
                    cr, op.imageFiles[1],
                    {frame.minX() + left, frame.minY(), frame.width() - left - right, frame.height()});
                drawImageFile(cr, op.imageFiles[2],
                              {frame.maxX() - right, frame.minY(), right, frame.height()});
            }
            break;
    }
    cairo_restore(cr);
}

// The transformation from `view`'s coordinates to the root's, with y growing downwards from the
// root's top edge, then scaled.
cairo_matrix_t viewMatrix(const NSView& view, const NSView& root, double scale, double top) {
    // A point is mapped into the root view, mirrored against the root's height when the root's y
    // runs up, shifted down by `top` (the chrome above the content), then scaled.
    auto toRoot = [&](CGPoint p) {
        CGPoint q = view.convertPointToView(p, &root);
        if (!root.isFlipped()) q.y = root.bounds().height() - q.y;
        return CGPoint{q.x * scale, (q.y + top) * scale};
    };
    // Mapping the origin and the two unit points gives the columns of an affine matrix, so any
    // view transformation, not only an offset, is reproduced. For example, with root height 200,
    // not flipped, top 28 and scale 2, a view at the root's origin maps to (0, 456).
    CGPoint o = toRoot({0, 0}), x = toRoot({1, 0}), y = toRoot({0, 1});
    cairo_matrix_t m;
    cairo_matrix_init(&m, x.x - o.x, x.y - o.y, y.x - o.x, y.y - o.y, o.x, o.y);
    return m;
}

// A blurred copy of the shape under a layer, made of rings that fade outwards.
void drawShadow(cairo_t* cr, const NSShadow& shadow, const CGRect& bounds, double radius) {
    if (!shadow.shadowColor) return;
    NSColor c = *shadow.shadowColor;
    // The offset follows the view's y: a negative offset goes towards the bottom of a view whose y
    // runs up.
    double dx = shadow.shadowOffset.width, dy = shadow.shadowOffset.height;
    const int rings = 8;
    const double blur = shadow.shadowBlurRadius;
    for (int i = 0; i < rings; ++i) {
        // The spread runs from half the blur outwards down to three eighths of it inwards; a blur
        // of 8 gives 4, 3, 2, 1, 0, -1, -2, -3. Each ring adds an eighth of the colour's alpha, so
        // the overlapping centre is darkest.
        double spread = blur * (1.0 - double(i) / rings) - blur / 2;
        cairo_set_source_rgba(cr, c.redComponent(), c.greenComponent(), c.blueComponent(),
                              c.alphaComponent() / rings);
        const CGRect moved{bounds.minX() + dx, bounds.minY() + dy, bounds.width(), bounds.height()};
        // The corner radius grows with positive spread but is not shrunk below the layer's radius
        // for inset rings.
        roundedRect(cr, CGRectInset(moved, -spread, -spread), radius + std::max(0.0, spread));
        cairo_fill(cr);
    }
}

// A material behind the window's content, as far as a picture can show one: a light or dark
// veil.
void drawMaterial(cairo_t* cr, const NSVisualEffectView& effect, const CGRect& bounds, double radius) {
    bool dark = effect.material() == NSVisualEffectMaterial::Dark;
    // Only the Dark material gets the dark veil; every other material gets the light one, at alpha
    // 0.55.
    cairo_set_source_rgba(cr, dark ? 0.12 : 0.96, dark ? 0.12 : 0.96, dark ? 0.12 : 0.97, 0.55);
    roundedRect(cr, bounds, radius);
    cairo_fill(cr);
}

// The part of the device a render draws: its clip, when it has one. Views and drawing operations
// wholly outside it are passed by, which is what keeps a small damaged part cheap to draw.
struct DrawnArea {
    std::optional<CGRect> device;
    // Whether `r` (user space under the current transformation), grown by `margin` points, may
    // touch the area.
    bool touches(cairo_t* cr, const CGRect& r, double margin, double scale) const {
        // With no clip extent recorded, everything is treated as touching; a whole-view render
        // passes an empty area.
        if (!device) return true;
        const CGRect d = deviceRect(cr, r);
        // One extra point covers antialiased edges, and the margin is converted to device pixels.
        // For example, a margin of 2 at scale 2 grows the rectangle by 6 pixels on each side.
        const double m = (margin + 1) * scale;
        return d.minX() - m < device->maxX() && device->minX() < d.maxX() + m &&
               d.minY() - m < device->maxY() && device->minY() < d.maxY() + m;
    }
};

// How far an operation may draw outside its rectangle: half a line, or a line of text set a
// little off its box.
double overhang(const DrawOperation& op) {
    // Text may sit off its box by up to two point sizes, and a stroke by up to its line width.
    if (op.kind == DrawOperation::Kind::String) return op.attributes.font.value_or(NSFont()).pointSize() * 2;
    if (op.kind == DrawOperation::Kind::StrokePath) return op.lineWidth;
    return 0;
}

void renderView(cairo_t* cr, NSView& view, const NSView& root, double scale, double top,
                const DrawnArea& area) {
    // A hidden view is skipped with its whole subtree.
    if (view.isHidden()) return;
    cairo_matrix_t matrix = viewMatrix(view, root, scale, top);
    const CGRect bounds = view.bounds();
    CALayer* layer = view.layer();
    const double radius = layer ? layer->cornerRadius() : 0;
    // A translucent layer is drawn into a group and painted once with its opacity, so overlapping
    // parts inside it do not blend with each other.
    const bool grouped = layer && layer->opacity() < 1;
    const bool clips = (layer && layer->masksToBounds()) || dynamic_cast<NSClipView*>(&view);

    cairo_save(cr);
    cairo_set_matrix(cr, &matrix);
    double shadowReach = 0;
    // The shadow's blur plus the size of its offset in each direction is added to the bounds when
    // testing the area.
    if (view.shadow())
        shadowReach = view.shadow()->shadowBlurRadius + std::abs(view.shadow()->shadowOffset.width) +
                      std::abs(view.shadow()->shadowOffset.height);
    // A view outside the area is skipped only if it clips or has no subviews, because an unclipped
    // view's subviews may draw outside its bounds.
    if (!area.touches(cr, bounds, shadowReach, scale) && (clips || view.subviews().empty())) {
        cairo_restore(cr);
        return;
    }
    if (grouped) cairo_push_group(cr);
    // A shadow is drawn only under a layer with a background colour.
    if (layer && layer->backgroundColor() && view.shadow()) drawShadow(cr, *view.shadow(), bounds, radius);
    if (auto* effect = dynamic_cast<NSVisualEffectView*>(&view)) drawMaterial(cr, *effect, bounds, radius);
    if (layer && layer->backgroundColor()) {
        setColor(cr, layer->backgroundColor());
        roundedRect(cr, bounds, radius);
        cairo_fill(cr);
    }
    // What the view drew is its own layer of pixels over its background: clearing a part of it
    // shows what lies below the view.
    if (const NSGraphicsContext* drawing = view.drawing(); drawing && !drawing->operations().empty()) {
        cairo_save(cr);
        // The clip keeps a view's recorded drawing inside its bounds. Operations outside the drawn
        // area are not replayed.
        cairo_rectangle(cr, 0, 0, bounds.width(), bounds.height());
        cairo_clip(cr);
        cairo_push_group(cr);
        for (const auto& op : drawing->operations())
            if (area.touches(cr, op.rect, overhang(op), scale)) drawOperation(cr, scale, op);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    // Subviews stay inside a layer that masks them and inside a scroll view's clip view.
    cairo_save(cr);
    if (clips) {
        roundedRect(cr, bounds, radius);
        cairo_clip(cr);
    }
    std::vector<NSView*> children;
    for (const auto& child : view.subviews()) children.push_back(child.get());
    // A stable sort by zPosition, with a missing layer counting as 0: higher z draws later and on
    // top, and equal z keeps the subview order.
    std::stable_sort(children.begin(), children.end(), [](NSView* a, NSView* b) {
        double za = a->layer() ? a->layer()->zPosition() : 0, zb = b->layer() ? b->layer()->zPosition() : 0;
        return za < zb;
    });
    // Children get the same root, offset and area, so each builds its own matrix from scratch.
    for (NSView* child : children) renderView(cr, *child, root, scale, top, area);
    cairo_restore(cr);
    cairo_set_matrix(cr, &matrix);
    if (layer && layer->borderWidth() > 0 && layer->borderColor()) {
        const double w = layer->borderWidth();
        setColor(cr, layer->borderColor());
        // The stroke path is inset by half the width so the whole line lies inside the bounds, and
        // the radius is reduced to match. For example, width 2 and radius 8 give an inset of 1 and
        // a radius of 7.
        roundedRect(cr, CGRectInset(bounds, w / 2, w / 2), std::max(0.0, radius - w / 2));
        cairo_set_line_width(cr, w);
        cairo_stroke(cr);
    }
    if (grouped) {
        cairo_pop_group_to_source(cr);
        // The group already holds device pixels, so it is painted without the view's
        // transformation.
        cairo_identity_matrix(cr);
        cairo_paint_with_alpha(cr, layer->opacity());
    }
    cairo_restore(cr);
}

Bitmap bitmapOf(cairo_surface_t* surface) {
    // Pending drawing is flushed before the data is read. Rows are copied one at a time because
    // the stride may be wider than width times 4 bytes.
    cairo_surface_flush(surface);
    Bitmap out;
    out.width = cairo_image_surface_get_width(surface);
    out.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(&out.pixels[static_cast<size_t>(y) * out.width], data + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(out.width) * 4);
    return out;
}

int pixels(double points, double scale) {
    // Rounds up to whole pixels, at least 1. The tolerance keeps round values exact: 10.0000000001
    // points at scale 1 gives 10, and 100.5 points at scale 2 gives 201.
    return std::max(1, static_cast<int>(std::ceil(points * scale - 1e-9)));
}

void drawLabel(cairo_t* cr, double scale, const std::string& text, const CGRect& rect, const NSFont& font,
               const NSColor& color, NSTextAlignment alignment) {
    // Chrome is laid out from the top-left already; its text goes through the same path as a view's.
    cairo_save(cr);
    // Chrome rectangles are in top-left points, so the label is drawn with a plain scale, whatever
    // matrix the caller left.
    cairo_identity_matrix(cr);
    cairo_scale(cr, scale, scale);
    drawText(cr, scale, text, rect,
             {font, color, NSParagraphStyle{alignment, NSLineBreakMode::ByTruncatingTail}});
    cairo_restore(cr);
}

void drawChrome(cairo_t* cr, NSWindow& window, const WindowChrome& chrome, double scale) {
    const double width = window.frame().size.width;
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    if (chrome.titleBarHeight > 0) {
        if (window.styleMask() & NSWindowStyleMaskClosable) {
            cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
            // The close button is a circle of radius 6, 20 points from the left and centred in the
            // title bar, drawn only for closable windows.
            cairo_arc(cr, 20, chrome.titleBarHeight / 2, 6, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    if (chrome.toolbarHeight > 0) {
        auto toolbar = window.toolbar();
        auto selected = toolbar ? toolbar->selectedItemIdentifier() : std::nullopt;
        for (const auto& place : chrome.toolbarItems) {
            // Only the item whose identifier equals the toolbar's selected identifier gets the
            // rounded highlight.
            if (selected && *selected == place.item->itemIdentifier()) {
                cairo_set_source_rgba(cr, 0, 0, 0, 0.07);
                roundedRect(cr, place.rect, 6);
                cairo_fill(cr);
            }
            if (auto image = place.item->image()) {
                constexpr double icon = 24;
                // The icon is 24 points square, centred across the item and 5 points below its
                // top.
                drawImageFile(cr, image->file(),
                              {place.rect.midX() - icon / 2, place.rect.minY() + 5, icon, icon});
            }
        }
        if (toolbar && toolbar->showsBaselineSeparator()) {
            setColor(cr, kSeparator);
            // The separator is the bottom point row of the chrome, across the full window width.
            cairo_rectangle(cr, 0, chrome.height() - 1, width, 1);
            cairo_fill(cr);
        }
    }
    cairo_restore(cr);
    if (chrome.titleBarHeight > 0 && window.titleVisibility() == NSWindowTitleVisibility::Visible) {
        // The title sits centred in the bar (in the kit, a y-up rectangle: its line box from the top).
        const double size = 13;
        const double box = size * kLineHeight;
        // 60 points are left free at each side. For example, with a 28-point bar the 15.6-point
        // line box starts at y 6.2.
        drawLabel(cr, scale, window.title(), {60, (chrome.titleBarHeight - box) / 2, width - 120, box},
                  NSFont::systemFontOfSize(size, NSFontWeightSemibold), kLabel, NSTextAlignment::Center);
    }
    for (const auto& place : chrome.toolbarItems) {
        const double size = 11;
        // Each toolbar label sits 4 points above its item's bottom edge, inset 2 points at the
        // sides.
        drawLabel(cr, scale, place.item->label(),
                  {place.rect.minX() + 2, place.rect.maxY() - size * kLineHeight - 4, place.rect.width() - 4,
                   size * kLineHeight},
                  NSFont::systemFontOfSize(size), kLabel, NSTextAlignment::Center);
    }
}

}  // namespace

// The view is its own root, with no chrome offset and no clip, so its whole bounds are drawn.
Bitmap renderView(NSView& view, double scale) {
    auto& r = renderer();
    std::lock_guard lock(r.mutex);
    CGRect b = view.bounds();
    Surface surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels(b.width(), scale), pixels(b.height(), scale)));
    Cairo cr(cairo_create(surface.get()));
    // The empty area means no view or operation is skipped.
    renderView(cr.get(), view, view, scale, 0, {});
    return bitmapOf(surface.get());
}

namespace {

// A surface over pixels that stay the caller's.
Surface surfaceOver(uint32_t* pixels, int width, int height, int stride) {
    return Surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                       CAIRO_FORMAT_ARGB32, width, height, stride));
}

// The window's picture, in the clip already set on `cr`: what lies beneath it (when given) and
// its background replace what was there, then chrome and views go over them.
void drawWindow(cairo_t* cr, NSWindow& window, double scale, bool titleBar, const Bitmap* backdrop) {
    const WindowChrome chrome = windowChrome(window, titleBar);
    DrawnArea area;
    double x1, y1, x2, y2;
    // The area is taken from the clip's extents, so a partial render skips what lies outside its
    // part.
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    area.device = CGRect{x1, y1, x2 - x1, y2 - y1};
    cairo_save(cr);
    // SOURCE replaces the previous pixels under the clip instead of blending over them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (backdrop && backdrop->width > 0 && backdrop->height > 0) {
        Surface beneath = surfaceOver(const_cast<uint32_t*>(backdrop->pixels.data()), backdrop->width,
                                      backdrop->height, backdrop->width * 4);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, beneath.get(), 0, 0);
        cairo_paint(cr);
        // After the backdrop, the background colour is blended over it. Without a backdrop, the
        // background replaces the pixels outright.
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    setColor(cr, window.backgroundColor());
    cairo_paint(cr);
    cairo_restore(cr);
    drawChrome(cr, window, chrome, scale);
    if (auto content = window.contentView()) renderView(cr, *content, *content, scale, chrome.height(), area);
}

const Bitmap* presentedBackdrop(NSWindow& window) {
    auto* presenter = windowPresenter();
    // Without a presenter, there is no backdrop.
    return presenter ? presenter->backdrop(window) : nullptr;
}

}  // namespace

Bitmap renderWindow(NSWindow& window, double scale, bool titleBar) {
    return renderWindow(window, scale, titleBar, presentedBackdrop(window));
}

Bitmap renderWindow(NSWindow& window, double scale, bool titleBar, const Bitmap* backdrop) {
    // Brings the views' recorded drawing up to date before the lock is taken and the drawing is
    // rasterised.
    window.displayIfNeeded();
    auto& r = renderer();
    std::lock_guard lock(r.mutex);
    WindowChrome chrome = windowChrome(window, titleBar);
    auto content = window.contentView();
    // Without a content view, the picture is the window's width and only the chrome's height.
    CGSize size = content ? content->bounds().size : CGSize{window.frame().size.width, 0};
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels(size.width, scale),
                                               pixels(size.height + chrome.height(), scale)));
    Cairo cr(cairo_create(surface.get()));
    drawWindow(cr.get(), window, scale, titleBar, backdrop);
    return bitmapOf(surface.get());
}

std::vector<CGRect> damagedPixels(NSWindow& window, const std::vector<CGRect>& damage, bool whole,
                                  bool titleBar) {
    const double top = windowChrome(window, titleBar).height();
    auto content = window.contentView();
    const CGSize size = content ? content->bounds().size : CGSize{window.frame().size.width, 0};
    // Measured at scale 1, matching renderWindowParts, which draws at scale 1.
    const CGRect picture{0, 0, CGFloat(pixels(size.width, 1)), CGFloat(pixels(size.height + top, 1))};
    if (whole || !content) return {picture};
    std::vector<CGRect> out;
    for (const CGRect& rect : damage) {
        // Damage arrives in window coordinates, converted here into the content view's. A y-up
        // content view has its y mirrored, and the chrome height is added.
        CGRect r = content->convertRectFromView(rect, nullptr);
        if (!content->isFlipped()) r.origin.y = size.height - r.maxY();
        r.origin.y += top;
        const double x1 = std::floor(r.minX()), y1 = std::floor(r.minY());
        // Rounded outwards to whole pixels. For example, y 10.4 to 20.6 in a flipped content view
        // under a 28-point chrome becomes 38 to 49. Parts outside the picture are dropped.
        const CGRect whole{x1, y1, std::ceil(r.maxX()) - x1, std::ceil(r.maxY()) - y1};
        const CGRect inside = CGRectIntersection(whole, picture);
        if (!NSIsEmptyRect(inside)) out.push_back(inside);
    }
    return out;
}

void renderWindowParts(NSWindow& window, const PixelBuffer& target, const std::vector<CGRect>& parts,
                       bool titleBar, const Bitmap* backdrop) {
    // With no parts or no pixel buffer, nothing is locked or drawn.
    if (parts.empty() || !target.pixels) return;
    auto& r = renderer();
    std::lock_guard lock(r.mutex);
    Surface surface = surfaceOver(target.pixels, target.width, target.height, target.stride);
    Cairo cr(cairo_create(surface.get()));
    // One part at a time: under a clip of one rectangle, edges come out as a whole picture draws
    // them; under a clip of several, cairo rasterises differently and a line would differ there.
    for (const CGRect& part : parts) {
        cairo_save(cr.get());
        cairo_rectangle(cr.get(), part.minX(), part.minY(), part.width(), part.height());
        cairo_clip(cr.get());
        // Drawn at scale 1, so parts must be in the pixels damagedPixels returns.
        drawWindow(cr.get(), window, 1, titleBar, backdrop);
        cairo_restore(cr.get());
    }
    // Flushed so the caller's buffer holds every part drawn before this returns.
    cairo_surface_flush(surface.get());
}

Bitmap renderMenu(const NSMenu& menu, int highlighted, double scale) {
    auto& r = renderer();
    std::lock_guard lock(r.mutex);
    MenuLayout layout = menuLayout(menu);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels(layout.size.width, scale),
                                               pixels(layout.size.height, scale)));
    Cairo cr(cairo_create(surface.get()));
    cairo_t* c = cr.get();
    cairo_scale(c, scale, scale);
    cairo_set_source_rgb(c, 0.98, 0.98, 0.98);
    cairo_paint(c);
    // Titles move 22 points right when any item has an image, so they line up whether or not their
    // own item has one.
    const double titleX = 14 + (layout.hasImages ? 22 : 0);
    for (const auto& place : layout.items) {
        const auto& item = menu.itemArray()[place.index];
        const CGRect& rect = place.rect;
        if (item->isSeparatorItem()) {
            setColor(c, kSeparator);
            cairo_rectangle(c, 10, rect.midY() - 0.5, rect.width() - 20, 1);
            cairo_fill(c);
            continue;
        }
        // Any index that matches no item, such as a negative one, highlights nothing.
        const bool lit = static_cast<int>(place.index) == highlighted;
        if (lit) {
            setColor(c, kAccent);
            roundedRect(c, CGRectInset(rect, 5, 0), 4);
            cairo_fill(c);
        }
        if (item->image()) drawImageFile(c, item->image()->file(), {14, rect.midY() - 8, 16, 16});
        const NSColor color = lit ? NSColor::whiteColor() : kLabel;
        const NSFont font = NSFont::systemFontOfSize(NSFont::systemFontSize());
        const double box = font.pointSize() * kLineHeight;
        drawLabel(c, scale, item->title(), {titleX, rect.midY() - box / 2, rect.width() - titleX - 24, box},
                  font, color, NSTextAlignment::Left);
        // The submenu marker takes a 14-point box, right-aligned, inside the last 24 points of the
        // row.
        if (item->submenu())
            drawLabel(c, scale, "\u25B8", {rect.width() - 24, rect.midY() - box / 2, 14, box}, font, color,
                      NSTextAlignment::Right);
    }
    cairo_identity_matrix(c);
    cairo_scale(c, scale, scale);
    setColor(c, NSColor::colorWithWhite(0, 0.2));
    // Half-point offsets put the 1-point outline on whole pixels at scale 1.
    cairo_rectangle(c, 0.5, 0.5, layout.size.width - 1, layout.size.height - 1);
    cairo_set_line_width(c, 1);
    cairo_stroke(c);
    return bitmapOf(surface.get());
}

Bitmap renderImage(const NSImage& image, CGSize size, double scale) {
    auto& r = renderer();
    std::lock_guard lock(r.mutex);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels(size.width, scale),
                                               pixels(size.height, scale)));
    Cairo cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), scale, scale);
    drawImageFile(cr.get(), image.file(), {0, 0, size.width, size.height});
    return bitmapOf(surface.get());
}

bool writePNG(const Bitmap& bitmap, const std::filesystem::path& file, Error* error) {
    if (bitmap.width <= 0 || bitmap.height <= 0) {
        setError(error, Error(kRenderingErrorDomain, 1, "an empty picture cannot be written"));
        return false;
    }
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height));
    // Flushed before the data is written directly, and marked dirty afterwards, as cairo requires
    // around direct access to a surface's data.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    // Rows are copied into the surface's stride, which may be wider than the bitmap's packed rows.
    for (int y = 0; y < bitmap.height; ++y)
        std::memcpy(data + static_cast<size_t>(y) * stride,
                    &bitmap.pixels[static_cast<size_t>(y) * bitmap.width],
                    static_cast<size_t>(bitmap.width) * 4);
    cairo_surface_mark_dirty(surface.get());
    cairo_status_t status = cairo_surface_write_to_png(surface.get(), file.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        setError(error, Error(kRenderingErrorDomain, 2,
                              "cannot write " + file.string() + ": " + cairo_status_to_string(status)));
        return false;
    }
    return true;
}

std::optional<Bitmap> readPNG(const std::filesystem::path& file) {
    Surface surface(cairo_image_surface_create_from_png(file.c_str()));
    // A missing or unreadable file gives no bitmap.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    if (cairo_image_surface_get_format(surface.get()) == CAIRO_FORMAT_ARGB32) return bitmapOf(surface.get());
    // RGB24 and the other formats: drawn onto an ARGB32 surface, so every bitmap has one layout.
    Surface argb(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface.get()),
                                            cairo_image_surface_get_height(surface.get())));
    Cairo cr(cairo_create(argb.get()));
    cairo_set_source_surface(cr.get(), surface.get(), 0, 0);
    cairo_paint(cr.get());
    return bitmapOf(argb.get());
}
