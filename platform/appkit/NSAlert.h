#pragma once
// A small window of the application's own that tells the user something: a message, an informative
// text under it when there is one, and an OK button that dismisses it. Showing it returns at once;
// the alert keeps itself (and its window) until the user presses OK or closes the window. Main
// thread.
#include <memory>
#include <string>

#include "platform/appkit/NSObject.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"

class NSWindow;

// The user-info key of an error's advice on what to do about it, which an alert shows.
inline constexpr const char* NSLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";

class NSAlert : public NSObject {
  public:
    NSAlert();
    // The error's description as the message; its recovery suggestion, if it carries one, as the
    // informative text.
    static std::shared_ptr<NSAlert> alertWithError(const Error& error);

    const std::string& messageText() const { return messageText_; }
    void setMessageText(std::string text) { messageText_ = std::move(text); }
    const std::string& informativeText() const { return informativeText_; }
    void setInformativeText(std::string text) { informativeText_ = std::move(text); }

    // Lays the window out for the texts and puts it in front, above `window` and transient for it
    // when one is given (on the window's screen), else centred on the main screen. It does not wait
    // for the user: the call returns with the alert on screen. It closes when that window closes.
    void beginSheetModalForWindow(const std::shared_ptr<NSWindow>& window);
    // Null until the alert is shown.
    const std::shared_ptr<NSWindow>& window() const { return window_; }

  private:
    void layOut();
    void dismissed();

    std::string messageText_;
    std::string informativeText_;
    std::shared_ptr<NSWindow> window_;
    std::weak_ptr<NSWindow> parent_;
    std::shared_ptr<NSAlert> keptUntilDismissed_;
    NotificationCenter::Token closeObserver_;
    NotificationCenter::Token parentCloseObserver_;
};
