/*
 * Records drawing instead of rasterising it: each fill, stroke, string or image call appends a
 * DrawOperation that captures the colour and compositing operation in effect. A per-thread current
 * context is what NSRectFill and NSBezierPath draw into; with no current context, they draw
 * nothing. saveGraphicsState and restoreGraphicsState keep a stack of the fill colour, stroke
 * colour and operation. The recorded operations are never touched by that stack.
 */
#include "platform/appkit/NSGraphicsContext.h"

#include "platform/appkit/NSImage.h"

namespace {
// One pointer per thread, so a context made current on one thread is not seen by draws on another.
thread_local NSGraphicsContext* gCurrent = nullptr;
}

NSGraphicsContext* NSGraphicsContext::currentContext() {
    return gCurrent;
}

// Returning the previous context lets a caller nest passes and reinstate the outer context
// afterwards.
NSGraphicsContext* NSGraphicsContext::setCurrentContext(NSGraphicsContext* context) {
    auto* previous = gCurrent;
    gCurrent = context;
    return previous;
}

void NSGraphicsContext::saveGraphicsState() {
    saved_.push_back({fill_, stroke_, operation_});
}

void NSGraphicsContext::restoreGraphicsState() {
    // A restore without a matching save leaves the state as it is.
    if (saved_.empty()) return;
    fill_ = saved_.back().fill;
    stroke_ = saved_.back().stroke;
    operation_ = saved_.back().operation;
    saved_.pop_back();
}

// The operation is taken from the caller, not from operation_; NSRectFill passes the context's own
// operation.
void NSGraphicsContext::fillRect(const CGRect& rect, NSCompositingOperation op) {
    DrawOperation d;
    d.kind = DrawOperation::Kind::FillRect;
    d.rect = rect;
    d.color = fill_;
    d.operation = op;
    ops_.push_back(std::move(d));
}

void NSGraphicsContext::fillPath(const CGRect& rect, CGFloat cornerRadius) {
    DrawOperation d;
    d.kind = DrawOperation::Kind::FillPath;
    d.rect = rect;
    d.cornerRadius = cornerRadius;
    d.color = fill_;
    // Paths use the context's current operation, unlike fillRect.
    d.operation = operation_;
    ops_.push_back(std::move(d));
}

void NSGraphicsContext::strokePath(const CGRect& rect, CGFloat cornerRadius, CGFloat lineWidth) {
    DrawOperation d;
    d.kind = DrawOperation::Kind::StrokePath;
    d.rect = rect;
    d.cornerRadius = cornerRadius;
    d.color = stroke_;
    d.lineWidth = lineWidth;
    d.operation = operation_;
    ops_.push_back(std::move(d));
}

// Names and files are pushed in pairs, so images[i] and imageFiles[i] describe the same image.
// `kind` tells whether one or three entries are expected. Each pointer is dereferenced, so none
// may be null.
void NSGraphicsContext::drawImages(DrawOperation::Kind kind, const std::vector<const NSImage*>& images,
                                   const CGRect& rect, NSCompositingOperation op) {
    DrawOperation d;
    d.kind = kind;
    d.rect = rect;
    for (const NSImage* image : images) {
        d.images.push_back(image->name());
        d.imageFiles.push_back(image->file());
    }
    d.operation = op;
    ops_.push_back(std::move(d));
}

void NSGraphicsContext::drawString(std::string text, const CGRect& rect, int options,
                                   const TextAttributes& attributes) {
    DrawOperation d;
    d.kind = DrawOperation::Kind::String;
    d.rect = rect;
    d.text = std::move(text);
    // A string records no fill colour; its colour comes from attributes.
    d.attributes = attributes;
    d.options = options;
    d.operation = operation_;
    ops_.push_back(std::move(d));
}

std::vector<std::string> NSGraphicsContext::strings() const {
    std::vector<std::string> out;
    for (const auto& op : ops_)
        if (op.kind == DrawOperation::Kind::String) out.push_back(op.text);
    return out;
}

void NSRectFill(const CGRect& rect) {
    if (auto* context = NSGraphicsContext::currentContext())
        context->fillRect(rect, context->compositingOperation());
}

void NSRectFillUsingOperation(const CGRect& rect, NSCompositingOperation op) {
    if (auto* context = NSGraphicsContext::currentContext()) context->fillRect(rect, op);
}

void NSBezierPath::fill() const {
    if (auto* context = NSGraphicsContext::currentContext()) context->fillPath(rect_, radius_);
}

void NSBezierPath::stroke() const {
    if (auto* context = NSGraphicsContext::currentContext()) context->strokePath(rect_, radius_, lineWidth_);
}
