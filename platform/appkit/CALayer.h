#pragma once
// The backing layer of a layer-backed view: the look properties the system sets on it. A change
// of look is shown at the next display pass, as the view's own drawing is.
#include <functional>
#include <optional>

#include "platform/appkit/NSColor.h"

class CALayer {
  public:
    // `changed` runs after every change of look (not when a property is set to the value it has).
    explicit CALayer(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

    const std::optional<NSColor>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<NSColor> color) { set(backgroundColor_, color); }
    const std::optional<NSColor>& borderColor() const { return borderColor_; }
    void setBorderColor(std::optional<NSColor> color) { set(borderColor_, color); }
    CGFloat borderWidth() const { return borderWidth_; }
    void setBorderWidth(CGFloat width) { set(borderWidth_, width); }
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat radius) { set(cornerRadius_, radius); }
    float opacity() const { return opacity_; }
    void setOpacity(float opacity) { set(opacity_, opacity); }
    CGFloat zPosition() const { return zPosition_; }
    void setZPosition(CGFloat z) { set(zPosition_, z); }
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool masks) { set(masksToBounds_, masks); }

  private:
    // Setting the value a property has already changes nothing, so nothing is drawn again.
    template <class T>
    void set(T& property, const T& value) {
        if (property == value) return;
        property = value;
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
