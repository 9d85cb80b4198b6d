#pragma once
// Puts the process's windows on a real display: told when a window comes to the front, leaves the
// screen, moves, has drawn or becomes key, and when it is gone. On the simulated desktop there is
// none and the windows live in the screen list alone.
#include <string>

class NSWindow;
struct Bitmap;

class NSWindowPresenter {
  public:
    virtual ~NSWindowPresenter() = default;
    // Made (once), placed at the window's frame, raised and drawn.
    virtual void show(NSWindow& window) = 0;
    virtual void hide(NSWindow& window) = 0;
    virtual void frameChanged(NSWindow& window) = 0;
    // The window's views drew: its pixels go to the display.
    virtual void draw(NSWindow& window) = 0;
    // The window became the key window: it takes the keyboard.
    virtual void becameKey(NSWindow& window) = 0;
    virtual void forget(NSWindow& window) = 0;
    // The cursor named `name` (one of NSCursor's) shows over every window.
    virtual void cursorChanged(const std::string& name) = 0;
    // What the screen showed beneath the window, which shows through it where the window is not
    // opaque: its pixels at scale 1; null where the display blends the window itself.
    virtual const Bitmap* backdrop(NSWindow&) { return nullptr; }
};

// Null while the windows live on the simulated desktop.
NSWindowPresenter* windowPresenter();
NSWindowPresenter& x11WindowPresenter();
