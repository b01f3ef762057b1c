// The regression corpus (tests/data/regress): hostile and broken PNG files,
// from bug reports and from fuzzing, each with the outcome its EXPECTED line
// gives. Memory and file must agree on every one, pixels included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/source_image.hpp"

namespace {

namespace fs = std::filesystem;
using morlu::Result;
using morlu::SourceImage;

const fs::path REGRESS = fs::path(MORLU_TESTDATA_DIR) / "regress";

std::string outcome(const Result<SourceImage>& image) {
    if (!image) return "error " + image.error().message();
    return "image " + std::to_string(image->width()) + "x" + std::to_string(image->height());
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RegressionCorpus, EveryFileDecodesAsRecordedFromMemoryAndFromTheFile) {
    std::ifstream list(REGRESS / "EXPECTED");
    ASSERT_TRUE(list) << "missing " << (REGRESS / "EXPECTED");
    std::size_t checked = 0;
    std::string line;
    std::vector<std::string> listed;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string name = line.substr(0, tab);
        const std::string expected = line.substr(tab + 1);
        listed.push_back(name);

        const std::vector<std::uint8_t> bytes = read_file(REGRESS / name);
        ASSERT_FALSE(bytes.empty()) << name;
        const Result<SourceImage> from_memory = SourceImage::from_png(bytes);
        const Result<SourceImage> from_file = SourceImage::open((REGRESS / name).string());
        EXPECT_EQ(outcome(from_memory), expected) << name;
        EXPECT_EQ(outcome(from_file), expected) << name;
        if (from_memory && from_file) {
            EXPECT_TRUE(std::ranges::equal(from_memory->pixels(), from_file->pixels())) << name;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0u);
    // Every file in the directory has its line.
    for (const auto& entry : fs::directory_iterator(REGRESS)) {
        const std::string name = entry.path().filename().string();
        if (name == "EXPECTED") continue;
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " has no EXPECTED line";
    }
}

}  // namespace
