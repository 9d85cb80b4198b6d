/*
 * Keeps one section of items from a data source, stacked in a single column at a fixed item size
 * with fixed line spacing. On reload, items go back into pools keyed by identifier, and
 * makeItemWithIdentifier hands them out again. The selection is a set of index paths mirrored in
 * each item's selected flag. The select and deselect methods change it silently, while clicks and
 * the "deselectAll:" action go through userSelect, which also tells the delegate. items_ and
 * selection_ are rebuilt only by reloadData, so lookups and selections see the items from the last
 * reload. Scrolling takes effect only when the view's direct superview is a clip view.
 */
#include "platform/appkit/NSCollectionView.h"

#include <algorithm>

#include "platform/appkit/NSScrollView.h"

NSCollectionView::NSCollectionView(CGRect frame) : NSView(frame) {
    // selection_ is passed by reference, and userSelect copies it before changing it. The delegate
    // is told even when nothing was selected.
    registerAction("deselectAll:", [this](NSObject*) { userSelect({}, selection_); });
}

void NSCollectionView::registerClass(ItemFactory factory, const std::string& identifier) {
    factories_[identifier] = std::move(factory);
}

std::shared_ptr<NSCollectionViewItem> NSCollectionView::makeItemWithIdentifier(const std::string& identifier,
                                                                               const NSIndexPath&) {
    std::shared_ptr<NSCollectionViewItem> item;
    auto& pool = reusable_[identifier];
    if (!pool.empty()) {
        item = pool.front();
        pool.erase(pool.begin());
    } else if (auto factory = factories_.find(identifier); factory != factories_.end()) {
        item = factory->second();
    }
    // Returns null when the pool is empty and no factory is registered for the identifier.
    if (!item) return nullptr;
    item->collectionView_ = this;
    identifiers_[item.get()] = identifier;
    // Calling view() here makes sure the item's view exists before the data source configures the
    // item.
    item->view();
    return item;
}

void NSCollectionView::reloadData() {
    for (auto& item : items_) {
        item->view()->removeFromSuperview();
        item->setSelected(false);
        // Each item returns to the pool of the identifier it was made under, so a later
        // makeItemWithIdentifier can reuse it.
        reusable_[identifiers_[item.get()]].push_back(item);
    }
    items_.clear();
    selection_.clear();
    auto source = dataSource_.lock();
    if (!source) return;
    // A negative count is treated as zero. Items the data source returns as null are skipped, so
    // later items move up a row.
    int count = std::max(0, source->numberOfItemsInSection(*this, 0));
    for (int i = 0; i < count; ++i) {
        auto item = source->itemForRepresentedObjectAtIndexPath(*this, {0, i});
        if (!item) continue;
        items_.push_back(item);
        addSubview(item->view());
    }
    setFrameSize({frame().size.width, contentHeight()});
    layout();
}

CGFloat NSCollectionView::contentHeight() const {
    if (items_.empty()) return 0;
    CGFloat n = CGFloat(items_.size());
    // n rows with n - 1 gaps between them. For example, three items 50 high with spacing 10 give
    // 150 + 20 = 170.
    return n * layout_.itemSize.height + (n - 1) * layout_.minimumLineSpacing;
}

void NSCollectionView::layout() {
    for (size_t i = 0; i < items_.size(); ++i) {
        // Each row is one item height plus one line spacing further down. With 50 and 10, item 2
        // starts at y = 120.
        CGFloat y = CGFloat(i) * (layout_.itemSize.height + layout_.minimumLineSpacing);
        items_[i]->view()->setFrame({0, y, layout_.itemSize.width, layout_.itemSize.height});
    }
    NSView::layout();
}

int NSCollectionView::numberOfItemsInSection(int section) const {
    return section == 0 ? static_cast<int>(items_.size()) : 0;
}

std::shared_ptr<NSCollectionViewItem> NSCollectionView::itemAtIndexPath(const NSIndexPath& path) const {
    if (path.section != 0 || path.item < 0 || path.item >= static_cast<int>(items_.size())) return nullptr;
    return items_[path.item];
}

void NSCollectionView::selectItemsAtIndexPaths(const NSIndexPathSet& paths,
                                               NSCollectionViewScrollPosition position) {
    scrollPosition_ = position;
    for (const auto& path : paths) {
        if (!itemAtIndexPath(path)) continue;
        // In single selection, each valid path clears what came before, so only the last valid
        // path in the set stays selected.
        if (!multiple_) deselectItemsAtIndexPaths(selection_);
        selection_.insert(path);
        itemAtIndexPath(path)->setSelected(true);
    }
    // Scrolls to the lowest path in the set, even if that path was skipped as invalid.
    if (!paths.empty()) scrollToItem(paths.begin()->item, position);
}

void NSCollectionView::scrollToItem(int item, NSCollectionViewScrollPosition position) {
    auto* clip = dynamic_cast<NSClipView*>(superview());
    if (!clip || item < 0 || item >= static_cast<int>(items_.size())) return;
    // From the layout rather than the item's frame: a selection made right after a reload may come
    // before the next layout pass.
    const CGFloat top = CGFloat(item) * (layout_.itemSize.height + layout_.minimumLineSpacing);
    const CGPoint shown = clip->documentVisibleRect().origin;
    if (position & NSCollectionViewScrollPositionTop)
        clip->scrollToPoint({shown.x, top});
    else if (position & NSCollectionViewScrollPositionBottom)
        clip->scrollToPoint({shown.x, top + layout_.itemSize.height - clip->bounds().height()});
}

void NSCollectionView::deselectItemsAtIndexPaths(const NSIndexPathSet& given) {
    // The caller may pass the selection itself.
    NSIndexPathSet paths = given;
    for (const auto& path : paths) {
        if (!selection_.erase(path)) continue;
        if (auto item = itemAtIndexPath(path)) item->setSelected(false);
    }
}

void NSCollectionView::userSelect(const NSIndexPathSet& select, const NSIndexPathSet& deselect) {
    // The copy keeps the set stable while selection_ changes, and it is what the delegate
    // receives. It can include paths that were not selected.
    NSIndexPathSet dropped = deselect;
    deselectItemsAtIndexPaths(dropped);
    for (const auto& path : select) {
        selection_.insert(path);
        if (auto item = itemAtIndexPath(path)) item->setSelected(true);
    }
    auto delegate = delegate_.lock();
    if (!delegate) return;
    if (!dropped.empty()) delegate->didDeselectItemsAtIndexPaths(*this, dropped);
    if (!select.empty()) delegate->didSelectItemsAtIndexPaths(*this, select);
}

void NSCollectionView::mouseDown(const NSEvent& event) {
    CGPoint point = convertPointFromView(event.locationInWindow(), nullptr);
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!CGRectContainsPoint(items_[i]->view()->frame(), point)) continue;
        NSIndexPath path{0, static_cast<int>(i)};
        // A click on an item that is already selected, or on any item when selection is off,
        // changes nothing.
        if (!selectable_ || selection_.count(path)) return;
        // In single selection, the click drops the whole previous selection. In multiple selection
        // it only adds the clicked item.
        userSelect({path}, multiple_ ? NSIndexPathSet{} : selection_);
        return;
    }
    // A click that hits no item clears the selection, even when the view is not selectable.
    userSelect({}, selection_);
}
