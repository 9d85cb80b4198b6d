// The view kit's drawing turned into pixels: each kind of drawing operation, layer look and control,
// rendered with cairo and pango and compared with a committed reference picture
// (tests/fixtures/rendering; QUORVANE_UPDATE_PICTURES=1 rewrites them, see PictureComparison.h).
#include <gtest/gtest.h>

#include <functional>

#include "platform/appkit/NSButton.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSScrollView.h"
#include "platform/appkit/NSSegmentedControl.h"
#include "platform/appkit/NSTextField.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSVisualEffectView.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/testing/PictureComparison.h"

namespace {

// Reference pictures are looked up by case name under rendering. Input images live under images.
const std::filesystem::path kReferences = QUORVANE_TEST_FIXTURES "/rendering";
const std::filesystem::path kImages = QUORVANE_TEST_FIXTURES "/images";

using Draw = std::function<void(NSView& view)>;

// A view that draws what its case asks for.
class Sketch : public NSView {
  public:
    // draw may be empty. Such a sketch draws nothing itself, so it shows only its layer look, as
    // in the card, box and parent cases.
    Sketch(CGRect frame, bool flipped, Draw draw)
        : NSView(frame), flipped_(flipped), draw_(std::move(draw)) {}
    // Flipped views put y = 0 at the top, so the same rectangle lands at the opposite edge.
    bool isFlipped() const override { return flipped_; }
    void drawRect(const CGRect&) override {
        if (draw_) draw_(*this);
    }

  private:
    bool flipped_;
    Draw draw_;
};

std::shared_ptr<Sketch> sketch(CGRect frame, Draw draw = {}, bool flipped = false) {
    return std::make_shared<Sketch>(frame, flipped, std::move(draw));
}

// Components are given as 0..255 and divided by 255. For example, 255 becomes 1.0 and 51 becomes
// 0.2.
NSColor rgb(int r, int g, int b, double a = 1) {
    return NSColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, a);
}

TextAttributes text(CGFloat size, NSFontWeight weight, NSColor color, NSTextAlignment alignment,
                    NSLineBreakMode lineBreak = NSLineBreakMode::ByClipping) {
    // Lines are clipped unless a case asks for another break mode.
    return {NSFont::systemFontOfSize(size, weight), color, NSParagraphStyle{alignment, lineBreak}};
}

std::shared_ptr<NSImage> image(const std::string& name) {
    auto found = NSImage::imageNamed(name, kImages);
    // A missing image adds a non-fatal failure and returns null. Callers check it, so the rest of
    // the case still renders.
    if (!found) ADD_FAILURE() << "no fixture image " << name;
    return found;
}

struct Case {
    // Also the reference file name. Dashes become underscores only in the test name.
    const char* name;
    // Passed to renderView. At 2, each point covers two pixels per axis.
    double scale;
    std::function<std::shared_ptr<NSView>()> make;
};

// A white page the size of the case, so the pictures read as on a window.
std::shared_ptr<NSView> page(CGFloat width, CGFloat height) {
    auto root = std::make_shared<NSView>(CGRect{0, 0, width, height});
    // Layer-backed, so the white background is part of the picture.
    root->setWantsLayer(true);
    root->layer()->setBackgroundColor(NSColor::whiteColor());
    return root;
}

std::shared_ptr<NSView> alone(CGFloat width, CGFloat height, Draw draw, bool flipped = false) {
    auto root = page(width, height);
    // The single sketch fills the page exactly.
    root->addSubview(sketch({0, 0, width, height}, std::move(draw), flipped));
    return root;
}

const Case kCases[] = {
    {"fill-rect", 1,
     [] {
         return alone(60, 40, [](NSView&) {
             rgb(220, 38, 38).setFill();
             NSRectFill({8, 6, 30, 20});
             // The half-transparent blue overlaps the red over x 24..38, y 14..26, where the two
             // colours mix.
             rgb(37, 99, 235, 0.5).setFill();
             NSRectFill({24, 14, 30, 20});
         });
     }},
    {"fill-rect-compositing", 1,
     [] {
         auto root = page(60, 40);
         auto view = sketch({0, 0, 60, 40}, [](NSView&) {
             NSColor::clearColor().setFill();
             // The view has its own blue layer background below, so the cleared, copied and
             // over-filled bands each show differently against it.
             NSRectFillUsingOperation({6, 6, 20, 28}, NSCompositingOperation::Clear);
             rgb(22, 163, 74, 0.4).setFill();
             NSRectFillUsingOperation({34, 6, 20, 28}, NSCompositingOperation::Copy);
             NSColor::clearColor().setFill();
             NSRectFill({10, 10, 40, 4});  // over: leaves the rest as it is
         });
         view->setWantsLayer(true);
         view->layer()->setBackgroundColor(rgb(30, 64, 175));
         root->addSubview(view);
         return root;
     }},
    {"rounded-rect-fill", 1,
     [] {
         return alone(60, 40, [](NSView& v) {
             rgb(16, 185, 129).setFill();
             // Inset by 6 on each side, the 60×40 bounds give {6, 6, 48, 28} with 8-point corners.
             NSBezierPath::bezierPathWithRoundedRect(CGRectInset(v.bounds(), 6, 6), 8, 8).fill();
         });
     }},
    {"strokes", 1,
     [] {
         return alone(80, 40, [](NSView&) {
             rgb(17, 24, 39).setStroke();
             // The half-point offset centres a one-point line on pixel rows and columns at scale
             // 1.
             NSBezierPath::bezierPathWithRect({4.5, 4.5, 30, 30}).stroke();
             auto thick = NSBezierPath::bezierPathWithRoundedRect({42, 6, 32, 28}, 6, 6);
             // A 3-point stroke on the rounded rectangle.
             thick.setLineWidth(3);
             rgb(234, 88, 12).setStroke();
             thick.stroke();
         });
     }},
    {"strings-aligned", 1,
     [] {
         return alone(200, 70, [](NSView& v) {
             // w = 200 − 8 = 192. The view is not flipped, so y 48 is the top line and y 6 the
             // bottom.
             const CGFloat w = v.bounds().width() - 8;
             NSStringDraw("Left regular", {4, 48, w, 16}, NSStringDrawingUsesLineFragmentOrigin,
                          text(13, NSFontWeightRegular, rgb(17, 24, 39), NSTextAlignment::Left));
             NSStringDraw("Centred semibold", {4, 27, w, 18}, NSStringDrawingUsesLineFragmentOrigin,
                          text(15, NSFontWeightSemibold, rgb(59, 130, 246), NSTextAlignment::Center));
             NSStringDraw("Right \u2318\u21E71", {4, 6, w, 14}, NSStringDrawingUsesLineFragmentOrigin,
                          text(12, NSFontWeightMedium, rgb(0, 0, 0, 0.5), NSTextAlignment::Right));
         });
     }},
    {"strings-flipped-view", 1,
     [] {
         // The same rectangles in a view whose y runs down: the first line is now at the top.
         return alone(
             200, 50,
             [](NSView& v) {
                 const CGFloat w = v.bounds().width() - 8;
                 // In the flipped view, y 4 is near the top edge. The two-line string fills the 32
                 // points below it.
                 NSStringDraw("Top line", {4, 4, w, 16}, NSStringDrawingUsesLineFragmentOrigin,
                              text(13, NSFontWeightRegular, rgb(17, 24, 39), NSTextAlignment::Natural));
                 NSStringDraw("Two\nlines", {4, 22, w, 32}, NSStringDrawingUsesLineFragmentOrigin,
                              text(10, NSFontWeightBold, rgb(190, 18, 60), NSTextAlignment::Right));
             },
             true);
     }},
    {"string-truncated", 1,
     [] {
         return alone(120, 40, [](NSView&) {
             // The same string in the same 112-point box is cut at its end in the first line and
             // in its middle in the second.
             NSStringDraw("A name far too long for its field", {4, 22, 112, 16},
                          NSStringDrawingUsesLineFragmentOrigin,
                          text(12, NSFontWeightRegular, rgb(17, 24, 39), NSTextAlignment::Left,
                               NSLineBreakMode::ByTruncatingTail));
             NSStringDraw("A name far too long for its field", {4, 4, 112, 16},
                          NSStringDrawingUsesLineFragmentOrigin,
                          text(12, NSFontWeightRegular, rgb(17, 24, 39), NSTextAlignment::Center,
                               NSLineBreakMode::ByTruncatingMiddle));
         });
     }},
    {"images", 1,
     [] {
         return alone(90, 40, [](NSView&) {
             if (auto badge = image("badge")) {
                 badge->drawInRect({4, 12, 16, 16});
                 // One image drawn at 16 and then at 32 points.
                 badge->drawInRect({26, 4, 32, 32});
             }
             auto left = image("cap-left"), center = image("cap-center"), right = image("cap-right");
             if (left && center && right) NSDrawThreePartImage({62, 8, 24, 24}, *left, *center, *right);
         });
     }},
    {"three-part-image-stretched", 1,
     [] {
         return alone(120, 30, [](NSView&) {
             auto left = image("cap-left"), center = image("cap-center"), right = image("cap-right");
             // The same caps as in the images case, stretched over 112 points instead of 24.
             if (left && center && right) NSDrawThreePartImage({4, 3, 112, 24}, *left, *center, *right);
         });
     }},
    {"layer-look", 1,
     [] {
         auto root = page(120, 60);
         // No drawing of its own: background, 2-point border and 10-point corners are all the card
         // shows.
         auto card = sketch({8, 8, 60, 44});
         card->setWantsLayer(true);
         card->layer()->setBackgroundColor(rgb(234, 242, 255));
         card->layer()->setBorderColor(rgb(59, 130, 246));
         card->layer()->setBorderWidth(2);
         card->layer()->setCornerRadius(10);
         root->addSubview(card);
         auto faded = sketch({76, 8, 36, 44}, [](NSView& v) {
             rgb(220, 38, 38).setFill();
             NSRectFill(v.bounds());
         });
         faded->setWantsLayer(true);
         // The red fill is drawn at 30% opacity over the white page.
         faded->layer()->setOpacity(0.3f);
         root->addSubview(faded);
         return root;
     }},
    {"shadow", 1,
     [] {
         auto root = page(80, 60);
         auto box = sketch({16, 16, 48, 28});
         box->setWantsLayer(true);
         box->layer()->setBackgroundColor(NSColor::whiteColor());
         box->layer()->setCornerRadius(8);
         // 40% black, 2 points down, blurred over 6 points.
         box->setShadow(NSShadow{NSColor::blackColor().colorWithAlphaComponent(0.4), {0, -2}, 6});
         root->addSubview(box);
         return root;
     }},
    {"clipping-and-depth", 1,
     [] {
         auto root = page(120, 60);
         // A layer that masks keeps its subview inside its rounded bounds; one that does not lets
         // it stand out.
         for (bool masks : {true, false}) {
             // Parents sit at x 8 and 64, each 40×40. The 30×30 child at 20,20 reaches 50,50, so
             // it passes the parent's edge by 10 points on two sides.
             auto parent = sketch({masks ? 8.0 : 64.0, 10, 40, 40});
             parent->setWantsLayer(true);
             parent->layer()->setBackgroundColor(rgb(148, 163, 184));
             parent->layer()->setCornerRadius(8);
             parent->layer()->setMasksToBounds(masks);
             auto child = sketch({20, 20, 30, 30}, [](NSView& v) {
                 rgb(234, 88, 12).setFill();
                 NSRectFill(v.bounds());
             });
             parent->addSubview(child);
             root->addSubview(parent);
         }
         // Added first but higher: drawn over its later sibling.
         auto above = sketch({30, 2, 60, 10});
         above->setWantsLayer(true);
         above->layer()->setBackgroundColor(rgb(37, 99, 235));
         // A higher z position draws this layer over its later-added sibling.
         above->layer()->setZPosition(5);
         auto below = sketch({40, 0, 40, 14});
         below->setWantsLayer(true);
         below->layer()->setBackgroundColor(rgb(250, 204, 21));
         root->addSubview(above);
         root->addSubview(below);
         return root;
     }},
    {"visual-effect", 1,
     [] {
         auto root = page(80, 40);
         // A slate background under the effect view, so its material shows against a colour and
         // not against white.
         root->layer()->setBackgroundColor(rgb(100, 116, 139));
         auto effect = std::make_shared<NSVisualEffectView>(CGRect{8, 8, 64, 24});
         effect->setMaterial(NSVisualEffectMaterial::Light);
         effect->setWantsLayer(true);
         effect->layer()->setCornerRadius(6);
         root->addSubview(effect);
         return root;
     }},
    {"scale-2", 2,
     [] {
         // Rendered at scale 2, so the fill and text are drawn at twice the pixel density.
         return alone(70, 30, [](NSView&) {
             rgb(21, 133, 255).setFill();
             NSBezierPath::bezierPathWithRoundedRect({4, 4, 62, 22}, 5, 5).fill();
             NSStringDraw("Done", {4, 8, 62, 16}, NSStringDrawingUsesLineFragmentOrigin,
                          text(13, NSFontWeightMedium, NSColor::whiteColor(), NSTextAlignment::Center));
         });
     }},
    {"controls", 1,
     [] {
         auto root = page(240, 120);
         auto label = NSTextField::wrappingLabelWithString("Words that wrap onto a second line");
         label->setAlignment(NSTextAlignment::Center);
         // The label wraps at 120 points inside its 130-point frame.
         label->setPreferredMaxLayoutWidth(120);
         label->setFrame({4, 76, 130, 40});
         root->addSubview(label);
         auto on = NSButton::checkboxWithTitle("Checked", nullptr, "");
         // State 1 shows the box checked, against the unchecked one below.
         on->setState(1);
         on->setFrame({140, 96, 96, 18});
         auto off = NSButton::checkboxWithTitle("Not checked", nullptr, "");
         off->setFrame({140, 74, 96, 18});
         root->addSubview(on);
         root->addSubview(off);
         auto segments = NSSegmentedControl::segmentedControlWithLabels(
             {"\u21E7", "\u2303", "\u2325", "\u2318"}, NSSegmentSwitchTracking::SelectOne, nullptr, "");
         // The third of the four segments is selected.
         segments->setSelectedSegment(2);
         segments->setFrame({4, 42, 150, 22});
         root->addSubview(segments);
         auto button = NSButton::buttonWithTitle("Add", nullptr, "");
         button->setImage(image("badge"));
         // The badge stands to the left of the title.
         button->setImagePosition(NSCellImagePosition::ImageLeft);
         button->setFrame({4, 6, 80, 26});
         root->addSubview(button);
         return root;
     }},
    {"scroll-view-overflow", 1,
     [] {
         // A document three times the scroll view's height, scrolled to its middle: only what
         // the scroll view shows of it is painted, the rest of the page stays white.
         auto root = page(120, 100);
         auto scroll = std::make_shared<NSScrollView>(CGRect{20, 20, 80, 60});
         // Flipped, with nine 20-point stripes filling exactly the 180-point height. The stripe
         // colours repeat red, green, blue.
         auto document = sketch(
             {0, 0, 80, 180},
             [](NSView& v) {
                 const NSColor stripes[] = {rgb(220, 38, 38), rgb(22, 163, 74), rgb(37, 99, 235)};
                 for (int i = 0; i < 9; ++i) {
                     stripes[i % 3].setFill();
                     NSRectFill({0, CGFloat(i * 20), v.bounds().width(), 20});
                 }
             },
             true);
         // x 40 + width 90 ends at 130, past the 80-point document and the scroll view. The yellow
         // band must be clipped on the right.
         auto wide = sketch({40, 70, 90, 20}, [](NSView& v) {
             rgb(250, 204, 21).setFill();
             NSRectFill(v.bounds());
         });
         document->addSubview(wide);
         scroll->setDocumentView(document);
         root->addSubview(scroll);
         // Layout runs before scrolling, so the clip view has its size when it scrolls.
         root->layoutSubtreeIfNeeded();
         // The view shows document y 60..120 (stripes 3 to 5: red, green, blue) and the yellow
         // band at y 70..90.
         scroll->contentView()->scrollToPoint({0, 60});
         return root;
     }},
    {"font-weights", 1,
     [] {
         // Each weight at and just below the thresholds where the face changes.
         return alone(150, 150, [](NSView&) {
             const NSFontWeight weights[] = {NSFontWeightRegular,  0.22, NSFontWeightMedium, 0.29,
                                             NSFontWeightSemibold, 0.39, NSFontWeightBold,   0.62};
             // Eight rows, 18 points apart, from y 132 down to 132 − 7·18 = 6.
             CGFloat y = 132;
             for (NSFontWeight weight : weights) {
                 NSStringDraw("Spaces 1234", {4, y, 142, 16}, NSStringDrawingUsesLineFragmentOrigin,
                              text(13, weight, rgb(17, 24, 39), NSTextAlignment::Left));
                 y -= 18;
             }
         });
     }},
};

class Rendering : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(Rendering, MatchesItsReferencePicture) {
    const Case& c = GetParam();
    auto view = c.make();
    // The tree is displayed before renderView captures it at the case's scale.
    view->display();
    EXPECT_TRUE(matchesReference(renderView(*view, c.scale), kReferences / (std::string(c.name) + ".png")));
}

INSTANTIATE_TEST_SUITE_P(Operations, Rendering, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    // Test names may not contain dashes, so they are replaced. The reference file keeps the case
    // name as written.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// A menu whose items have images sets every title beside the image column, lit or not.
TEST(RenderingMenus, TitlesStandBesideTheirItemsImages) {
    NSMenu menu("");
    auto spaces = std::make_shared<NSMenuItem>("Spaces ...", "", "");
    spaces->setImage(image("badge"));
    // The image on the first item decides where every title starts, including the plain item's.
    menu.addItem(spaces);
    menu.addItem(NSMenuItem::separatorItem());
    menu.addItem(std::make_shared<NSMenuItem>("Check for updates...", "", ""));
    // -1 renders the menu with no item lit. The second render lights index 2, the plain item below
    // the separator.
    EXPECT_TRUE(matchesReference(renderMenu(menu, -1, 1), kReferences / "menu-with-image.png"));
    EXPECT_TRUE(matchesReference(renderMenu(menu, 2, 1), kReferences / "menu-with-image-lit.png"));
}

// The comparison sees the faults a look can have: a colour a little off, a string left out and a
// rectangle one point from its place each fail against the picture of the right drawing.
TEST(RenderingComparison, CatchesAWrongColourAMissingStringAndAMisplacedRectangle) {
    struct Look {
        NSColor fill;
        CGFloat x;
        bool label;
    };
    // Each look is drawn on a fresh page and rendered at scale 1, the same way the reference was.
    auto draw = [](Look look) {
        auto view = alone(100, 40, [look](NSView&) {
            look.fill.setFill();
            NSBezierPath::bezierPathWithRoundedRect({look.x, 8, 40, 24}, 5, 5).fill();
            if (look.label)
                NSStringDraw("Spaces", {50, 12, 46, 16}, NSStringDrawingUsesLineFragmentOrigin,
                             text(12, NSFontWeightRegular, rgb(38, 38, 38), NSTextAlignment::Left));
        });
        view->display();
        return renderView(*view, 1);
    };
    const auto reference = kReferences / "comparison.png";
    const Look right{rgb(59, 130, 246), 6, true};
    ASSERT_TRUE(matchesReference(draw(right), reference));
    // With QUORVANE_UPDATE_PICTURES set, matchesReference rewrites the reference. Comparing the
    // wrong looks would then overwrite it, so the test stops here.
    if (std::getenv("QUORVANE_UPDATE_PICTURES")) return;
    // Only the blue component differs, 246 against 236.
    EXPECT_FALSE(matchesReference(draw({rgb(59, 130, 236), 6, true}), reference)) << "a wrong colour";
    EXPECT_FALSE(matchesReference(draw({rgb(59, 130, 246), 6, false}), reference)) << "a missing string";
    // The rectangle moves from x 6 to x 7, one point.
    EXPECT_FALSE(matchesReference(draw({rgb(59, 130, 246), 7, true}), reference)) << "a misplaced rectangle";
}

TEST(RenderingFiles, APictureWrittenReadsBackAndANonPictureReadsAsNone) {
    auto view = alone(10, 6, [](NSView&) {
        rgb(10, 20, 30, 0.5).setFill();
        // A half-transparent fill over the left half of a 10×6 picture, so the round trip must
        // keep partial alpha.
        NSRectFill({0, 0, 5, 6});
    });
    view->display();
    Bitmap picture = renderView(*view, 1);
    auto file = pictureScratchDirectory() / "round-trip.png";
    Error error;
    // On failure, the error's description explains why.
    ASSERT_TRUE(writePNG(picture, file, &error)) << error.description;
    auto read = readPNG(file);
    ASSERT_TRUE(read);
    // The pixels read back must match exactly, not just closely.
    EXPECT_EQ(read->pixels, picture.pixels);
    // An unreadable file and a file that does not exist both read as none.
    EXPECT_FALSE(readPNG(kImages / "broken.png"));
    EXPECT_FALSE(readPNG(kImages / "absent.png"));
    // Writing into a directory that does not exist fails and fills error, whose description must
    // contain "cannot write".
    EXPECT_FALSE(writePNG(picture, pictureScratchDirectory() / "no-such-directory" / "x.png", &error));
    EXPECT_NE(error.description.find("cannot write"), std::string::npos) << error.description;
}
