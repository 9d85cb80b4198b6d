/*
 * Holds the shared status bar's items as weak references, so an item lives only while its creator
 * keeps it, and forwards showing and hiding to a presenter. A presenter exists only on an X11
 * desktop. Without one, items just track their visible flag and the bar counts as shown.
 */
#include "platform/appkit/NSStatusBar.h"

#include "platform/appkit/NSStatusItemPresenter.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/windowserver/X11Desktop.h"

namespace {
constinit SharedInstance<NSStatusBar> sharedBar;
}  // namespace

NSStatusItemPresenter* statusItemPresenter() {
    return X11Desktop::current() ? &x11StatusItemPresenter() : nullptr;
}

NSStatusItem::~NSStatusItem() {
    // A destroyed item is taken off the desktop.
    if (auto* presenter = statusItemPresenter()) presenter->hide(*this);
}

void NSStatusItem::setVisible(bool visible) {
    // Repeating the current value does not reach the presenter.
    if (visible_ == visible) return;
    visible_ = visible;
    auto* presenter = statusItemPresenter();
    if (!presenter) return;
    if (visible)
        presenter->show(shared_from_this());
    else
        presenter->hide(*this);
}

std::shared_ptr<NSStatusBar> NSStatusBar::systemStatusBar() {
    return sharedBar.get();
}

std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(CGFloat length) {
    auto item = std::make_shared<NSStatusItem>(length);
    // Expired entries are pruned on each creation, so the list does not grow with items their
    // owners dropped.
    std::erase_if(items_, [](auto& weak) { return weak.expired(); });
    items_.push_back(item);
    if (auto* presenter = statusItemPresenter()) presenter->show(item);
    return item;
}

void NSStatusBar::removeStatusItem(const std::shared_ptr<NSStatusItem>& item) {
    if (auto* presenter = statusItemPresenter(); presenter && item) presenter->hide(*item);
    // Removal also drops any expired entries. The item itself lives on while its owner holds it.
    std::erase_if(items_, [&](auto& weak) { return weak.expired() || weak.lock() == item; });
}

std::vector<std::shared_ptr<NSStatusItem>> NSStatusBar::statusItems() const {
    std::vector<std::shared_ptr<NSStatusItem>> out;
    for (const auto& weak : items_)
        if (auto item = weak.lock()) out.push_back(item);
    return out;
}

bool NSStatusBar::isShownOnDesktop() const {
    auto* presenter = statusItemPresenter();
    return !presenter || presenter->hasTray();
}
