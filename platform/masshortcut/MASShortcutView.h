#pragma once
// The shortcut recorder control. A click starts recording; while recording, a key pressed with a
// valid combination of modifiers becomes the value, unless the system or the owner's validator
// holds it already or no shortcut can name the key (the user is told why in an alert, which takes
// the keyboard and so ends the recording; while it records, the system's shortcuts take no keys);
// Escape ends the recording unchanged and Delete clears the value. Every set of the value, by
// recording or by code, runs the change block.
//
// The view records only while it is enabled, the first responder of its window and that window is
// the key window: whatever ends one of them (another view or window takes the keyboard, the window
// closes, hides or loses the focus to another program, the view leaves it) ends the recording, and
// with it the hold on the system's shortcuts. So at most one view records at a time.
#include <functional>
#include <memory>

#include "platform/appkit/NSView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/masshortcut/MASShortcut.h"
#include "platform/masshortcut/MASShortcutValidator.h"

class MASShortcutView : public NSView {
  public:
    using ValueChange = std::function<void(MASShortcutView& sender)>;

    explicit MASShortcutView(CGRect frame = {});
    ~MASShortcutView() override;

    const std::shared_ptr<MASShortcut>& shortcutValue() const { return shortcutValue_; }
    void setShortcutValue(std::shared_ptr<MASShortcut> shortcut);
    void setShortcutValueChange(ValueChange change) { shortcutValueChange_ = std::move(change); }

    bool isRecording() const { return recording_; }
    void setRecording(bool recording);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);

    const std::shared_ptr<MASShortcutValidator>& shortcutValidator() const { return shortcutValidator_; }

    void mouseDown(const NSEvent& event) override;
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return enabled_; }
    bool resignFirstResponder() override;
    void viewWillMoveToWindow(NSWindow* window) override;
    void drawRect(const CGRect& dirtyRect) override;

  private:
    void beginRecording();
    void endRecording();
    void presentTaken(const MASShortcut& shortcut, const std::string& explanation);
    void present(const std::string& reason, const std::string& explanation);

    std::shared_ptr<MASShortcut> shortcutValue_;
    ValueChange shortcutValueChange_;
    std::shared_ptr<MASShortcutValidator> shortcutValidator_ = std::make_shared<MASShortcutValidator>();
    bool recording_ = false;
    bool enabled_ = true;
    void* hotKeyMode_ = nullptr;                   // pushed for as long as the view records
    NotificationCenter::Token windowResignedKey_;  // observed for as long as the view records
};
