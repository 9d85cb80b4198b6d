#pragma once
// Puts the status items on a real desktop: on X11 as icons in the freedesktop system tray. On the
// simulated desktop there is none and the items live in the status bar's list alone.
#include <memory>

class NSStatusItem;

class NSStatusItemPresenter {
  public:
    virtual ~NSStatusItemPresenter() = default;
    // Docked in the tray (now, or when a tray appears); a click on it opens the item's menu.
    virtual void show(const std::shared_ptr<NSStatusItem>& item) = 0;
    virtual void hide(const NSStatusItem& item) = 0;
    // Whether the desktop has a tray to show the items in at the moment.
    virtual bool hasTray() = 0;
};

// Null while the items live on the simulated desktop.
NSStatusItemPresenter* statusItemPresenter();
NSStatusItemPresenter& x11StatusItemPresenter();
