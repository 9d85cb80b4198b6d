// The agent's own windows on a real X server: made, drawn and read back from the server by a second
// client, as a person at the screen would see them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSButton.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSTextField.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/GroupCollectionViewItem.h"
#include "quorvane/HoverView.h"
#include "quorvane/SpaceView.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/tests/DesktopFixture.h"
#include "testing/ChildProcess.h"

namespace {

class X11Windows : public OnX11TestServer<DesktopTest> {
  protected:
    void TearDown() override {
        manager->closeAllWindows();
        OnX11TestServer::TearDown();
    }

    // Where the window lies on the root, in pixels.
    static CGRect onRoot(const NSWindow& window) {
        const CGRect frame = window.frame();
        return {frame.minX(), NSScreen::screens().front()->frame().height() - frame.maxY(), frame.width(),
                frame.height()};
    }

    bool shows(CGRect rect, const Bitmap& bitmap) { return x11.shows(rect, bitmap.pixels); }

    // Where a person points on the root to be over `view`.
    static CGPoint onRoot(const NSView& view) {
        const CGPoint onScreen = view.window()->convertPointToScreen(simulate::centerOf(view));
        return {onScreen.x, NSScreen::screens().front()->frame().height() - onScreen.y};
    }

    // The settings window on its "Spaces" pane listing `spaces` spaces, with the window the window
    // manager manages for it (none when it never did).
    struct SpacesPaneWindow {
        std::shared_ptr<ViewController> pane = std::make_shared<ViewController>();
        std::shared_ptr<SettingsWindowController> controller;
        xcb_window_t managed = XCB_NONE;
    };
    SpacesPaneWindow openSpacesPane(int spaces) {
        for (int i = 0; i < spaces; ++i)
            UserDefaultsManager::addGroup("space " + std::to_string(i), nullptr, 0, 0, 9, 9);
        SpacesPaneWindow shown;
        shown.controller =
            std::make_shared<SettingsWindowController>(std::vector<std::shared_ptr<SettingsPane>>{shown.pane},
                                                       Settings::Style::toolbarItems, false, false);
        shown.controller->show(Settings::PaneIdentifier("spaces"));
        // A managed window is mapped as the main queue turns; the window manager may need waking.
        handledUntil([&] {
            if (const auto managed = x11.stackingFrontToBack(); !managed.empty()) {
                shown.managed = managed.front();
                return true;
            }
            x11.wakeWindowManager();
            return false;
        });
        return shown;
    }

    std::shared_ptr<CreateSpacesManager> manager = CreateSpacesManager::shared();
};

}  // namespace

// The overlay is an override-redirect window at the screen's frame whose pixels, read from the
// server, are the renderer's picture of it; closed, it leaves the screen.
TEST_F(X11Windows, TheCreateSpaceOverlayIsOnTheScreenWhileItIsOpen) {
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    ASSERT_EQ(manager->windows().size(), 1u);
    auto overlay = manager->windows().front();
    const CGRect rect = onRoot(*overlay);
    EXPECT_EQ(rect, (CGRect{0, 0, 1440, 900}));
    const Bitmap picture = renderWindow(*overlay, 1, false);
    ASSERT_EQ(picture.width, 1440);
    EXPECT_TRUE(eventually([&] { return shows(rect, picture); }));

    manager->closeAllWindows();
    EXPECT_TRUE(eventually([&] { return !shows(rect, picture); }));
}

// The overlay the agent opens has the keyboard at once, with no window manager to give it and no
// click: Escape, the first key a person presses there, closes it.
TEST_F(X11Windows, TheCreateSpaceOverlayHasTheKeyboardSoEscapeClosesIt) {
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    const auto shown = x11.topmostOverrideRedirect();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(eventually([&] { return x11.inputFocus() == *shown; }));
    x11.press(XK_Escape);
    EXPECT_TRUE(handledUntil([&] { return manager->windows().empty(); }));
}

// A drag across the grid and a click on "Done", made through XTEST alone, reach the overlay as a
// person's would: the space dragged out is handed on and the overlay closes.
TEST_F(X11Windows, ADragOnTheOverlayAndDoneMakeASpace) {
    std::vector<std::array<CGFloat, 4>> created;
    manager->showCreateOverlay([&](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat x1,
                                   CGFloat y1, CGFloat x2, CGFloat y2) {
        created.push_back({x1, y1, x2, y2});
    });
    auto view = manager->views().at(0);
    x11.drag({10, 10}, {300, 250});
    ASSERT_TRUE(handledUntil([&] { return view->spaceView()->window() != nullptr; }));

    x11.click(onRoot(*view->floatingMenu()->doneButton()));
    ASSERT_TRUE(handledUntil([&] { return !created.empty(); }));
    EXPECT_EQ(created[0], (std::array<CGFloat, 4>{0, 0, 432, 270}));
    EXPECT_TRUE(manager->windows().empty());
}

// The name typed into the preview's field and the shortcut pressed in its shortcut field come from
// the X keyboard, through XTEST, as a person types them.
TEST_F(X11Windows, KeysTypedOnTheOverlayNameTheSpaceAndRecordItsShortcut) {
    std::vector<std::pair<std::string, std::shared_ptr<MASShortcut>>> created;
    manager->showCreateOverlay([&](const std::string& name, const std::shared_ptr<MASShortcut>& shortcut,
                                   CGFloat, CGFloat, CGFloat,
                                   CGFloat) { created.emplace_back(name, shortcut); });
    auto view = manager->views().at(0);
    x11.drag({10, 10}, {300, 250});
    // The overlay keeps a preview that is on no window until a selection places it.
    ASSERT_TRUE(handledUntil([&] { return view->spaceView()->window() != nullptr; }));
    auto preview = view->spaceView();
    x11.click(onRoot(*preview->groupNameLabel()->textField()));
    RunLoop::runUntilIdle();
    for (xcb_keysym_t key : {XK_m, XK_a, XK_i, XK_l}) x11.press(key);
    ASSERT_TRUE(handledUntil([&] { return preview->groupNameLabel()->textField()->stringValue() == "mail"; }))
        << preview->groupNameLabel()->textField()->stringValue();
    x11.click(onRoot(*preview->groupKeyShortcutView()));
    RunLoop::runUntilIdle();
    x11.press(XK_1, {XK_Super_L});

    x11.click(onRoot(*view->floatingMenu()->doneButton()));
    ASSERT_TRUE(handledUntil([&] { return !created.empty(); }));
    EXPECT_EQ(created[0].first, "mail");
    ASSERT_NE(created[0].second, nullptr);
    EXPECT_EQ(*created[0].second, MASShortcut(18, NSEventModifierFlagCommand));
}

// Only what changed is drawn and sent: dragging the selection back and forth across a grid line,
// each place read back from the server, leaves no pixel of an earlier place behind, and the server
// ends with the renderer's whole picture of the last one.
TEST_F(X11Windows, TheServerShowsEachPlaceOfADragWithNothingLeftOfTheOnesBefore) {
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    auto overlay = manager->windows().front();
    auto grid = manager->views().at(0)->gridSelectionView();
    const CGRect rect = onRoot(*overlay);
    ASSERT_TRUE(handledUntil([&] { return shows(rect, renderWindow(*overlay, 1, false)); }));
    x11.movePointer({30, 40});
    x11.button(true);
    // Cells are 144 points wide: x = 144 is a grid line.
    for (CGFloat x : {200.0, 100.0, 260.0, 120.0, 170.0}) {
        x11.movePointer({x, 120});
        const CGPoint end =
            grid->convertPointFromView(overlay->convertPointFromScreen({x, 900 - 120}), nullptr);
        ASSERT_TRUE(handledUntil([&] { return grid->endPointView() == end; })) << x;
        EXPECT_TRUE(handledUntil([&] { return shows(rect, renderWindow(*overlay, 1, false)); })) << x;
    }
    x11.button(false);
}

// Without a compositing manager the overlay shows, under its tint, what lay beneath it when it
// opened: over another application's window (xlogo), its pixels follow the logo's shape where a flat
// fill would be one colour.
TEST_F(X11Windows, WithoutACompositorTheOverlayShowsTheWindowsBeneathThroughItsTint) {
    const pid_t logo = spawnChild({"/usr/bin/xlogo", "-geometry", "300x300+400+300"},
                                  {.environment = {"DISPLAY=" + x11.display()}, .quiet = true});
    ASSERT_GT(logo, 0);
    // Where the window manager put it; the logo drawn: dark and light pixels both.
    CGRect area;
    std::vector<uint32_t> before;
    ASSERT_TRUE(eventually([&] {
        const auto managed = x11.stackingFrontToBack();
        if (managed.empty()) {
            x11.wakeWindowManager();
            return false;
        }
        area = x11.clientRect(managed.front());
        area.size = {300, 300};
        before = x11.screenshot(area);
        return std::count(before.begin(), before.end(), 0x000000u) > 1000 &&
               std::count(before.begin(), before.end(), 0xFFFFFFu) > 1000;
    }));
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    auto overlay = manager->windows().front();
    ASSERT_TRUE(handledUntil([&] { return shows(onRoot(*overlay), renderWindow(*overlay, 1, false)); }));
    const auto after = x11.screenshot(area);
    ASSERT_EQ(after.size(), before.size());
    // Inside one grid cell (no grid line), where the logo was dark and where it was light.
    std::optional<uint32_t> overDark, overLight;
    // Grid lines run every 144 points across and 90 down.
    auto onLine = [](CGFloat v, CGFloat step) {
        return std::fmod(v, step) < 3 || std::fmod(v, step) > step - 3;
    };
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x) {
            if (onLine(area.minX() + x, 144) || onLine(area.minY() + y, 90)) continue;
            const size_t i = size_t(y) * 300 + size_t(x);
            if (before[i] == 0x000000u) overDark = after[i];
            if (before[i] == 0xFFFFFFu) overLight = after[i];
        }
    ASSERT_TRUE(overDark && overLight);
    EXPECT_NE(*overDark, *overLight);
    EXPECT_LT(*overDark & 0xFF, *overLight & 0xFF);
    kill(logo, SIGTERM);
    waitForChild(logo, 20);
}

// With a compositing manager running, the overlay is a window of 32-bit pixels with alpha, which
// the manager blends over the desktop.
TEST_F(X11Windows, WithACompositorTheOverlayIsA32BitWindow) {
    const pid_t compositor =
        spawnChild({"/usr/bin/xcompmgr"}, {.environment = {"DISPLAY=" + x11.display()}, .quiet = true});
    ASSERT_GT(compositor, 0);
    auto* c = x11.connection();
    auto atom = [&](const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : XCB_NONE;
    };
    const xcb_atom_t selection = atom("_NET_WM_CM_S0");
    ASSERT_TRUE(eventually([&] {
        std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
        return owner && owner->owner != XCB_NONE;
    }));
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    std::optional<xcb_window_t> shown;
    ASSERT_TRUE(eventually([&] { return (shown = x11.topmostOverrideRedirect()).has_value(); }));
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, *shown), nullptr), &std::free);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->depth, 32);
    manager->closeAllWindows();
    RunLoop::runUntilIdle();
    kill(compositor, SIGTERM);
    waitForChild(compositor, 20);
}

// A function key and an arrow with Super, pressed in the preview's shortcut field, are recorded as
// the space's shortcut as a letter is.
TEST_F(X11Windows, FunctionKeysAndArrowsAreRecordedInTheShortcutField) {
    const struct {
        xcb_keysym_t key;
        uint16_t keyCode;
    } cases[] = {{XK_F1, 122}, {XK_Up, 126}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        std::shared_ptr<MASShortcut> recorded;
        manager->showCreateOverlay([&](const std::string&, const std::shared_ptr<MASShortcut>& shortcut,
                                       CGFloat, CGFloat, CGFloat, CGFloat) { recorded = shortcut; });
        auto view = manager->views().at(0);
        x11.drag({10, 10}, {300, 250});
        ASSERT_TRUE(handledUntil([&] { return view->spaceView()->window() != nullptr; }));
        x11.click(onRoot(*view->spaceView()->groupKeyShortcutView()));
        RunLoop::runUntilIdle();
        x11.press(c.key, {XK_Super_L});
        x11.click(onRoot(*view->floatingMenu()->doneButton()));
        ASSERT_TRUE(handledUntil([&] { return manager->windows().empty(); }));
        ASSERT_NE(recorded, nullptr);
        EXPECT_EQ(*recorded, MASShortcut(c.keyCode, NSEventModifierFlagCommand));
    }
}

// The wheel over the "Spaces" list, taller than the pane with twelve spaces, rolls its rows as far
// as the list reaches each way, and the server shows the rows it rolled to.
TEST_F(X11Windows, TheWheelOverTheSpacesListRollsItsRows) {
    const auto [pane, controller, managed] = openSpacesPane(12);
    ASSERT_NE(managed, XCB_NONE);
    NSWindow& window = *controller->window();
    auto shown = [&] { return x11.shows(x11.clientRect(managed), renderWindow(window, 1, false).pixels); };
    ASSERT_TRUE(handledUntil(shown));
    const auto before = x11.screenshot(x11.clientRect(managed));
    const NSClipView& clip = *pane->scrollView()->contentView();
    const CGFloat end = pane->collectionView()->frame().height() - clip.bounds().height();
    ASSERT_GT(end, 40);
    // The list fills the pane's lower part, below the heading.
    const CGRect client = x11.clientRect(managed);
    const CGPoint overList{client.midX(), client.maxY() - 40};

    x11.wheel(overList, 5, 3);
    ASSERT_TRUE(handledUntil([&] { return clip.documentVisibleRect().minY() == 30; }))
        << clip.documentVisibleRect().minY();
    EXPECT_TRUE(handledUntil(shown));
    EXPECT_NE(x11.screenshot(client), before);

    x11.wheel(overList, 5, 30);
    EXPECT_TRUE(handledUntil([&] { return clip.documentVisibleRect().minY() == end; }))
        << clip.documentVisibleRect().minY();
    x11.wheel(overList, 4, 30);
    EXPECT_TRUE(handledUntil([&] { return clip.documentVisibleRect().minY() == 0; }))
        << clip.documentVisibleRect().minY();
    EXPECT_TRUE(handledUntil(shown));
    controller->window()->close();
}

// A hover over a row of the "Spaces" list sends the server that row again and nothing else: the
// window is painted over by another client first, and after the hover only the row (and the pixel
// its edge may reach) shows the agent's picture, the rest still the other client's paint.
TEST_F(X11Windows, AHoverOverARowOfTheSpacesListSendsThatRowOnly) {
    const auto [pane, controller, managed] = openSpacesPane(3);
    ASSERT_NE(managed, XCB_NONE);
    NSWindow& window = *controller->window();
    // Where the window manager placed it, once the server shows the agent's picture there.
    CGRect client;
    ASSERT_TRUE(handledUntil([&] {
        client = x11.clientRect(managed);
        return x11.shows(client, renderWindow(window, 1, false).pixels);
    }));
    // The pointer comes into the window away from the rows first.
    x11.movePointer({client.minX() + 3, client.maxY() - 3});
    RunLoop::runUntilIdle();
    auto row =
        std::dynamic_pointer_cast<GroupCollectionViewItem>(pane->collectionView()->itemAtIndexPath({0, 0}));
    ASSERT_TRUE(row);
    ASSERT_FALSE(row->isHovered());
    const NSView& rowView = *row->view();
    const auto parts =
        damagedPixels(window, {rowView.convertRectToView(rowView.bounds(), nullptr)}, false, false);
    ASSERT_EQ(parts.size(), 1u);
    const CGRect onRow{parts[0].minX() + client.minX(), parts[0].minY() + client.minY(), parts[0].width(),
                       parts[0].height()};

    constexpr uint32_t kPaint = 0xFF00FF;
    auto* c = x11.connection();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, managed, XCB_GC_FOREGROUND, &kPaint);
    const xcb_rectangle_t all{0, 0, uint16_t(client.width()), uint16_t(client.height())};
    xcb_poly_fill_rectangle(c, managed, gc, 1, &all);
    xcb_free_gc(c, gc);
    xcb_flush(c);
    const auto painted = x11.screenshot(client);
    ASSERT_EQ(std::count(painted.begin(), painted.end(), kPaint), std::ptrdiff_t(painted.size()));

    x11.movePointer({onRow.midX(), onRow.midY()});
    ASSERT_TRUE(handledUntil([&] { return row->isHovered(); }));
    const Bitmap picture = renderWindow(window, 1, false);
    std::vector<uint32_t> rowPicture;
    for (int y = int(parts[0].minY()); y < int(parts[0].maxY()); ++y)
        for (int x = int(parts[0].minX()); x < int(parts[0].maxX()); ++x)
            rowPicture.push_back(picture.pixel(x, y));
    EXPECT_TRUE(handledUntil([&] { return x11.shows(onRow, rowPicture); }));
    const auto after = x11.screenshot(client);
    // The row's edge may be sent with the pixel beyond it.
    const CGRect reach = CGRectInset(parts[0], -1, -1);
    int sentOutside = 0;
    CGRect firstOutside;
    for (int y = 0; y < int(client.height()); ++y)
        for (int x = 0; x < int(client.width()); ++x) {
            if (CGRectContainsPoint(reach, {x + 0.5, y + 0.5})) continue;
            if (after[size_t(y) * size_t(client.width()) + size_t(x)] == kPaint) continue;
            if (sentOutside++ == 0) firstOutside = {CGFloat(x), CGFloat(y), 1, 1};
        }
    EXPECT_EQ(sentOutside, 0) << "row at " << parts[0].minX() << "," << parts[0].minY() << " "
                              << parts[0].width() << "x" << parts[0].height() << ", first sent outside at "
                              << firstOutside.minX() << "," << firstOutside.minY();
    controller->window()->close();
}

namespace {
// A plain borderless window of the agent's at `frame`, and what its application saw of `mask`.
class X11WindowEvents : public X11Windows {
  protected:
    void SetUp() override {
        X11Windows::SetUp();
        window = std::make_shared<NSWindow>(kFrame, NSWindowStyleMaskBorderless, NSBackingStoreType::Buffered,
                                            false);
        window->makeKeyAndOrderFront(nullptr);
        monitor = NSEvent::addLocalMonitorForEventsMatchingMask(
            NSEventMaskFromType(NSEventType::FlagsChanged) | NSEventMaskFromType(NSEventType::MouseMoved),
            [this](const std::shared_ptr<NSEvent>& event) {
                seen.push_back(event);
                return event;
            });
    }
    void TearDown() override {
        NSEvent::removeMonitor(monitor);
        window->close();
        X11Windows::TearDown();
    }

    // The window's frame on the root: 900 is the primary screen's height.
    static constexpr CGRect kFrame{100, 500, 200, 150};
    static constexpr CGRect kOnRoot{100, 250, 200, 150};

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<NSObject> monitor;
    std::vector<std::shared_ptr<NSEvent>> seen;
};
}  // namespace

// A modifier key alone, pressed and let go on the window, comes as two flags-changed events named
// by the platform's key code, with the modifiers held after each.
// The window cannot become key: the click gives it the keyboard.
TEST_F(X11WindowEvents, ModifierKeysComeAsFlagsChangedEvents) {
    const auto shown = x11.topmostOverrideRedirect();
    ASSERT_TRUE(shown);
    x11.click({kOnRoot.midX(), kOnRoot.midY()});
    ASSERT_TRUE(handledUntil([&] { return x11.inputFocus() == *shown; }));
    struct Case {
        xcb_keysym_t key;
        uint16_t keyCode;
        NSEventModifierFlags flag;
    };
    const Case cases[] = {
        {XK_Shift_L, 56, NSEventModifierFlagShift},     {XK_Shift_R, 60, NSEventModifierFlagShift},
        {XK_Control_L, 59, NSEventModifierFlagControl}, {XK_Alt_L, 58, NSEventModifierFlagOption},
        {XK_Super_L, 55, NSEventModifierFlagCommand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        seen.clear();
        x11.press(c.key);
        ASSERT_TRUE(handledUntil([&] { return seen.size() >= 2; }));
        EXPECT_EQ(seen[0]->type(), NSEventType::FlagsChanged);
        EXPECT_EQ(seen[0]->keyCode(), c.keyCode);
        EXPECT_EQ(seen[0]->modifierFlags(), c.flag);
        EXPECT_EQ(seen[1]->keyCode(), c.keyCode);
        EXPECT_EQ(seen[1]->modifierFlags(), 0u);
    }
    seen.clear();
    x11.press(XK_Super_L, {XK_Shift_L});
    ASSERT_TRUE(handledUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[1]->keyCode(), 55);
    EXPECT_EQ(seen[1]->modifierFlags(), NSEventModifierFlagShift | NSEventModifierFlagCommand);
}

// ⌘ is the Super key on whichever X modifier the keyboard puts it: held on Mod3, it still comes
// with the keys pressed after it.
TEST_F(X11WindowEvents, SuperIsCommandWhereverTheKeyboardPutsIt) {
    const auto shown = x11.topmostOverrideRedirect();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(x11.moveModifierKey(XK_Super_L, 5));
    x11.click({kOnRoot.midX(), kOnRoot.midY()});
    ASSERT_TRUE(handledUntil([&] { return x11.inputFocus() == *shown; }));
    seen.clear();
    x11.press(XK_Shift_L, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[1]->keyCode(), 56);
    EXPECT_EQ(seen[1]->modifierFlags(), NSEventModifierFlagShift | NSEventModifierFlagCommand);
}

// The pointer leaving the window is a move to outside it, so that the views see it go.
TEST_F(X11WindowEvents, LeavingTheWindowIsAMoveOutOfIt) {
    x11.movePointer({kOnRoot.midX(), kOnRoot.midY()});
    ASSERT_TRUE(handledUntil([&] { return !seen.empty(); }));
    x11.movePointer({kOnRoot.maxX() + 300, kOnRoot.midY()});
    EXPECT_TRUE(handledUntil(
        [&] { return !seen.empty() && seen.back()->locationInWindow().x >= kFrame.size.width; }));
}

namespace {
// A cursor's size and hot spot, which tell the shapes of the core cursor font apart.
struct CursorShape {
    int width, height, xhot, yhot;
    bool operator==(const CursorShape&) const = default;
};

// The cursor the server shows now.
std::optional<CursorShape> shownCursor(xcb_connection_t* c) {
    auto version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
    std::free(version);
    auto* image = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (!image) return std::nullopt;
    const CursorShape shape{image->width, image->height, image->xhot, image->yhot};
    std::free(image);
    return shape;
}

// The shape the server makes of `glyph` of the cursor font with the mask glyph after it: the
// mask's ink box, its hot spot at the glyph's origin.
std::optional<CursorShape> glyphCursor(xcb_connection_t* c, uint16_t glyph) {
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    auto* reply = xcb_query_font_reply(c, xcb_query_font(c, font), nullptr);
    xcb_close_font(c, font);
    if (!reply) return std::nullopt;
    std::optional<CursorShape> shape;
    const auto index = int(glyph + 1) - reply->min_char_or_byte2;
    if (index >= 0 && index < xcb_query_font_char_infos_length(reply)) {
        const xcb_charinfo_t& mask = xcb_query_font_char_infos(reply)[index];
        shape = CursorShape{mask.right_side_bearing - mask.left_side_bearing, mask.ascent + mask.descent,
                            -mask.left_side_bearing, mask.ascent};
    }
    std::free(reply);
    return shape;
}
}  // namespace

// The pointer over a view's cursor rectangle shows that view's cursor on the screen, read back
// from the server; a cursor a view sets shows at once.
TEST_F(X11WindowEvents, TheCursorShowsTheShapeOfTheViewUnderThePointer) {
    window->contentView()->addSubview(std::make_shared<HoverView>(CGRect{0, 0, 100, 150}));
    window->contentView()->addSubview(std::make_shared<SpaceView>(CGRect{100, 0, 100, 150}));
    ASSERT_TRUE(x11.topmostOverrideRedirect());
    auto* c = x11.connection();
    const auto arrow = glyphCursor(c, 68), hand = glyphCursor(c, 60), openHand = glyphCursor(c, 58);
    ASSERT_TRUE(arrow && hand && openHand);
    ASSERT_NE(*arrow, *hand);
    ASSERT_NE(*arrow, *openHand);
    ASSERT_NE(*hand, *openHand);

    const struct {
        const char* what;
        std::function<void()> act;
        CursorShape shape;
    } cases[] = {
        {"over the hover view",
         [&] {
             x11.movePointer({kOnRoot.minX() + 50, kOnRoot.midY()});
         },
         *openHand},
        {"over the space view",
         [&] {
             x11.movePointer({kOnRoot.minX() + 150, kOnRoot.midY()});
         },
         *arrow},
        {"set by a view", [] { NSCursor::pointingHandCursor().set(); }, *hand},
        {"back over the hover view",
         [&] {
             x11.movePointer({kOnRoot.minX() + 40, kOnRoot.midY()});
         },
         *openHand},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_TRUE(handledUntil([&] { return shownCursor(c) == step.shape; }));
    }
}

namespace {
// The events the window's application saw of `mask` while `act` ran, once `count` came.
template <class Act>
std::vector<std::shared_ptr<NSEvent>> eventsOf(NSEventMask mask, size_t count, Act&& act) {
    std::vector<std::shared_ptr<NSEvent>> seen;
    auto monitor =
        NSEvent::addLocalMonitorForEventsMatchingMask(mask, [&](const std::shared_ptr<NSEvent>& e) {
            seen.push_back(e);
            return e;
        });
    act();
    eventually([&] {
        RunLoop::runUntilIdle();
        return seen.size() >= count;
    });
    NSEvent::removeMonitor(monitor);
    return seen;
}
}  // namespace

// Keys typed on the window, one row per key and modifiers: the platform's key code, the modifiers
// held (Caps Lock is not Shift) and what the key types. Function keys and arrows come too.
TEST_F(X11WindowEvents, KeysComeWithTheirKeyCodesModifiersAndCharacters) {
    const auto shown = x11.topmostOverrideRedirect();
    ASSERT_TRUE(shown);
    x11.click({kOnRoot.midX(), kOnRoot.midY()});
    ASSERT_TRUE(handledUntil([&] { return x11.inputFocus() == *shown; }));
    const struct {
        const char* name;
        xcb_keysym_t key;
        std::vector<xcb_keysym_t> held;
        bool capsLock;
        uint16_t keyCode;
        NSEventModifierFlags flags;
        std::string characters;
    } cases[] = {
        {"a", XK_a, {}, false, 0, 0, "a"},
        {"shift a", XK_a, {XK_Shift_L}, false, 0, NSEventModifierFlagShift, "A"},
        {"caps lock a", XK_a, {}, true, 0, 0, "a"},
        {"control a", XK_a, {XK_Control_L}, false, 0, NSEventModifierFlagControl, "a"},
        {"backspace", XK_BackSpace, {}, false, 51, 0, "\x7f"},
        {"delete", XK_Delete, {}, false, 117, 0, ""},
        {"super F1", XK_F1, {XK_Super_L}, false, 122, NSEventModifierFlagCommand, ""},
        {"up", XK_Up, {}, false, 126, 0, ""},
        {"left", XK_Left, {}, false, 123, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.capsLock) x11.press(XK_Caps_Lock);
        const auto seen =
            eventsOf(NSEventMaskFromType(NSEventType::KeyDown), 1, [&] { x11.press(c.key, c.held); });
        if (c.capsLock) x11.press(XK_Caps_Lock);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]->keyCode(), c.keyCode);
        EXPECT_EQ(seen[0]->modifierFlags(), c.flags);
        EXPECT_EQ(seen[0]->characters(), c.characters);
    }
}

// One row per button: the wheel's four directions and the left and right buttons.
TEST_F(X11WindowEvents, ButtonsComeAsTheirOwnEvents) {
    const CGPoint at{kOnRoot.midX(), kOnRoot.midY()};
    const struct {
        uint8_t button;
        NSEventType type;
        CGFloat deltaX, deltaY;
    } cases[] = {
        {4, NSEventType::ScrollWheel, 0, 1},   {5, NSEventType::ScrollWheel, 0, -1},
        {6, NSEventType::ScrollWheel, 1, 0},   {7, NSEventType::ScrollWheel, -1, 0},
        {1, NSEventType::LeftMouseDown, 0, 0}, {3, NSEventType::RightMouseDown, 0, 0},
    };
    const NSEventMask mask = NSEventMaskFromType(NSEventType::ScrollWheel) |
                             NSEventMaskFromType(NSEventType::LeftMouseDown) |
                             NSEventMaskFromType(NSEventType::RightMouseDown);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.button));
        const auto seen = eventsOf(mask, 1, [&] {
            x11.movePointer(at);
            auto* connection = x11.connection();
            xcb_test_fake_input(connection, XCB_BUTTON_PRESS, c.button, XCB_CURRENT_TIME, x11.root(), 0, 0,
                                0);
            xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, c.button, XCB_CURRENT_TIME, x11.root(), 0, 0,
                                0);
            xcb_flush(connection);
        });
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]->type(), c.type);
        EXPECT_EQ(seen[0]->deltaX(), c.deltaX);
        EXPECT_EQ(seen[0]->deltaY(), c.deltaY);
    }
}

// An error presented with no window to speak for comes up as a dialog of the agent's own, standing
// for no window, centred on the screen: its pixels are the renderer's picture of the message over
// the recovery suggestion and OK; clicking OK takes it off the server.
TEST_F(X11Windows, AnErrorPresentedAloneComesUpAsADialogThatOKCloses) {
    Dictionary userInfo;
    userInfo.set(NSLocalizedRecoverySuggestionErrorKey, Value("Try again later."));
    const Error error(NSCocoaErrorDomain, 0, "The spaces could not be saved.", Value(std::move(userInfo)));
    auto application = NSApplication::sharedApplication();
    const size_t recorded = application->presentedErrors().size();
    EXPECT_FALSE(application->presentError(error));
    EXPECT_EQ(application->presentedErrors().size(), recorded + 1);

    xcb_window_t onServer = XCB_NONE;
    ASSERT_TRUE(handledUntil([&] {
        for (const xcb_window_t window : x11.stackingFrontToBack())
            if (x11.windowPid(window) == getpid()) onServer = window;
        if (onServer == XCB_NONE) x11.wakeWindowManager();
        return onServer != XCB_NONE;
    }));
    EXPECT_TRUE(x11.isOfWindowType(onServer, "_NET_WM_WINDOW_TYPE_DIALOG"));
    EXPECT_EQ(x11.transientFor(onServer), XCB_NONE);
    auto alert = NSWindow::keyWindow();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->parentWindow(), nullptr);
    std::vector<std::string> texts;
    std::shared_ptr<NSButton> ok;
    for (const auto& view : alert->contentView()->subviews()) {
        if (auto text = std::dynamic_pointer_cast<NSTextField>(view)) texts.push_back(text->stringValue());
        if (auto button = std::dynamic_pointer_cast<NSButton>(view)) ok = button;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"The spaces could not be saved.", "Try again later."}));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(
        handledUntil([&] { return shows(x11.clientRect(onServer), renderWindow(*alert, 1, false)); }));
    const CGRect client = x11.clientRect(onServer);
    EXPECT_NEAR(client.midX(), 720, 2);

    const CGRect inWindow = ok->convertRectToView(ok->bounds(), nullptr);
    x11.click({client.minX() + inWindow.midX(), client.maxY() - inWindow.midY()});
    EXPECT_TRUE(handledUntil([&] { return !x11.isViewable(onServer); }));
    EXPECT_TRUE(alert->isClosed());
    ok.reset();
    alert.reset();
    EXPECT_TRUE(handledUntil([&] { return !x11.exists(onServer); }));
}
