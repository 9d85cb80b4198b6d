// A display that keeps a window's pixels and draws again only the parts the window reports changed
// must end with the same picture as one drawn whole: no pixel of a view's earlier look or place may
// stay behind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSWindow.h"

namespace {

// A view filled with one colour, and a square of another at `spot`.
class Swatch : public NSView {
  public:
    Swatch(CGRect frame, NSColor fill) : NSView(frame), fill(fill) {}
    NSColor fill;
    std::optional<CGRect> spot;
    void drawRect(const CGRect&) override {
        fill.set();
        NSRectFill(bounds());
        if (!spot) return;
        NSColor::blueColor().set();
        NSRectFill(*spot);
    }
};

// What a display keeps: the window's picture, brought up to date from its damage alone.
class KeptPicture {
  public:
    explicit KeptPicture(NSWindow& window) : window_(window) { update(); }
    void update() {
        const NSWindow::Damage damage = window_.takeDamage();
        const CGRect frame = window_.frame();
        if (damage.whole || kept_.width != int(frame.width()) || kept_.height != int(frame.height())) {
            kept_ = renderWindow(window_, 1, false);
            return;
        }
        PixelBuffer target{kept_.pixels.data(), kept_.width, kept_.height, kept_.width * 4};
        renderWindowParts(window_, target, damagedPixels(window_, damage.rects, false, false), false,
                          nullptr);
    }
    const Bitmap& pixels() const { return kept_; }

  private:
    NSWindow& window_;
    Bitmap kept_;
};

struct Change {
    std::string name;
    std::function<void(NSWindow&, Swatch& content, Swatch& box)> apply;
};

const Change kChanges[] = {
    {"MarkedSpotMoves",
     [](NSWindow&, Swatch&, Swatch& box) {
         box.spot = CGRect{20, 10, 8, 8};
         box.setNeedsDisplayInRect({4, 4, 30, 20});
     }},
    // Nothing marked: the window asks every view to draw again, and the one that now draws
    // something else shows again.
    {"LookChangesUnmarked",
     [](NSWindow& window, Swatch&, Swatch& box) {
         box.fill = NSColor::colorWithRed(0, 0.6, 0, 1);
         window.setViewsNeedDrawing();
     }},
    {"Moves",
     [](NSWindow&, Swatch&, Swatch& box) {
         box.setFrameOrigin({110, 50});
     }},
    {"Hides",
     [](NSWindow& window, Swatch&, Swatch& box) {
         box.setHidden(true);
         window.setViewsNeedDisplay(true);
     }},
    {"IsRemoved",
     [](NSWindow& window, Swatch&, Swatch& box) {
         box.removeFromSuperview();
         window.setViewsNeedDisplay(true);
     }},
};

class Damage : public ::testing::TestWithParam<Change> {};

}  // namespace

TEST_P(Damage, TheKeptPictureEqualsTheWholeOneAfterAViewChanges) {
    auto window = std::make_shared<NSWindow>(CGRect{0, 0, 200, 100}, NSWindowStyleMaskBorderless,
                                             NSBackingStoreType::Buffered, false);
    auto content = std::make_shared<Swatch>(CGRect{0, 0, 200, 100}, NSColor::whiteColor());
    auto box = std::make_shared<Swatch>(CGRect{20, 20, 60, 40}, NSColor::redColor());
    box->spot = CGRect{6, 6, 8, 8};
    content->addSubview(box);
    window->setContentView(content);
    window->orderFront(nullptr);
    window->display();
    KeptPicture kept(*window);
    const Bitmap before = kept.pixels();

    GetParam().apply(*window, *content, *box);
    window->displayIfNeeded();
    kept.update();

    const Bitmap whole = renderWindow(*window, 1, false);
    ASSERT_NE(whole.pixels, before.pixels) << "the change shows nowhere";
    EXPECT_EQ(kept.pixels().pixels, whole.pixels);
    window->close();
}

INSTANTIATE_TEST_SUITE_P(AView, Damage, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });
