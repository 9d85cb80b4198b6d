// The create-space overlay on a real X server (Xvfb at 1920 × 1080 with a window manager, as the X11
// tests run it), dragged across by 200 pointer moves through XTEST, each move waited for: the
// agent's CPU per move, the bytes the process wrote per move (the X connection's requests, plus the
// few of XTEST's that drive it), and the time from the last move to the server showing the
// selection's corner drawn. Beside it, on the same server: pointer moves over the rows of the
// preferences window's "Spaces" list (CPU and bytes per move), and a key typed into the overlay's
// name field (time and batches of X events until the server shows it drawn).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSScreen.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/GridSelectionView.h"
#include "quorvane/GroupCollectionViewItem.h"
#include "quorvane/SpaceView.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Bytes this process handed to write and send so far.
double bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// The agent on the benchmark's X server, as it connects at launch.
bool connected(X11TestServer& x11, benchmark::State& state) {
    std::string error;
    if (!x11.ready() || !X11Desktop::connect(x11.display(), nullptr, &error)) {
        state.SkipWithError("no X server");
        return false;
    }
    NSApplication::sharedApplication();
    return true;
}

// The create-space overlay, once the server has it.
std::shared_ptr<NSWindow> openOverlay(X11TestServer& x11, CreateSpacesManager& manager) {
    manager.showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    handledUntil([&] { return x11.topmostOverrideRedirect().has_value(); });
    return manager.windows().front();
}

void BM_CreateSpaceOverlayDragOnX11(benchmark::State& state) {
    constexpr int kWidth = 1920, kHeight = 1080, kMoves = 200;
    X11TestServer x11(kWidth, kHeight);
    if (!connected(x11, state)) return;
    auto manager = CreateSpacesManager::shared();
    auto overlay = openOverlay(x11, *manager);
    auto grid = manager->views().front()->gridSelectionView();
    const CGFloat top = NSScreen::screens().front()->frame().height();
    auto endFor = [&](CGPoint root) {
        return grid->convertPointFromView(overlay->convertPointFromScreen({root.x, top - root.y}), nullptr);
    };
    for (auto _ : state) {
        x11.movePointer({100, 100});
        x11.button(true);
        handledUntil([&] { return true; });
        const double cpu = processCpuSeconds(), bytes = bytesWritten();
        CGPoint at{};
        for (int i = 1; i <= kMoves; ++i) {
            at = {100 + i * 7.5, 100 + i * 4.0};
            x11.movePointer(at);
            const CGPoint expected = endFor(at);
            if (!handledUntil([&] {
                    return std::abs(grid->endPointView().x - expected.x) < 1 &&
                           std::abs(grid->endPointView().y - expected.y) < 1;
                })) {
                state.SkipWithError("a move was not handled");
                return;
            }
        }
        state.counters["cpu_ms_per_move"] = (processCpuSeconds() - cpu) * 1000 / kMoves;
        state.counters["bytes_per_move"] = (bytesWritten() - bytes) / kMoves;
        // The drawn selection: the outline's corner at the last place, blue on the server.
        const auto last = std::chrono::steady_clock::now();
        x11.movePointer({at.x + 3, at.y + 2});
        const CGRect corner{at.x + 3 - 1, at.y + 2 - 1, 3, 3};
        handledUntil([&] {
            for (uint32_t pixel : x11.screenshot(corner))
                if ((pixel & 0xFF) > ((pixel >> 16) & 0xFF) + 60) return true;
            return false;
        });
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count());
        x11.button(false);
        handledUntil([&] { return true; });
    }
    manager->closeAllWindows();
    RunLoop::runUntilIdle();
    X11Desktop::disconnect();
}
BENCHMARK(BM_CreateSpaceOverlayDragOnX11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Where `view` lies in its window's picture (pixels from the picture's top-left, scale 1).
CGRect inPicture(NSWindow& window, const NSView& view) {
    const auto parts = damagedPixels(window, {view.convertRectToView(view.bounds(), nullptr)}, false, false);
    return parts.empty() ? CGRect{} : parts.front();
}

// Pixels of `part` of `picture`, rows from the top.
std::vector<uint32_t> crop(const Bitmap& picture, const CGRect& part) {
    std::vector<uint32_t> out;
    for (int y = int(part.minY()); y < int(part.maxY()); ++y)
        for (int x = int(part.minX()); x < int(part.maxX()); ++x) out.push_back(picture.pixel(x, y));
    return out;
}

// The pointer goes back and forth over the rows of the "Spaces" list, each move onto the next row,
// so that each one takes the hover look from one row and gives it to another.
void BM_PreferencesHoverOverRowsOnX11(benchmark::State& state) {
    constexpr int kWidth = 1920, kHeight = 1080, kMoves = 200, kRows = 4;
    char home[] = "/tmp/bench-overlay-x11-XXXXXX";
    if (!mkdtemp(home)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    setenv("QUORVANE_HOME", home, 1);
    setenv("QUORVANE_RESOURCES", AGENT_RESOURCES, 0);
    X11TestServer x11(kWidth, kHeight);
    if (!connected(x11, state)) return;
    for (int i = 0; i < kRows; ++i)
        UserDefaultsManager::addGroup("space " + std::to_string(i), nullptr, 0, 0, 9, 9);
    auto pane = std::make_shared<ViewController>();
    auto controller = std::make_shared<SettingsWindowController>(
        std::vector<std::shared_ptr<SettingsPane>>{pane}, Settings::Style::toolbarItems, false, false);
    controller->show(Settings::PaneIdentifier("spaces"));
    NSWindow& window = *controller->window();
    std::vector<xcb_window_t> managed;
    CGRect client;
    const auto managedNow = [&] {
        if (!(managed = x11.stackingFrontToBack()).empty()) return true;
        x11.wakeWindowManager();
        return false;
    };
    if (!handledUntil(managedNow) || !handledUntil([&] {
            client = x11.clientRect(managed[0]);
            return x11.shows(client, renderWindow(window, 1, false).pixels);
        })) {
        state.SkipWithError("the window was not shown");
        return;
    }
    std::vector<std::shared_ptr<GroupCollectionViewItem>> rows;
    std::vector<CGPoint> centers;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(std::dynamic_pointer_cast<GroupCollectionViewItem>(
            pane->collectionView()->itemAtIndexPath({0, i})));
        const CGRect part = inPicture(window, *rows.back()->view());
        centers.push_back({client.minX() + part.midX(), client.minY() + part.midY()});
    }
    for (auto _ : state) {
        x11.movePointer(centers[0]);
        handledUntil([&] { return rows[0]->isHovered(); });
        const double cpu = processCpuSeconds(), bytes = bytesWritten();
        for (int i = 1; i <= kMoves; ++i) {
            // 0, 1, ..., kRows - 1, kRows - 2, ..., 0, 1, ...
            const int period = 2 * (kRows - 1), phase = i % period;
            const int row = phase < kRows ? phase : period - phase;
            x11.movePointer(centers[size_t(row)]);
            if (!handledUntil([&] { return rows[size_t(row)]->isHovered(); })) {
                state.SkipWithError("a move was not handled");
                return;
            }
        }
        const double cpuSeconds = processCpuSeconds() - cpu;
        state.counters["cpu_ms_per_move"] = cpuSeconds * 1000 / kMoves;
        state.counters["bytes_per_move"] = (bytesWritten() - bytes) / kMoves;
        state.counters["row_pixels"] =
            inPicture(window, *rows[0]->view()).width() * inPicture(window, *rows[0]->view()).height();
        state.SetIterationTime(cpuSeconds);
    }
    controller->window()->close();
    RunLoop::runUntilIdle();
    X11Desktop::disconnect();
}
BENCHMARK(BM_PreferencesHoverOverRowsOnX11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A key typed into the overlay's name field: from the key sent to the server showing the field with
// its letter drawn, in time and in batches of X events the agent handled after the one the key came
// in (0: drawn at the end of that batch).
void BM_OverlayNameKeyDrawnOnX11(benchmark::State& state) {
    constexpr int kWidth = 1920, kHeight = 1080;
    X11TestServer x11(kWidth, kHeight);
    if (!connected(x11, state)) return;
    auto manager = CreateSpacesManager::shared();
    auto overlay = openOverlay(x11, *manager);
    auto view = manager->views().front();
    x11.drag({10, 10}, {300, 250});
    if (!handledUntil([&] { return view->spaceView()->window() != nullptr; })) {
        state.SkipWithError("no selection");
        return;
    }
    auto field = view->spaceView()->groupNameLabel()->textField();
    // The overlay lies at the root's origin: its picture's pixels are the root's.
    const CGRect part = inPicture(*overlay, *field);
    const CGFloat top = NSScreen::screens().front()->frame().height();
    const CGPoint onField = overlay->convertPointToScreen(
        field->convertPointToView({field->bounds().midX(), field->bounds().midY()}, nullptr));
    x11.click({onField.x, top - onField.y});
    handledUntil([&] { return true; });

    const auto beforeKey = x11.screenshot(part);
    X11Desktop& desktop = *X11Desktop::current();
    int batches = 0;
    std::optional<int> keyBatch, drawnBatch;
    std::chrono::steady_clock::time_point drawnAt;
    const uint64_t onEvent = desktop.addEventHandler([&](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7F) == XCB_KEY_PRESS && !keyBatch) keyBatch = batches;
    });
    // Runs after the agent's windows drew what the batch changed.
    const uint64_t onBatchEnd = desktop.addBatchEndHandler([&] {
        const int batch = batches++;
        if (!keyBatch || drawnBatch || field->stringValue() != "m") return;
        const auto at = std::chrono::steady_clock::now();
        // What the agent sent is on the server before the server is read.
        auto* c = desktop.connection();
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        // Not the renderer's picture here: making it would run the display pass the batch owes.
        if (x11.screenshot(part) != beforeKey) {
            drawnBatch = batch;
            drawnAt = at;
        }
    });
    for (auto _ : state) {
        const auto sent = std::chrono::steady_clock::now();
        x11.press(XK_m);
        if (!handledUntil([&] { return drawnBatch.has_value(); })) {
            state.SkipWithError("the letter was not drawn");
            break;
        }
        // What changed on the server was the letter drawn, as the renderer draws it.
        const auto expected = crop(renderWindow(*overlay, 1, false), part);
        if (expected == beforeKey || !x11.shows(part, expected)) {
            state.SkipWithError("the server does not show the letter drawn");
            break;
        }
        state.counters["batches_after_key"] = *drawnBatch - *keyBatch;
        state.counters["field_pixels"] = double(expected.size());
        state.SetIterationTime(std::chrono::duration<double>(drawnAt - sent).count());
    }
    desktop.removeEventHandler(onEvent);
    desktop.removeBatchEndHandler(onBatchEnd);
    manager->closeAllWindows();
    RunLoop::runUntilIdle();
    X11Desktop::disconnect();
}
BENCHMARK(BM_OverlayNameKeyDrawnOnX11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
