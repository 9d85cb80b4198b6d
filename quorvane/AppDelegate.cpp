#include "quorvane/AppDelegate.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/Channel/DIZChannelDelegate.h"
#include "DudIzizoz/Internals/Channel/DIZChannelGroupProtocol.h"
#include "DudIzizoz/Internals/DelegateForwarder/DIZAppDelegateForwarder.h"
#include "DudIzizozAnalytics/DIZAnalytics.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "DudIzizozCrashes/Internals/Model/DIZAppleErrorLog.h"
#include "Settings/SettingsWindowController.h"
#include "measurement/library/ZDMMeasurementLibrary.h"
#include "platform/accessibility/AXUIElement.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sparkle/SUUpdater.h"
#include "platform/zazavaroveridiz/ZIZLogger.h"
#include "platform/zudedaro/ZUDApp.h"
#include "quorvane/AdvancedViewController.h"
#include "quorvane/PaneIdentifiers.h"
#include "quorvane/UsageEvents.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/WorkspaceManager.h"
#include "testing/DeliberateFault.h"

namespace {
// Tests have the launch step this names fault as a crash there would, to see what its report
// carries at the next launch.
constexpr const char* kTestFaultVariable = "QUORVANE_TEST_FAULT";

bool testsAskForAFaultAt(std::string_view step) {
    const char* asked = std::getenv(kTestFaultVariable);
    return asked && step == asked;
}

void faultWhenTestsAskAt(std::string_view step, uintptr_t address) {
    if (testsAskForAFaultAt(step)) storeThroughLowAddress(address);
}

// The store tells its group's delegates that a log is done once it is on the disk, before the crash
// service hears that its crash log is stored and removes the report.
class FaultOnceACrashLogIsStored : public DIZChannelDelegate {
  public:
    void channelDidCompleteEnqueueingLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log,
                                         const std::string&) override {
        if (std::dynamic_pointer_cast<DIZAppleErrorLog>(log))
            storeThroughLowAddress(AppDelegate::kCrashLogStoredFaultAddress);
    }
};

void faultOnceACrashLogIsStoredWhenTestsAsk() {
    if (!testsAskForAFaultAt(AppDelegate::kCrashLogStoredFaultStep)) return;
    const auto group = DIZDudIzizoz::sharedInstance()->channelGroup();
    if (!group) return;
    static const auto delegate = std::make_shared<FaultOnceACrashLogIsStored>();
    group->addDelegate(delegate);
}
}  // namespace

AppDelegate::AppDelegate() {
    registerAction("openPreferences", [this](NSObject*) { openPreferences(); });
    registerAction("checkForUpdates", [this](NSObject*) { checkForUpdates(); });
    registerAction("quitApp", [this](NSObject*) { quitApp(); });
}

void AppDelegate::applicationWillFinishLaunching(const Notification&) {
    if (auto w = window()) w->orderOut(this);
}

void AppDelegate::applicationDidFinishLaunching(const Notification&) {
    // Launching changes the agent's settings many times over (the telemetry's histories and
    // identifiers, a first launch's defaults), each a write and a sync of the same file: they are
    // written together. The telemetry's are written as soon as it has started, before the agent's own
    // launch steps: a crash in those must find this run's session, user id and device in the file, or
    // its report goes out at the next launch under the run before.
    const auto defaults = UserDefaults::standardUserDefaults();
    {
        UserDefaults::HeldWrites heldWrites(defaults);
        startTelemetry();
    }
    faultWhenTestsAskAt(kTelemetryStartedFaultStep, kTelemetryStartedFaultAddress);
    UserDefaults::HeldWrites heldWrites(defaults);
    completeLaunch();
}

bool AppDelegate::applicationShouldHandleReopen(NSApplication&, bool) {
    openPreferences();
    return true;
}

void AppDelegate::applicationWillTerminate(const Notification&) {
    NSApplication::sharedApplication()->terminate(nullptr);
}

namespace {
// The agent's app secret for the reporting client, passed bare.
constexpr const char* kDudIzizozAppSecret = "5b0e8a3c-29d4-4f6b-8c71-e3a94d0f6b12";
// Sends the reporting client's logs to another collector, such as a local one.
constexpr const char* kLogUrlVariable = "QUORVANE_LOG_URL";
// The reporting client's log level as its number (2 verbose to 7 assert, 99 none).
constexpr const char* kLogLevelVariable = "QUORVANE_LOG_LEVEL";

std::optional<DIZLogLevel> logLevelFromEnvironment() {
    const char* text = std::getenv(kLogLevelVariable);
    if (!text) return std::nullopt;
    int level = 0;
    const char* end = text + std::strlen(text);
    auto [parsed, error] = std::from_chars(text, end, level);
    if (error != std::errc() || parsed != end) return std::nullopt;
    if ((level < static_cast<int>(DIZLogLevel::Verbose) || level > static_cast<int>(DIZLogLevel::Assert)) &&
        level != static_cast<int>(DIZLogLevel::None))
        return std::nullopt;
    return static_cast<DIZLogLevel>(level);
}

// The measurement library writes its start, its hints and its routine warnings (a snapshot it had
// none to activate) to stderr on every run; they are not the user's business unless asked for,
// by the log level or by the library's debug argument, with which its monitor raises this level
// itself as it starts. Its errors always show.
int measurementConsoleLevel(std::optional<DIZLogLevel> level) {
    if (!level || *level >= DIZLogLevel::Error) return kZIZLoggerLevelError;
    if (*level == DIZLogLevel::Warning) return kZIZLoggerLevelWarning;
    if (*level == DIZLogLevel::Info) return kZIZLoggerLevelNotice;
    return kZIZLoggerLevelDebug;
}

// Set once, before the libraries load, when the agent has no lock on its home.
std::atomic<bool> telemetryWithheld{false};
}  // namespace

void AppDelegate::withholdTelemetry() {
    telemetryWithheld = true;
}

void AppDelegate::loadTelemetryLibraries() {
    if (telemetryWithheld) return;
    // As the measurement library's classes load, before anything can call them.
    ZDMInstallMeasurementLibrary();
    // As the reporting client's classes load, before the application gets its delegate: the
    // forwarder reads its Info.plist switch and buffers its trace until a log level is chosen.
    DIZAppDelegateForwarder::sharedInstance();
    UsageEvents::connectTelemetry();
}

// Both telemetry clients start before anything else of the agent runs, so that every usage event
// reaches them; a client that fails to start leaves the agent working without it.
void AppDelegate::startTelemetry() {
    if (telemetryWithheld) return;
    const auto level = logLevelFromEnvironment();
    ZIZSetLoggerLevel(measurementConsoleLevel(level));
    ZUDApp::configure();
    if (const char* logUrl = std::getenv(kLogUrlVariable); logUrl && *logUrl) DIZDudIzizoz::setLogUrl(logUrl);
    if (level) DIZDudIzizoz::setLogLevel(*level);
    DIZDudIzizoz::start(kDudIzizozAppSecret, {&DIZAnalytics::classObject(), &DIZCrashes::classObject()});
    faultOnceACrashLogIsStoredWhenTestsAsk();
}

void AppDelegate::completeLaunch() {
    auto defaults = UserDefaults::standardUserDefaults();
    if (!defaults->boolForKey(UserDefaultsManager::kFirstLaunchKey)) {
        defaults->setObject(true, UserDefaultsManager::kFirstLaunchKey);
        UserDefaultsManager::saveResizeModifier(NSEventModifierFlagShift);
    }

    auto manager = WorkspaceManager::shared();
    manager->registerWorkspaceShortcuts();
    manager->observeScreenChanges();

    setupStatusItem();
    // Without a tray for its icon nothing on the desktop would lead to the agent: its preferences
    // open instead, and the icon docks if a tray appears later.
    if (!NSStatusBar::systemStatusBar()->isShownOnDesktop()) openPreferences();

    if (!AXIsProcessTrusted()) {
        Dictionary options{{kAXTrustedCheckOptionPrompt, true}};
        AXIsProcessTrustedWithOptions(&options);
    }
}

void AppDelegate::setupStatusItem() {
    faultWhenTestsAskAt(kStatusItemFaultStep, kStatusItemFaultAddress);
    auto icon = NSImage::imageNamed(kIconImageName);
    if (icon) icon->setSize({18, 18});
    statusBarItem_ = NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);

    auto menu = std::make_shared<NSMenu>();
    auto spaces = std::make_shared<NSMenuItem>("Spaces ...", "openPreferences", "");
    spaces->setImage(NSImage::imageNamed(kSpacesImageName));
    menu->addItem(spaces);
    menu->addItem(NSMenuItem::separatorItem());
    menu->addItemWithTitle("Check for updates...", "checkForUpdates", "");
    menu->addItem(NSMenuItem::separatorItem());
    auto app = menu->addItemWithTitle("quorvane", "", "");
    app->setSubmenu(makeAppSubmenu());

    statusBarItem_->setMenu(menu);
    statusBarItem_->setVisible(true);
    statusBarItem_->button()->setImage(icon);
}

std::shared_ptr<NSMenu> AppDelegate::makeAppSubmenu() {
    auto submenu = std::make_shared<NSMenu>();
    submenu->addItemWithTitle("Quit", "quitApp", "");
    return submenu;
}

void AppDelegate::openPreferences() {
    if (auto w = window()) w->orderOut(this);
    preferencesWindowController()->show(spacesPaneIdentifier());
    UsageEvents::record("opened_preferences");
}

const std::vector<std::shared_ptr<SettingsPane>>& AppDelegate::preferences() {
    if (preferences_.empty())
        preferences_ = {std::make_shared<ViewController>(), std::make_shared<AdvancedViewController>()};
    return preferences_;
}

const std::shared_ptr<SettingsWindowController>& AppDelegate::preferencesWindowController() {
    if (!preferencesWindowController_)
        preferencesWindowController_ = std::make_shared<SettingsWindowController>(
            preferences(), Settings::Style::toolbarItems, false, false);
    return preferencesWindowController_;
}

void AppDelegate::checkForUpdates() {
    if (auto updater = SUUpdater::sharedUpdater()) updater->checkForUpdates(this);
}

void AppDelegate::quitApp() {
    NSApplication::sharedApplication()->terminate(this);
}

MainInterface loadMainInterface() {
    auto delegate = std::make_shared<AppDelegate>();
    auto window = std::make_shared<NSWindow>(CGRect{0, 0, 480, 270},
                                             NSWindowStyleMaskTitled | NSWindowStyleMaskClosable,
                                             NSBackingStoreType::Buffered, false);
    window->setTitle("quorvane");
    window->setReleasedWhenClosed(false);
    window->makeKeyAndOrderFront(nullptr);
    delegate->setWindow(window);
    return {delegate, window};
}
