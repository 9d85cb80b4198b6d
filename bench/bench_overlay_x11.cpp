// The create-space overlay on a real X server (Xvfb at 1920 × 1080 with a window manager, as the X11
// tests run it), dragged across by 200 pointer moves through XTEST, each move waited for: the
// agent's CPU per move, the bytes the process wrote per move (the X connection's requests, plus the
// few of XTEST's that drive it), and the time from the last move to the server showing the
// selection's corner drawn.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSScreen.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/GridSelectionView.h"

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

template <class Predicate>
bool handledUntil(Predicate&& predicate) {
    return eventually([&] {
        RunLoop::runUntilIdle();
        return predicate();
    });
}

void BM_CreateSpaceOverlayDragOnX11(benchmark::State& state) {
    constexpr int kWidth = 1920, kHeight = 1080, kMoves = 200;
    X11TestServer x11(kWidth, kHeight);
    std::string error;
    if (!x11.ready() || !X11Desktop::connect(x11.display(), nullptr, &error)) {
        state.SkipWithError("no X server");
        return;
    }
    NSApplication::sharedApplication();
    auto manager = CreateSpacesManager::shared();
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    auto overlay = manager->windows().front();
    auto grid = manager->views().front()->gridSelectionView();
    handledUntil([&] { return x11.topmostOverrideRedirect().has_value(); });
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

}  // namespace

BENCHMARK_MAIN();
