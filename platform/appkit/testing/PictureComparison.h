#pragma once
// Compares a rendered picture with a committed reference PNG, pixel by pixel, each channel within
// a small tolerance (what another build of the same cairo and pixman may round differently). On a
// mismatch the picture and a map of the differing pixels are written under the test's scratch
// directory for a look.
//
// A developer who changed a look on purpose regenerates the references: with
// QUORVANE_UPDATE_PICTURES=1 in the environment, the comparison writes the picture as the new
// reference and passes (ctest passes the variable on:
// QUORVANE_UPDATE_PICTURES=1 ctest --test-dir build -R 'Rendering|Snapshot').
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/appkit/NSGraphicsContext_cairo.h"

inline constexpr int kPictureTolerance = 4;  // of 255, per channel

inline std::filesystem::path pictureScratchDirectory() {
    const char* base = std::getenv("QUORVANE_TEST_TMP");
    auto dir = std::filesystem::path(base ? base : "/tmp") / "pictures";
    std::filesystem::create_directories(dir);
    return dir;
}

inline ::testing::AssertionResult matchesReference(const Bitmap& picture,
                                                   const std::filesystem::path& reference) {
    if (const char* update = std::getenv("QUORVANE_UPDATE_PICTURES"); update && *update) {
        std::filesystem::create_directories(reference.parent_path());
        Error error;
        if (!writePNG(picture, reference, &error)) return ::testing::AssertionFailure() << error.description;
        return ::testing::AssertionSuccess();
    }
    auto expected = readPNG(reference);
    if (!expected)
        return ::testing::AssertionFailure()
               << "no reference picture " << reference << " (QUORVANE_UPDATE_PICTURES=1 writes it)";
    const std::string name = reference.stem().string();
    auto keep = [&] {
        auto actual = pictureScratchDirectory() / (name + ".actual.png");
        writePNG(picture, actual);
        return actual;
    };
    if (expected->width != picture.width || expected->height != picture.height)
        return ::testing::AssertionFailure()
               << name << ": " << picture.width << "x" << picture.height << " pixels, the reference has "
               << expected->width << "x" << expected->height << "; the picture is in " << keep();
    Bitmap differences{picture.width, picture.height,
                       std::vector<uint32_t>(picture.pixels.size(), 0xFFFFFFFF)};
    size_t count = 0;
    int firstX = -1, firstY = -1;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const uint32_t a = picture.pixel(x, y), b = expected->pixel(x, y);
            int worst = 0;
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
            if (worst <= kPictureTolerance) continue;
            differences.pixels[static_cast<size_t>(y) * picture.width + x] = 0xFFFF0000;
            if (count++ == 0) firstX = x, firstY = y;
        }
    }
    if (count == 0) return ::testing::AssertionSuccess();
    auto map = pictureScratchDirectory() / (name + ".differences.png");
    writePNG(differences, map);
    return ::testing::AssertionFailure()
           << name << ": " << count << " pixels differ from the reference, the first at (" << firstX << ", "
           << firstY << "); the picture is in " << keep() << ", the differing pixels are marked in " << map;
}
