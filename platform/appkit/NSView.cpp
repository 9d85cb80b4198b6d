/*
 * Implements the view tree: frames and point conversion between a view, its ancestors and the
 * window; adding and removing subviews together with their constraints and window; a small solver
 * that places each subview axis by axis; and dirty tracking for drawing. Layout runs from the
 * root: layoutSubtreeIfNeeded updates constraints and then lays out every level twice, and display
 * and displayIfNeeded lay out the whole tree before drawing. Drawing records each view into its
 * own graphics context and tells the window which rectangles changed, while collectDamage compares
 * each view's extent with what the window last showed (shownRect_). setWindowOfSubtree pushes
 * window membership down the subtree and gives up focus, tracking and shown area when a view
 * leaves.
 */
#include "platform/appkit/NSView.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/appkit/LayoutGuideSolver.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSLayoutGuide.h"
#include "platform/appkit/NSViewController.h"
#include "platform/appkit/NSWindow.h"

NSView::NSView(CGRect frame) : frame_(frame) {}

// Children that others still hold are detached here, so their superview_ no longer points at this
// view and they leave the window.
NSView::~NSView() {
    for (auto& child : subviews_) {
        child->superview_ = nullptr;
        child->setWindowOfSubtree(nullptr);
    }
    // A guide may outlive its view (whoever made it may keep it): it must not point back here.
    for (auto& guide : layoutGuides_) guide->superview_ = nullptr;
}

void NSView::setFrame(const CGRect& frame) {
    // An unchanged frame returns early and marks nothing for drawing.
    if (frame_ == frame) return;
    frame_ = frame;
    markWhole();
}
void NSView::setFrameOrigin(CGPoint origin) {
    setFrame({origin, frame_.size});
}
void NSView::setFrameSize(CGSize size) {
    setFrame({frame_.origin, size});
}

// --- Coordinates -------------------------------------------------------------------------------

namespace {
bool flippedOf(const NSView* v) {
    return v && v->isFlipped();
}
}  // namespace

// Frame origin (10, 20), height 100, flipped view in an unflipped parent: point (5, 30) becomes
// (15, 20 + 100 - 30) = (15, 90).
CGPoint NSView::toSuperview(CGPoint p) const {
    // The frame origin is the corner at the superview's minimum y; a view whose y runs the other
    // way counts its y from the opposite edge.
    bool sameDirection = isFlipped() == flippedOf(superview_);
    return {frame_.origin.x + p.x,
            sameDirection ? frame_.origin.y + p.y : frame_.origin.y + frame_.size.height - p.y};
}

CGPoint NSView::fromSuperview(CGPoint p) const {
    bool sameDirection = isFlipped() == flippedOf(superview_);
    // This undoes toSuperview; across directions the y mapping is its own inverse, so 90 goes back
    // to 20 + 100 - 90 = 30.
    return {p.x - frame_.origin.x,
            sameDirection ? p.y - frame_.origin.y : frame_.origin.y + frame_.size.height - p.y};
}

// The walk goes up to the topmost view, so "window" coordinates are those of the root, whether or
// not the tree is in a window.
CGPoint NSView::toWindow(CGPoint p) const {
    const NSView* v = this;
    while (v) {
        p = v->toSuperview(p);
        v = v->superview_;
    }
    return p;
}

CGPoint NSView::fromWindow(CGPoint p) const {
    // The recursion reaches the root first and then applies each level's conversion on the way
    // back down.
    if (superview_) p = superview_->fromWindow(p);
    return fromSuperview(p);
}

CGPoint NSView::convertPointFromView(CGPoint point, const NSView* view) const {
    // A null view means the point is already in window coordinates.
    return fromWindow(view ? view->toWindow(point) : point);
}

CGPoint NSView::convertPointToView(CGPoint point, const NSView* view) const {
    CGPoint inWindow = toWindow(point);
    return view ? view->fromWindow(inWindow) : inWindow;
}

namespace {
CGRect rectFromCorners(CGPoint a, CGPoint b) {
    // A conversion across flipped views can swap the corners, so the rectangle is rebuilt from the
    // minima: (0, 10) and (20, 4) give {0, 4, 20, 6}.
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y)};
}
}  // namespace

CGRect NSView::convertRectFromView(const CGRect& rect, const NSView* view) const {
    return rectFromCorners(convertPointFromView({rect.minX(), rect.minY()}, view),
                           convertPointFromView({rect.maxX(), rect.maxY()}, view));
}

CGRect NSView::convertRectToView(const CGRect& rect, const NSView* view) const {
    return rectFromCorners(convertPointToView({rect.minX(), rect.minY()}, view),
                           convertPointToView({rect.maxX(), rect.maxY()}, view));
}

CGRect NSView::visibleRect() const {
    CGRect visible = bounds();
    if (superview_) {
        // Each ancestor's visible rectangle clips this one, recursively up to the root.
        CGRect clip = convertRectFromView(superview_->visibleRect(), superview_);
        visible = CGRectIntersection(visible, clip);
    }
    return visible;
}

// --- Hierarchy ---------------------------------------------------------------------------------

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
    addSubview(view, NSWindowOrderingMode::Above, nullptr);
}

void NSView::addSubview(const std::shared_ptr<NSView>& added, NSWindowOrderingMode place,
                        const NSView* relativeTo) {
    // A copy: `added` may be the very entry of subviews_ that is moved below.
    const std::shared_ptr<NSView> view = added;
    // Adding null, adding the view to itself or placing it relative to itself does nothing.
    if (!view || view.get() == this || view.get() == relativeTo) return;
    const bool below = place == NSWindowOrderingMode::Below;
    auto position = [&] {
        auto sibling = std::find_if(subviews_.begin(), subviews_.end(),
                                    [&](const auto& s) { return s.get() == relativeTo; });
        // A sibling that is not found, including a null relativeTo, sends the view to the very
        // back for Below or the very front for Above.
        if (sibling == subviews_.end()) return below ? subviews_.begin() : subviews_.end();
        return below ? sibling : sibling + 1;
    };
    if (view->superview_ == this) {
        // Already here: only its place changes, as the platform does.
        subviews_.erase(std::find(subviews_.begin(), subviews_.end(), view));
        subviews_.insert(position(), view);
        return;
    }
    // Leaving the old parent first also drops the constraints that crossed that boundary.
    if (view->superview_) view->removeFromSuperview();
    subviews_.insert(position(), view);
    view->superview_ = this;
    view->setWindowOfSubtree(window_);
    view->markWhole();
    // The views around it draw again too (some do more than draw when they draw); only those whose
    // drawing changed are shown again.
    if (window_) window_->setViewsNeedDrawing();
    // Layout and the appearance calls run only while the window is visible; notifyAppearance then
    // skips hidden views.
    if (window_ && window_->isVisible()) {
        if (window_->contentView()) window_->contentView()->layoutSubtreeIfNeeded();
        view->notifyAppearance();
    }
}

namespace {
void collectSubtree(NSView* v, std::set<const NSView*>& out) {
    out.insert(v);
    for (const auto& s : v->subviews()) collectSubtree(s.get(), out);
}
void collectSubtreeViews(NSView* v, std::vector<NSView*>& out) {
    out.push_back(v);
    for (const auto& s : v->subviews()) collectSubtreeViews(s.get(), out);
}
}  // namespace

void NSView::removeFromSuperview() {
    NSView* parent = superview_;
    if (!parent) return;
    std::set<const NSView*> inside;
    collectSubtree(this, inside);
    // For a constraint held outside the subtree, any item inside counts as crossing; for one held
    // inside, any item outside does. A null item never counts.
    auto crossesBoundary = [&](const ConstraintPtr& c, bool heldInside) {
        for (const NSView* item : {c->firstItem(), c->secondItem()}) {
            if (!item) continue;
            if (heldInside != (inside.count(item) > 0)) return true;
        }
        return false;
    };
    // Ancestors drop every constraint that names a view of the subtree; the subtree's own views
    // then drop those naming any view outside it.
    for (NSView* v = parent; v; v = v->superview_)
        std::erase_if(v->constraints_, [&](const ConstraintPtr& c) { return crossesBoundary(c, false); });
    std::vector<NSView*> views;
    collectSubtreeViews(this, views);
    for (NSView* v : views)
        std::erase_if(v->constraints_, [&](const ConstraintPtr& c) { return crossesBoundary(c, true); });

    // Keep ourselves alive until detached: the parent may hold the last reference.
    auto self = sharedAs<NSView>();
    auto& siblings = parent->subviews_;
    std::erase_if(siblings, [this](const std::shared_ptr<NSView>& s) { return s.get() == this; });
    superview_ = nullptr;
    // The window shows again what the subtree covered (see setWindowOfSubtree), and its views
    // draw again, as after an addition.
    if (window_) window_->setViewsNeedDrawing();
    setWindowOfSubtree(nullptr);
}

bool NSView::isDescendantOf(const NSView* view) const {
    for (const NSView* v = this; v; v = v->superview_)
        if (v == view) return true;
    return false;
}

void NSView::setWindowOfSubtree(NSWindow* window) {
    // A focused view gives the focus up while it still knows the window it leaves.
    if (window_ && window_ != window) window_->viewWillLeave(*this);
    if (window_ != window) viewWillMoveToWindow(window);
    if (window_ != window && window_) {
        for (auto& area : trackingAreas_) area->setPointerInside(false);
        if (shownRect_) window_->invalidateRect(*shownRect_);
    }
    if (window_ != window) shownRect_.reset();
    window_ = window;
    for (auto& s : subviews_) s->setWindowOfSubtree(window);
}

NSResponder* NSView::nextResponder() const {
    // The chain runs view controller, then superview, then window; a root view outside any window
    // yields null.
    if (viewController_) return viewController_;
    if (superview_) return superview_;
    return window_;
}

void NSView::notifyAppearance() {
    // A hidden view ends the recursion, so its subtree gets no appearance calls. Children are
    // copied because the calls may change the list; will-appear comes before the children and
    // did-appear after them.
    if (hidden_) return;
    if (viewController_) viewController_->performViewWillAppear();
    auto children = subviews_;
    for (const auto& child : children) child->notifyAppearance();
    if (viewController_) viewController_->viewDidAppear();
}

void NSView::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    if (hidden) {
        // Nothing of the subtree is drawn; the window shows again where it was.
        if (window_) window_->setViewsNeedDisplay(true);
        viewDidHide();
    } else {
        // Unhiding marks only this view; collectDamage sees the subtree's extent come back and
        // reports it.
        viewDidUnhide();
        markWhole();
    }
}

bool NSView::isHiddenOrHasHiddenAncestor() const {
    for (const NSView* v = this; v; v = v->superview_)
        if (v->hidden_) return true;
    return false;
}

void NSView::setWantsLayer(bool wants) {
    // The layer lives and dies with the view.
    if (wants && !layer_) layer_ = std::make_unique<CALayer>([this] { markWhole(); });
    if (!wants) layer_.reset();
}

// --- Constraints -------------------------------------------------------------------------------

void NSView::addLayoutGuide(const std::shared_ptr<NSLayoutGuide>& guide) {
    if (!guide || guide->superview_ == this) return;
    // A guide taken from another view is removed there first, which drops the constraints naming
    // it.
    if (NSView* owner = guide->superview_) owner->removeLayoutGuide(guide);
    layoutGuides_.push_back(guide);
    guide->superview_ = this;
}

void NSView::removeLayoutGuide(const std::shared_ptr<NSLayoutGuide>& guide) {
    if (!guide || guide->superview_ != this) return;
    // Constraints naming the guide are dropped from this view and every ancestor, since any of
    // them may hold one.
    for (NSView* v = this; v; v = v->superview_)
        std::erase_if(v->constraints_, [&](const ConstraintPtr& c) { return c->involves(guide.get()); });
    std::erase(layoutGuides_, guide);
    guide->superview_ = nullptr;
}

std::shared_ptr<NSAppearance> NSView::effectiveAppearance() const {
    for (const NSView* v = this; v; v = v->superview_)
        if (v->appearance_) return v->appearance_;
    return NSAppearance::currentAppearance();
}

NSUserInterfaceLayoutDirection NSView::userInterfaceLayoutDirection() const {
    if (layoutDirection_) return *layoutDirection_;
    return NSApplication::sharedApplication()->userInterfaceLayoutDirection();
}

void NSView::addConstraint(const ConstraintPtr& constraint) {
    if (!constraint) return;
    // A null constraint or one that reports itself active is not stored.
    if (constraint->isActive()) return;
    constraints_.push_back(constraint);
}

void NSView::addConstraints(const std::vector<ConstraintPtr>& constraints) {
    for (const auto& c : constraints) addConstraint(c);
}

void NSView::removeConstraint(const ConstraintPtr& constraint) {
    std::erase(constraints_, constraint);
}

void NSView::removeConstraints(const std::vector<ConstraintPtr>& constraints) {
    for (const auto& c : constraints) removeConstraint(c);
}

std::vector<ConstraintPtr> NSView::constraintsAffecting() const {
    std::vector<ConstraintPtr> out;
    // Constraints naming this view are looked for in the view itself, each ancestor and each
    // direct subview.
    auto scan = [&](const NSView* holder) {
        for (const auto& c : holder->constraints_)
            if (c->involves(this)) out.push_back(c);
    };
    std::vector<const NSView*> holders;
    for (const NSView* v = this; v; v = v->superview_) holders.push_back(v);
    for (const auto& s : subviews_) holders.push_back(s.get());
    for (const NSView* h : holders) scan(h);
    return out;
}

namespace {

enum class Axis { X, Y };

// Each slot holds at most one value; a later constraint on the same slot replaces the earlier one.
struct AxisSlots {
    std::optional<CGFloat> minEdge, maxEdge, center, size, minSize, maxSize;
    bool any() const { return minEdge || maxEdge || center || size || minSize || maxSize; }
};

// Every attribute that is not vertical counts as horizontal, NotAnAttribute included.
Axis axisOf(NSLayoutAttribute a) {
    switch (a) {
        case NSLayoutAttribute::Top:
        case NSLayoutAttribute::Bottom:
        case NSLayoutAttribute::Height:
        case NSLayoutAttribute::CenterY:
            return Axis::Y;
        default:
            return Axis::X;
    }
}

bool isDimension(NSLayoutAttribute a) {
    return a == NSLayoutAttribute::Width || a == NSLayoutAttribute::Height;
}

// Constraints speak of edges with y growing downwards whatever the view's own direction: a
// positive constant moves a top or bottom edge down. `r` is in the parent's coordinates, of height
// `parentHeight`; vertical values come out measured from the parent's top edge.
CGFloat attributeOf(const CGRect& r, NSLayoutAttribute attribute, bool flipped, CGFloat parentHeight) {
    // Unflipped parent 100 high, view spanning y 20 to 50: Top is 100 - 50 = 50 and Bottom is 100
    // - 20 = 80.
    auto down = [&](CGFloat y) { return flipped ? y : parentHeight - y; };
    switch (attribute) {
        case NSLayoutAttribute::Left:
        case NSLayoutAttribute::Leading:
            return r.minX();
        case NSLayoutAttribute::Right:
        case NSLayoutAttribute::Trailing:
            return r.maxX();
        case NSLayoutAttribute::Top:
            return down(flipped ? r.minY() : r.maxY());
        case NSLayoutAttribute::Bottom:
            return down(flipped ? r.maxY() : r.minY());
        case NSLayoutAttribute::Width:
            return r.width();
        case NSLayoutAttribute::Height:
            return r.height();
        case NSLayoutAttribute::CenterX:
            return r.midX();
        case NSLayoutAttribute::CenterY:
            return down(r.midY());
        case NSLayoutAttribute::NotAnAttribute:
            break;
    }
    return 0;
}

// The rectangle of `item` in the coordinates of `parent`; none when they share no tree.
std::optional<CGRect> rectIn(const NSView* parent, const NSView* item) {
    // A direct child gives its frame with no conversion; otherwise both roots are found, and
    // different roots mean different trees.
    if (item == parent) return parent->bounds();
    if (item->superview() == parent) return item->frame();
    const NSView* rootA = parent;
    while (rootA->superview()) rootA = rootA->superview();
    const NSView* rootB = item;
    while (rootB->superview()) rootB = rootB->superview();
    if (rootA != rootB) return std::nullopt;
    return parent->convertRectFromView(item->bounds(), item);
}

void record(AxisSlots& slots, NSLayoutAttribute attribute, NSLayoutRelation relation, CGFloat value) {
    std::optional<CGFloat>* slot = nullptr;
    // Top fills minEdge because vertical values here are measured downwards from the parent's top.
    switch (attribute) {
        case NSLayoutAttribute::Left:
        case NSLayoutAttribute::Leading:
        case NSLayoutAttribute::Top:
            slot = &slots.minEdge;
            break;
        case NSLayoutAttribute::Right:
        case NSLayoutAttribute::Trailing:
        case NSLayoutAttribute::Bottom:
            slot = &slots.maxEdge;
            break;
        case NSLayoutAttribute::CenterX:
        case NSLayoutAttribute::CenterY:
            slot = &slots.center;
            break;
        case NSLayoutAttribute::Width:
        case NSLayoutAttribute::Height:
            // Width and height split by relation into a lower bound, an upper bound or an exact
            // size.
            if (relation == NSLayoutRelation::GreaterThanOrEqual)
                slot = &slots.minSize;
            else if (relation == NSLayoutRelation::LessThanOrEqual)
                slot = &slots.maxSize;
            else
                slot = &slots.size;
            break;
        case NSLayoutAttribute::NotAnAttribute:
            return;
    }
    // Inequalities on edges only bound the view; an equal edge places it.
    if (!isDimension(attribute) && relation != NSLayoutRelation::Equal) return;
    *slot = value;
}

void solveAxis(const AxisSlots& s, CGFloat intrinsic, CGFloat& origin, CGFloat& size) {
    // An axis with no constraint and no intrinsic size keeps its frame. Edges 10 and 110 give size
    // 100 at origin 10; minEdge 20 with centre 50 gives size 60 at 20; only maxEdge 80 with
    // intrinsic 30 gives origin 50. The bounds are applied last, so maxSize wins over minSize.
    if (!s.any() && intrinsic == NSViewNoIntrinsicMetric) return;
    CGFloat newSize = size;
    if (s.size)
        newSize = *s.size;
    else if (s.minEdge && s.maxEdge)
        newSize = *s.maxEdge - *s.minEdge;
    else if (s.minEdge && s.center)
        newSize = 2 * (*s.center - *s.minEdge);
    else if (s.maxEdge && s.center)
        newSize = 2 * (*s.maxEdge - *s.center);
    else if (intrinsic != NSViewNoIntrinsicMetric)
        newSize = intrinsic;
    if (s.minSize) newSize = std::max(newSize, *s.minSize);
    if (s.maxSize) newSize = std::min(newSize, *s.maxSize);
    size = newSize;
    if (s.minEdge)
        origin = *s.minEdge;
    else if (s.maxEdge)
        origin = *s.maxEdge - size;
    else if (s.center)
        origin = *s.center - size / 2;
}

}  // namespace

void NSView::resolveFrameOfSubview(NSView* child) {
    // The vertical axis is solved in downward "top" values and turned back: unflipped height 200,
    // child at y 20 and 30 high gives top 150, and afterwards origin.y = 200 - top - height.
    bool flipped = isFlipped();
    CGFloat height = frame_.size.height;
    AxisSlots x, y;
    for (const auto& c : child->constraintsAffecting()) {
        NSView* first = c->firstItem();
        NSView* second = c->secondItem();
        NSLayoutAttribute attribute;
        CGFloat value;
        NSLayoutRelation relation = c->relation();
        // The child named first takes the second item's attribute times the multiplier plus the
        // constant; with no second item only a width or height constant counts.
        if (first == child && second != child) {
            attribute = c->firstAttribute();
            if (second) {
                auto r = rectIn(this, second);
                if (!r) continue;
                value =
                    attributeOf(*r, c->secondAttribute(), flipped, height) * c->multiplier() + c->constant();
            } else {
                if (!isDimension(attribute)) continue;
                value = c->constant();
            }
        } else if (second == child && first && child->isDescendantOf(first)) {
            // Solved for the second item only against an enclosing view: a sibling named first is
            // the one this constraint places.
            auto r = rectIn(this, first);
            if (!r || c->multiplier() == 0) continue;
            attribute = c->secondAttribute();
            // first.a = 2·child.b + 10 with first.a at 50 gives b = (50 - 10) / 2 = 20. A zero
            // multiplier was skipped above.
            value = (attributeOf(*r, c->firstAttribute(), flipped, height) - c->constant()) / c->multiplier();
            // a ≤ m·b + k turns around when solved for b.
            if (relation != NSLayoutRelation::Equal)
                relation = relation == NSLayoutRelation::LessThanOrEqual
                               ? NSLayoutRelation::GreaterThanOrEqual
                               : NSLayoutRelation::LessThanOrEqual;
        } else {
            continue;
        }
        record(axisOf(attribute) == Axis::X ? x : y, attribute, relation, value);
    }
    // The intrinsic size counts only on an axis where no constraint gives the size.
    CGSize intrinsic = child->intrinsicContentSize();
    CGRect f = child->frame();
    solveAxis(x, intrinsic.width, f.origin.x, f.size.width);
    CGFloat top = flipped ? f.origin.y : height - f.maxY();
    solveAxis(y, intrinsic.height, top, f.size.height);
    f.origin.y = flipped ? top : height - top - f.size.height;
    child->setFrame(f);
}

void NSView::layout() {
    // Siblings may refer to each other; a few passes let such chains settle.
    for (int pass = 0; pass < 3; ++pass) {
        for (const auto& child : subviews_) {
            // Views translating their autoresizing masks and those placesSubviewItself claims keep
            // the frames they have.
            if (child->translatesAutoresizing_ || placesSubviewItself(child.get())) continue;
            resolveFrameOfSubview(child.get());
        }
    }
}

void NSView::layoutSubtreeIfNeeded() {
    // A constraint may reach into another branch laid out later; a second pass lets it see that
    // branch's frames.
    updateConstraintsOfSubtree();
    for (int pass = 0; pass < 2; ++pass) layoutSubtree();
}

void NSView::updateConstraintsOfSubtree() {
    // Constraints are brought up to date before any frame is computed from them.
    if (needsUpdateConstraints_) updateConstraints();
    auto children = subviews_;
    for (const auto& child : children) child->updateConstraintsOfSubtree();
}

void NSView::layoutSubtree() {
    // Each view places its subviews and guides before the children lay out their own, so they
    // start from the frames just set; the copy lets the calls change the list.
    layout();
    solveLayoutGuideFrames(*this);
    auto children = subviews_;
    for (const auto& child : children) child->layoutSubtree();
}

namespace {

// The size the constraints and content give `view` along `axis`; none when nothing does.
std::optional<CGFloat> determinedSize(const NSView& view, Axis axis) {
    // The order is: an exact width or height constant the view holds, then its intrinsic size,
    // then pinned subviews. Leading = view.Leading + 8 and Trailing = view.Trailing - 8 on a
    // subview 50 wide give 8 + 50 + 8 = 66; the widest such subview wins.
    NSLayoutAttribute dimension = axis == Axis::X ? NSLayoutAttribute::Width : NSLayoutAttribute::Height;
    for (const auto& c : view.constraints())
        if (c->firstItem() == &view && !c->secondItem() && c->relation() == NSLayoutRelation::Equal &&
            c->firstAttribute() == dimension)
            return c->constant();
    CGSize intrinsic = view.intrinsicContentSize();
    CGFloat own = axis == Axis::X ? intrinsic.width : intrinsic.height;
    if (own != NSViewNoIntrinsicMetric) return own;

    // Content pinned to both edges decides the axis, but only when every such piece has a size of
    // its own there: one that could take any size leaves the axis open.
    std::optional<CGFloat> best;
    for (const auto& s : view.subviews()) {
        if (s->translatesAutoresizingMaskIntoConstraints()) continue;
        std::optional<CGFloat> gapBefore, gapAfter;
        for (const auto& c : view.constraints()) {
            NSLayoutAttribute a = c->firstAttribute();
            if (c->relation() != NSLayoutRelation::Equal || axisOf(a) != axis || c->secondAttribute() != a)
                continue;
            // In the form s.a = view.a + k.
            CGFloat k;
            if (c->firstItem() == s.get() && c->secondItem() == &view)
                k = c->constant();
            else if (c->firstItem() == &view && c->secondItem() == s.get())
                k = -c->constant();
            else
                continue;
            switch (a) {
                case NSLayoutAttribute::Left:
                case NSLayoutAttribute::Leading:
                case NSLayoutAttribute::Top:
                    gapBefore = k;
                    break;
                case NSLayoutAttribute::Right:
                case NSLayoutAttribute::Trailing:
                case NSLayoutAttribute::Bottom:
                    gapAfter = -k;
                    break;
                default:
                    break;
            }
        }
        if (!gapBefore || !gapAfter) continue;
        auto inner = determinedSize(*s, axis);
        // One pinned subview without a size leaves the whole axis undetermined.
        if (!inner) return std::nullopt;
        best = std::max(best.value_or(0), *gapBefore + *inner + *gapAfter);
    }
    return best;
}

}  // namespace

CGSize NSView::fittingSize() const {
    // An axis that nothing determines keeps the current size.
    return {determinedSize(*this, Axis::X).value_or(frame_.size.width),
            determinedSize(*this, Axis::Y).value_or(frame_.size.height)};
}

// --- Drawing -----------------------------------------------------------------------------------

void NSView::drawRect(const CGRect&) {}

void NSView::display() {
    NSView* root = this;
    while (root->superview_) root = root->superview_;
    // The whole tree is laid out from the root; display then draws every visible view of this
    // subtree, and displayIfNeeded only the marked ones, after returning early when none is
    // marked.
    root->layoutSubtreeIfNeeded();
    displaySubtree(true);
}

void NSView::displayIfNeeded() {
    if (!subtreeNeedsDisplay()) return;
    NSView* root = this;
    while (root->superview_) root = root->superview_;
    root->layoutSubtreeIfNeeded();
    displaySubtree(false);
}

bool NSView::subtreeNeedsDisplay() const {
    // A hidden subtree waits until it shows again: showing marks it.
    if (hidden_) return false;
    if (needsDisplay_) return true;
    return std::any_of(subviews_.begin(), subviews_.end(),
                       [](const auto& s) { return s->subtreeNeedsDisplay(); });
}

void NSView::setNeedsDisplay(bool needs) {
    if (needs) {
        markWhole();
        return;
    }
    // Clearing drops the whole-view mark and the partial rectangles alike.
    needsDisplay_ = false;
    wholeDirty_ = false;
    dirtyRects_.clear();
}

void NSView::markWhole() {
    needsDisplay_ = true;
    wholeDirty_ = true;
}

CGRect NSView::centerScanRect(const CGRect& rect) const {
    // The rectangle grows outward to whole points: {0.5, 0.5, 2, 2} becomes {0, 0, 3, 3}.
    CGFloat minX = std::floor(rect.minX()), minY = std::floor(rect.minY());
    return {minX, minY, std::ceil(rect.maxX()) - minX, std::ceil(rect.maxY()) - minY};
}

NSToolTipTag NSView::addToolTipRect(const CGRect& rect, const std::shared_ptr<NSObject>& owner,
                                    void* userData) {
    // Tags are unique in the process, so a stale tag never removes another view's rectangle.
    static NSToolTipTag nextTag = 1;
    NSToolTipTag tag = nextTag++;
    toolTipRects_.push_back({tag, rect, owner, userData});
    return tag;
}

void NSView::removeToolTip(NSToolTipTag tag) {
    std::erase_if(toolTipRects_, [tag](const NSToolTipRect& r) { return r.tag == tag; });
}

std::optional<std::string> NSView::toolTipAtPoint(CGPoint point) {
    // Rectangles are searched newest first. A matching rectangle whose owner is gone or does not
    // answer yields nothing, and toolTip_ is then not consulted; an empty toolTip_ means no tip.
    for (auto it = toolTipRects_.rbegin(); it != toolTipRects_.rend(); ++it) {
        if (!CGRectContainsPoint(it->rect, point)) continue;
        auto owner = it->owner.lock();
        auto* answering = dynamic_cast<NSViewToolTipOwner*>(owner.get());
        if (!answering) return std::nullopt;
        return answering->viewStringForToolTip(*this, it->tag, point, it->userData);
    }
    if (toolTip_.empty()) return std::nullopt;
    return toolTip_;
}

void NSView::setNeedsDisplayInRect(const CGRect& rect) {
    // An empty rectangle neither marks the view nor joins the list.
    if (NSIsEmptyRect(rect)) return;
    dirtyRects_.push_back(rect);
    needsDisplay_ = true;
}

void NSView::displaySubtree(bool all) {
    // A hidden view stops the descent; with all set every visible view draws, otherwise only the
    // marked ones.
    if (hidden_) return;
    if (all || needsDisplay_) draw();
    auto children = subviews_;
    for (const auto& child : children) child->displaySubtree(all);
}

void NSView::draw() {
    // The previous recording is kept so the new one can be compared with it. Partial marks are
    // grown by one point in window coordinates and clipped to the extent; more than
    // kMostDirtyRects marks count as the whole view. Without a shown rectangle nothing is
    // invalidated here, and collectDamage reports the view when it appears.
    auto before = std::move(drawing_);
    drawing_ = std::make_unique<NSGraphicsContext>();
    NSGraphicsContext* previous = NSGraphicsContext::setCurrentContext(drawing_.get());
    drawRect(bounds());
    NSGraphicsContext::setCurrentContext(previous);
    // What the view marked of itself while drawing is in what it just drew. A view drawn without
    // a mark shows again only when it drew something else.
    bool whole = needsDisplay_ && (wholeDirty_ || dirtyRects_.size() > kMostDirtyRects);
    if (!needsDisplay_ && before && before->operations() != drawing_->operations()) whole = true;
    if (window_ && shownRect_) {
        const CGRect extent = extentInWindow();
        if (whole)
            window_->invalidateRect(extent);
        else if (needsDisplay_)
            for (const CGRect& part : dirtyRects_)
                window_->invalidateRect(
                    CGRectIntersection(CGRectInset(convertRectToView(part, nullptr), -1, -1), extent));
    }
    needsDisplay_ = false;
    wholeDirty_ = false;
    dirtyRects_.clear();
}

CGRect NSView::extentInWindow() const {
    // The shadow counts only over a layer with a background colour: blur 4 and offset (2, -3) give
    // a margin of 1 + 4 + 3 = 8.
    CGFloat margin = 1;
    if (shadow_ && layer_ && layer_->backgroundColor())
        margin += shadow_->shadowBlurRadius +
                  std::max(std::abs(shadow_->shadowOffset.width), std::abs(shadow_->shadowOffset.height));
    return CGRectInset(convertRectToView(bounds(), nullptr), -margin, -margin);
}

void NSView::collectDamage(std::vector<CGRect>& damage) {
    collectDamage(damage, true);
}

void NSView::collectDamage(std::vector<CGRect>& damage, bool ancestorsShown) {
    // A hidden view or one under a hidden ancestor has no shown extent. When the extent changes,
    // both the old and the new rectangle are damage; an unchanged extent adds none.
    const bool shown = ancestorsShown && !hidden_;
    const std::optional<CGRect> now = shown ? std::optional(extentInWindow()) : std::nullopt;
    if (now != shownRect_) {
        if (shownRect_) damage.push_back(*shownRect_);
        if (now) damage.push_back(*now);
    }
    shownRect_ = now;
    for (const auto& child : subviews_) child->collectDamage(damage, shown);
}

// --- Tracking, cursors, hit testing ------------------------------------------------------------

void NSView::addTrackingArea(const std::shared_ptr<NSTrackingArea>& area) {
    // A null area or one already present is not added again.
    if (area && std::find(trackingAreas_.begin(), trackingAreas_.end(), area) == trackingAreas_.end())
        trackingAreas_.push_back(area);
}

void NSView::removeTrackingArea(const std::shared_ptr<NSTrackingArea>& area) {
    std::erase(trackingAreas_, area);
}

void NSView::addCursorRect(const CGRect& rect, const NSCursor& cursor) {
    cursorRects_.emplace_back(rect, cursor);
}

NSView* NSView::hitTest(CGPoint point) {
    // The point is in the superview's coordinates. A hidden view hides its whole subtree from
    // hits, and children are tried from the last one, the frontmost, backwards.
    if (hidden_) return nullptr;
    if (!CGRectContainsPoint(frame_, point)) return nullptr;
    CGPoint local = fromSuperview(point);
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (NSView* hit = (*it)->hitTest(local)) return hit;
    return this;
}
