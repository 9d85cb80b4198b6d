// Gzip against the system's own gzip tool: what we write it reads, what it writes we read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/testing/TestHome.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"
#include "testing/CommandOutput.h"

namespace {

Data sample(size_t size) {
    Data data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7919) % 251);
    return data;
}

// Bytes that hardly compress, so that their gzip form is larger than any one step's output.
Data noise(size_t size) {
    Data data(size);
    uint32_t state = 12345;
    for (auto& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

void writeFile(const std::filesystem::path& path, const Data& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace

TEST(Gzip, SystemGzipReadsWhatWeWriteAndWeReadWhatItWrites) {
    TestHome home;
    for (const Data& input : {sample(0), sample(1), sample(300), sample(200000), noise(100000)}) {
        SCOPED_TRACE(input.size());
        auto compressed = ziz_dataByGzippingData(input);
        ASSERT_TRUE(compressed && !compressed->empty());
        const auto file = home.path() / "bundle.gz";
        writeFile(file, *compressed);
        EXPECT_EQ(commandOutput("gzip -t '" + file.string() + "' 2>&1"), "|exit=0");
        EXPECT_EQ(commandOutput("gzip -dc '" + file.string() + "'"),
                  std::string(input.begin(), input.end()) + "|exit=0");

        writeFile(home.path() / "plain", input);
        std::filesystem::remove(home.path() / "plain.gz");
        ASSERT_EQ(commandOutput("gzip -n '" + (home.path() / "plain").string() + "'"), "|exit=0");
        std::ifstream in(home.path() / "plain.gz", std::ios::binary);
        const Data theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(ziz_dataByInflatingGzippedData(theirs), input);
        EXPECT_EQ(ziz_dataByInflatingGzippedData(*compressed), input);
    }
}

TEST(Gzip, DamagedInputIsRefusedWithAnError) {
    const Data compressed = *ziz_dataByGzippingData(sample(1000));
    Data corrupt = compressed;
    corrupt[compressed.size() / 2] ^= 0xff;
    corrupt[compressed.size() - 6] ^= 0xff;  // the checksum too, whatever the middle byte did
    const Data cases[] = {
        Data(),
        Data(compressed.begin(), compressed.end() - 4),
        Data(compressed.begin(), compressed.begin() + 10),
        corrupt,
        Data{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'},
    };
    for (const Data& input : cases) {
        SCOPED_TRACE(input.size());
        Error error;
        EXPECT_EQ(ziz_dataByInflatingGzippedData(input, &error), std::nullopt);
        EXPECT_FALSE(error.description.empty());
    }
}

// A thread keeps its compressor from call to call: what it writes after other inputs must be what
// a thread that never compressed before writes.
TEST(Gzip, AThreadsLaterCallsWriteWhatItsFirstWould) {
    const std::vector<Data> inputs = {noise(100000), sample(300), sample(0), sample(200000), noise(70)};
    for (const Data& input : inputs) {
        SCOPED_TRACE(input.size());
        std::optional<Data> fresh;
        std::thread([&] { fresh = ziz_dataByGzippingData(input); }).join();
        ASSERT_TRUE(fresh);
        for (const Data& other : inputs) ASSERT_TRUE(ziz_dataByGzippingData(other));
        EXPECT_EQ(ziz_dataByGzippingData(input), fresh);
    }
}
