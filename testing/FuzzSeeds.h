#pragma once
// A fuzzer's committed seeds made by the code that writes what it reads (a report writer, an
// archiver), so that it starts past the format's checks. With QUORVANE_WRITE_FUZZ_SEEDS set, the
// seeds are written into the corpus first; either way every one must be there, so a change of the
// format that leaves the corpus behind fails the test that makes the seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"

namespace fuzz_seeds {

inline Data contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Named by their content, so that writing them again adds only new ones.
inline std::string seedName(const Data& bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "seed-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

inline void expectSeedsInCorpus(const std::filesystem::path& corpus, const std::vector<Data>& seeds) {
    if (std::getenv("QUORVANE_WRITE_FUZZ_SEEDS")) {
        std::filesystem::create_directories(corpus);
        for (const Data& seed : seeds) {
            std::ofstream out(corpus / seedName(seed), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        }
    }
    std::set<Data> present;
    if (std::filesystem::is_directory(corpus))
        for (const auto& entry : std::filesystem::directory_iterator(corpus))
            present.insert(contentsOf(entry.path()));
    for (const Data& seed : seeds)
        EXPECT_TRUE(present.contains(seed))
            << corpus / seedName(seed) << " is missing: run this test with QUORVANE_WRITE_FUZZ_SEEDS=1";
}

}  // namespace fuzz_seeds
