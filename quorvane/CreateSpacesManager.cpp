/*
 * Opens one create-space overlay per screen and drives them as a set. Every overlay's Cancel, mode
 * and Delete buttons target this shared manager, which applies the action to all the views in
 * views_. views_ and windows_ grow together in showCreateOverlay and are emptied together by
 * closeAllWindows. A finished creation runs the caller's handler and then closes every overlay.
 */
#include "quorvane/CreateSpacesManager.h"

#include "platform/appkit/NSScreen.h"
#include "platform/foundation/SharedInstance.h"

namespace {
constinit SharedInstance<CreateSpacesManager> sharedManager;
}  // namespace

std::shared_ptr<CreateSpacesManager> CreateSpacesManager::shared() {
    return sharedManager.get();
}

CreateSpacesManager::CreateSpacesManager() {
    registerAction("closeAllWindows", [this](NSObject*) { closeAllWindows(); });
    registerAction("removeAllViews", [this](NSObject*) { removeAllViews(); });
    registerAction("switchModes", [this](NSObject*) { switchModes(); });
}

void CreateSpacesManager::showCreateOverlay(CreateHandler onCreate) {
    for (const auto& screen : NSScreen::screens()) {
        // Each window covers its screen's visible frame, which is the area that the grid's
        // coordinate conversion assumes.
        auto window = std::make_shared<BorderlessWindow>(screen->visibleFrame(), true);
        auto view = makeCreateSpaceView(onCreate);
        window->setContentView(view);
        // The overlay holds the keyboard from the start, so that Escape reaches it before any click.
        window->makeFirstResponder(view.get());
        window->makeKeyAndOrderFront(nullptr);
        views_.push_back(view);
        windows_.push_back(window);
    }
}

std::shared_ptr<CreateSpaceView> CreateSpacesManager::makeCreateSpaceView(CreateHandler onCreate) {
    auto view = CreateSpaceView::make();
    auto self = sharedAs<CreateSpacesManager>();
    const auto& menu = view->floatingMenu();
    menu->cancelButton()->setTarget(self);
    menu->cancelButton()->setAction("closeAllWindows");
    menu->selectionModeButton()->setTarget(self);
    menu->selectionModeButton()->setAction("switchModes");
    menu->deleteButton()->setTarget(self);
    menu->deleteButton()->setAction("removeAllViews");

    // The view's callbacks hold the manager weakly, because the manager holds the views and a
    // strong capture would keep both alive in a cycle.
    std::weak_ptr<CreateSpacesManager> weak = self;
    view->setOnCreation([weak, onCreate](const std::string& name,
                                         const std::shared_ptr<MASShortcut>& shortcut, CGFloat x1, CGFloat y1,
                                         CGFloat x2, CGFloat y2) {
        if (onCreate) onCreate(name, shortcut, x1, y1, x2, y2);
        if (auto manager = weak.lock()) manager->closeAllWindows();
    });
    // A view calls this before it shows a new preview, so a selection on one screen clears the
    // previews on every screen.
    view->setRemoveSubViews([weak] {
        if (auto manager = weak.lock()) manager->removeAllViews();
    });
    return view;
}

void CreateSpacesManager::closeAllWindows() {
    for (const auto& view : views_) view->removeSpaceView();
    // Closed overlays are never shown again, so the lists drop them.
    auto windows = std::move(windows_);
    auto views = std::move(views_);
    // A moved-from vector is valid but not surely empty, so clearing makes both lists empty before
    // any window closes. The local copies keep every window and view alive until the loop ends.
    windows_.clear();
    views_.clear();
    for (const auto& window : windows)
        if (window) window->close();
}

void CreateSpacesManager::removeAllViews() {
    for (const auto& view : views_) view->removeSpaceView();
    CreateSpaceView::setShowMessage(true);
}

void CreateSpacesManager::switchModes() {
    for (const auto& view : views_) view->toggleMode();
    // The previews are removed after the toggle, so no selection from the old mode survives the
    // switch.
    for (const auto& view : views_) view->removeSpaceView();
    CreateSpaceView::setShowMessage(true);
}
