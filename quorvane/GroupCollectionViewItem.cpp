/*
 * Shows and edits one stored space as a list row: a preview rectangle, a name field, a shortcut
 * recorder and a strict/loose toggle. The row is bound to group_ and to its position indexPath_.
 * Every edit goes back through storedRow, which reloads the stored list and goes on only if the
 * entry at that position still matches group_. Size and shortcut edits also re-register the
 * space's hotkeys with the workspace manager. Hover and selection restyle the row, and hovering
 * the toggle shows a tooltip placed in an ancestor view.
 */
#include "quorvane/GroupCollectionViewItem.h"

#include <algorithm>

#include "platform/masshortcut/MASShortcutMonitor.h"
#include "quorvane/Extensions.h"
#include "quorvane/ShowSpacesManager.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/WorkspaceManager.h"

namespace {

// Two null shortcuts match, while a null one and a set one do not.
bool sameShortcut(const std::shared_ptr<MASShortcut>& a, const std::shared_ptr<MASShortcut>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// Every stored field takes part in the match, so any change to the stored entry makes the row
// stale and its edits are dropped.
bool sameSpace(const Group& a, const Group& b) {
    return a.name() == b.name() && a.coordinates() == b.coordinates() && a.size() == b.size() &&
           sameShortcut(a.shortcut(), b.shortcut());
}

void unregisterSpaceHotkey(const std::shared_ptr<MASShortcut>& shortcut) {
    if (!shortcut) return;
    if (auto monitor = MASShortcutMonitor::sharedMonitor()) monitor->unregisterShortcut(shortcut);
}

}  // namespace

GroupCollectionViewItem::GroupCollectionViewItem()
    : tooltipViewText_(std::make_shared<NSTextField>()),
      tooltipView_(std::make_shared<NSView>()),
      strictSpaceButton_(std::make_shared<Button>()),
      windowRectangle_(std::make_shared<SpaceRectangleView>()),
      spaceNameTextField_(std::make_shared<GroupTextField>()),
      shortcutView_(ShortcutView::make()) {
    tooltipViewText_->setStringValue(kTooltipText);
    tooltipViewText_->setEditable(false);
    tooltipViewText_->setBezeled(false);
    tooltipViewText_->setBackgroundColor(NSColor::clearColor());
    tooltipViewText_->setTextColor(NSColor::blackColor());
    tooltipViewText_->setFont(NSFont::systemFontOfSize(12, NSFontWeightMedium));
    tooltipViewText_->setAlignment(NSTextAlignment::Center);

    tooltipView_->setWantsLayer(true);
    // The layer is unmasked so the shadow set below can draw outside the box. The high z-position
    // keeps the box above the other layers in its container.
    tooltipView_->layer()->setMasksToBounds(false);
    tooltipView_->layer()->setZPosition(100);
    tooltipView_->layer()->setCornerRadius(8);
    tooltipView_->layer()->setBackgroundColor(NSColor::whiteColor());
    tooltipView_->setShadow(NSShadow{NSColor::blackColor().colorWithAlphaComponent(0.4), {0, -2}, 6});

    strictSpaceButton_->setWantsLayer(true);
    strictSpaceButton_->layer()->setCornerRadius(5);
    strictSpaceButton_->setContentTintColor(NSColor::whiteColor());
    strictSpaceButton_->setImagePosition(NSCellImagePosition::ImageOnly);
    strictSpaceButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    NSLayoutConstraint::activateConstraints(
        {strictSpaceButton_->widthAnchor().constraintEqualToConstant(18),
         strictSpaceButton_->heightAnchor().constraintEqualToConstant(18)});
    strictSpaceButton_->setAction("updateStrictSpace");

    spaceNameTextField_->setFont(NSFont::systemFontOfSize(14, NSFontWeightRegular));
    spaceNameTextField_->setDrawsBackground(false);
    spaceNameTextField_->setBezeled(false);
    spaceNameTextField_->setPlaceholderString("Enter space name ...");
    spaceNameTextField_->setFocusRingType(NSFocusRingType::None);

    registerAction("updateStrictSpace", [this](NSObject*) { updateStrictSpace(); });
}

void GroupCollectionViewItem::loadView() {
    setView(std::make_shared<NSView>(CGRect{0, 0, 462, 42}));
}

void GroupCollectionViewItem::viewDidLoad() {
    NSCollectionViewItem::viewDidLoad();
    // sharedAs needs the item to be held by a shared pointer already. The name field's delegate,
    // the toggle's target and both tracking areas use it.
    auto self = sharedAs<GroupCollectionViewItem>();
    spaceNameTextField_->setDelegate(self);
    strictSpaceButton_->setTarget(std::static_pointer_cast<NSObject>(self));
    configureRow();
    view()->addTrackingArea(std::make_shared<NSTrackingArea>(
        view()->frame(), NSTrackingMouseEnteredAndExited | NSTrackingActiveAlways, self));
}

void GroupCollectionViewItem::viewDidAppear() {
    NSCollectionViewItem::viewDidAppear();
    // A repeat appearance must not stack a second tracking area on the toggle. By the first
    // appearance, layout has given the toggle its constrained 18 × 18 bounds.
    if (toggleTracked_) return;
    toggleTracked_ = true;
    strictSpaceButton_->addTrackingArea(std::make_shared<NSTrackingArea>(
        strictSpaceButton_->bounds(), NSTrackingMouseEnteredAndExited | NSTrackingActiveAlways,
        sharedAs<GroupCollectionViewItem>()));
}

void GroupCollectionViewItem::layOut() {
    // Once per row: a reused row keeps its layout.
    if (laidOut_) return;
    laidOut_ = true;
    auto& row = *view();
    for (NSView* control :
         {static_cast<NSView*>(windowRectangle_.get()), static_cast<NSView*>(spaceNameTextField_.get()),
          static_cast<NSView*>(shortcutView_.get()), static_cast<NSView*>(strictSpaceButton_.get())}) {
        row.addSubview(control->sharedAs<NSView>());
        control->setTranslatesAutoresizingMaskIntoConstraints(false);
        control->centerYAnchor().constraintEqualToAnchor(row.centerYAnchor(), 0)->setActive(true);
    }
    // From the left, the rectangle sits 8 points in and the name field 8 points after it. From the
    // right, the shortcut view sits 4 points in and the toggle 6 points before it.
    NSLayoutConstraint::activateConstraints({
        windowRectangle_->leftAnchor().constraintEqualToAnchor(row.leftAnchor(), 8),
        windowRectangle_->widthAnchor().constraintEqualToConstant(28),
        windowRectangle_->heightAnchor().constraintEqualToConstant(14),
        spaceNameTextField_->leftAnchor().constraintEqualToAnchor(windowRectangle_->rightAnchor(), 8),
        spaceNameTextField_->widthAnchor().constraintEqualToConstant(150),
        shortcutView_->rightAnchor().constraintEqualToAnchor(row.rightAnchor(), -4),
        shortcutView_->widthAnchor().constraintEqualToConstant(138),
        shortcutView_->heightAnchor().constraintEqualToConstant(26),
        strictSpaceButton_->rightAnchor().constraintEqualToAnchor(shortcutView_->leftAnchor(), -6),
    });
    tooltipView_->addSubview(tooltipViewText_);
    tooltipViewText_->setTranslatesAutoresizingMaskIntoConstraints(false);
    NSLayoutConstraint::activateConstraints({
        tooltipViewText_->centerXAnchor().constraintEqualToAnchor(tooltipView_->centerXAnchor()),
        tooltipViewText_->centerYAnchor().constraintEqualToAnchor(tooltipView_->centerYAnchor()),
    });
}

void GroupCollectionViewItem::applyLook(const char* background, const char* nameColour,
                                        bool whiteNameBackground) {
    auto& row = *view();
    row.setWantsLayer(true);
    row.layer()->setBackgroundColor(hexColor(background, 1.0));
    spaceNameTextField_->setTextColor(hexColor(nameColour, 1.0));
    spaceNameTextField_->setDrawsBackground(true);
    spaceNameTextField_->setBackgroundColor(whiteNameBackground ? std::optional(NSColor::whiteColor())
                                                                : std::nullopt);
}

void GroupCollectionViewItem::setSelected(bool selected) {
    NSCollectionViewItem::setSelected(selected);
    if (selected) {
        applyLook("#EAF2FF", "#3B82F6", false);
        windowRectangle_->setBlueHighlight();
    } else {
        applyLook("#FFFFFF", "#262626", true);
        windowRectangle_->clearHighlight();
    }
}

void GroupCollectionViewItem::configureRow() {
    auto& row = *view();
    row.setWantsLayer(true);
    row.layer()->setBackgroundColor(NSColor::whiteColor());
    row.layer()->setCornerRadius(5);
    spaceNameTextField_->setTextColor(hexColor("#262626", 1.0));
    spaceNameTextField_->setBackgroundColor(NSColor::whiteColor());
    windowRectangle_->clearHighlight();

    // An unbound row shows no rectangle, an empty name and no shortcut.
    if (group_) {
        const auto& c = group_->coordinates();
        windowRectangle_->setCoordinates(std::vector<CGFloat>(c.begin(), c.end()));
    } else {
        windowRectangle_->setCoordinates(std::nullopt);
    }
    layOut();
    spaceNameTextField_->setStringValue(group_ ? group_->name() : "");
    shortcutView_->setRecording(false);
    shortcutView_->setShortcutValue(group_ ? group_->shortcut() : nullptr);
    chooseStrictImage();
    std::weak_ptr<GroupCollectionViewItem> weak = sharedAs<GroupCollectionViewItem>();
    // The validator asks WorkspaceManager about a clash, passing this row's index, and gets an
    // empty string when the row has no valid index. The item is held weakly so that the shortcut
    // view it owns does not keep it alive.
    shortcutView_->shortcutValidator()->setOwnerHolds([weak](const MASShortcut& shortcut) {
        auto self = weak.lock();
        if (!self || !self->indexPath_ || self->indexPath_->item < 0) return std::string();
        return WorkspaceManager::spaceHolding(shortcut, size_t(self->indexPath_->item));
    });
    windowRectangle_->setOnClick([weak] {
        if (auto self = weak.lock()) self->showGroupSpace();
    });
}

void GroupCollectionViewItem::chooseStrictImage() {
    // Only a loose size shows the outline bolt; a strict size, any other size and an unbound row
    // all show the solid one.
    bool loose = group_ && group_->size() == kLooseSize;
    auto image = NSImage::imageNamed(loose ? "bolt-outline" : "bolt-solid");
    if (image) image->setSize({16, 16});
    strictSpaceButton_->setImage(image);
}

// Gives nothing when there is no group, no index path, a negative item, an index past the stored
// list, or a stored entry that differs from group_. Otherwise it returns a copy of the list and
// the index to edit.
std::optional<GroupCollectionViewItem::StoredRow> GroupCollectionViewItem::storedRow() const {
    if (!group_ || !indexPath_ || indexPath_->item < 0) return std::nullopt;
    auto groups = UserDefaultsManager::currentGroups();
    auto index = static_cast<size_t>(indexPath_->item);
    if (index >= groups.size() || !sameSpace(*groups[index], *group_)) return std::nullopt;
    return StoredRow{std::move(groups), index};
}

void GroupCollectionViewItem::updateStrictSpace() {
    auto stored = storedRow();
    if (!stored) return;
    // The flip reads the stored size, which sameSpace has just shown to equal group_'s. A loose
    // space becomes strict, and any other size becomes loose.
    std::string size = stored->groups[stored->index]->size() == kLooseSize ? kStrictSize : kLooseSize;
    group_->setSize(size);
    // The item's own group takes the stored slot, so the list written below carries the row's
    // group with its new size.
    stored->groups[stored->index] = group_;
    chooseStrictImage();
    UserDefaultsManager::replaceCurrentGroups(stored->groups);
    // The space hotkey is dropped and registered again for the group as it now stands.
    unregisterSpaceHotkey(group_->shortcut());
    WorkspaceManager::shared()->registerSpaceShortcut(group_);
}

void GroupCollectionViewItem::controlTextDidEndEditing(NSTextField&) {
    auto stored = storedRow();
    if (!stored) return;
    // group_ still holds the old name here, which is what the storedRow match above used. Both
    // copies get the new name before the list is written.
    std::string name = spaceNameTextField_->stringValue();
    stored->groups[stored->index]->setName(name);
    group_->setName(name);
    UserDefaultsManager::replaceCurrentGroups(stored->groups);
}

void GroupCollectionViewItem::shortcutChanged() {
    shortcutView_->shortcutValidator()->setAllowAnyShortcutWithOptionModifier(true);
    auto shortcut = shortcutView_->shortcutValue();
    // A set value that arrives while the view is not recording is ignored, while a cleared value
    // goes on to be stored.
    if (shortcut && !shortcutView_->isRecording()) return;
    auto stored = storedRow();
    if (!stored) return;
    updateShortcut(*stored);
    // A cleared shortcut stops here: its old hotkeys are gone and nothing new is registered.
    if (!shortcut) return;
    auto manager = WorkspaceManager::shared();
    manager->registerSpaceShortcut(group_);
    manager->registerResizeShortcut(shortcut, group_->coordinates());
}

void GroupCollectionViewItem::updateShortcut(const StoredRow& stored) {
    // The old shortcut comes from the stored entry. It equals group_'s, since storedRow has just
    // compared them, so both unregister calls drop the same shortcut.
    auto oldShortcut = stored.groups[stored.index]->shortcut();
    unregisterSpaceHotkey(group_->shortcut());
    WorkspaceManager::shared()->unregisterResizeShortcut(oldShortcut);
    auto value = shortcutView_->shortcutValue();
    stored.groups[stored.index]->setShortcut(value);
    // The list is written before group_ changes, and afterwards the row and the store agree again
    // for the next storedRow check.
    UserDefaultsManager::replaceCurrentGroups(stored.groups);
    group_->setShortcut(value);
}

void GroupCollectionViewItem::showGroupSpace() {
    if (!group_) return;
    ShowSpacesManager::shared()->showSpace(group_->name(), group_->shortcut(), group_->coordinates());
}

void GroupCollectionViewItem::mouseEntered(const NSEvent& event) {
    NSCollectionViewItem::mouseEntered(event);
    CGPoint point = view()->convertPointFromView(event.locationInWindow(), nullptr);
    // The toggle and the row both report here. The point is in row coordinates, like the toggle's
    // frame, and tells whether the pointer is over the toggle.
    if (CGRectContainsPoint(strictSpaceButton_->frame(), point)) showTooltip();
    if (isSelected()) return;
    isHovered_ = true;
    applyLook("#F5F5F5", "#262626", false);
    windowRectangle_->setDarkHighlight();
}

void GroupCollectionViewItem::mouseExited(const NSEvent& event) {
    NSCollectionViewItem::mouseExited(event);
    CGPoint point = view()->convertPointFromView(event.locationInWindow(), nullptr);
    if (!CGRectContainsPoint(strictSpaceButton_->frame(), point)) tooltipView_->removeFromSuperview();
    if (isSelected()) return;
    isHovered_ = false;
    applyLook("#FFFFFF", "#262626", true);
    windowRectangle_->clearHighlight();
}

void GroupCollectionViewItem::showTooltip() {
    NSView* container = collectionView();
    // The tooltip's container is the view three levels above the collection view; with fewer
    // ancestors, no tooltip shows.
    for (int step = 0; step < 3 && container; ++step) container = container->superview();
    if (!container) return;
    CGSize text = tooltipViewText_->intrinsicContentSize();
    CGSize box{text.width + 20, text.height + 15};
    CGRect toggle = strictSpaceButton_->frame();
    // The box is 20 points wider and 15 points taller than the text, centred on the toggle and 5
    // points past its maxY. Text of 100 × 16 and a toggle with midX 300 and maxY 30 give a 120 ×
    // 31 box at (240, 35), before conversion to the container.
    CGPoint origin =
        view()->convertPointToView({toggle.midX() - box.width / 2, toggle.maxY() + 5}, container);
    CGRect bounds = container->bounds();
    // The clamp keeps the whole box inside the container. An x of −10 becomes 0, and in a 500-wide
    // container at the origin an x of 400 becomes 380.
    origin.x = std::min(bounds.maxX() - box.width, std::max(origin.x, 0.0));
    origin.y = std::min(bounds.maxY() - box.height, std::max(origin.y, 0.0));
    tooltipView_->setFrame({origin, box});
    container->addSubview(tooltipView_);
}
