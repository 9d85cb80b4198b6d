#pragma once
// The backing layer of a layer-backed view: the look properties the system sets on it. A change
// of look is shown at the next display pass, as the view's own drawing is.
#include <functional>
#include <optional>

#include "platform/appkit/NSColor.h"

class CALayer {
  public:
    // `changed` runs after every change of look.
    explicit CALayer(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

    const std::optional<NSColor>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<NSColor> color) {
        backgroundColor_ = color;
        changed();
    }
    const std::optional<NSColor>& borderColor() const { return borderColor_; }
    void setBorderColor(std::optional<NSColor> color) {
        borderColor_ = color;
        changed();
    }
    CGFloat borderWidth() const { return borderWidth_; }
    void setBorderWidth(CGFloat width) {
        borderWidth_ = width;
        changed();
    }
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat radius) {
        cornerRadius_ = radius;
        changed();
    }
    float opacity() const { return opacity_; }
    void setOpacity(float opacity) {
        opacity_ = opacity;
        changed();
    }
    CGFloat zPosition() const { return zPosition_; }
    void setZPosition(CGFloat z) {
        zPosition_ = z;
        changed();
    }
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool masks) {
        masksToBounds_ = masks;
        changed();
    }

  private:
    void changed() {
        if (changed_) changed_();
    }

    std::function<void()> changed_;
    std::optional<NSColor> backgroundColor_;
    std::optional<NSColor> borderColor_;
    CGFloat borderWidth_ = 0;
    CGFloat cornerRadius_ = 0;
    float opacity_ = 1.0f;
    CGFloat zPosition_ = 0;
    bool masksToBounds_ = false;
};
