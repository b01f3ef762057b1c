// libFuzzer target: PNG decoding, from memory and from a file, and the CPU
// render of whatever decodes at a few sizes, font ratios and thresholds.
//
// Besides the sanitizers' findings, it traps when the same bytes decode to
// different outcomes from memory and from a file, and when a frame is not of
// its request's geometry.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine.hpp"

namespace {

using morlu::Result;
using morlu::SourceImage;

// Pixels or message: what a caller can tell about a decode.
std::string outcome(const Result<SourceImage>& image) {
    if (!image) return "error: " + image.error().message();
    const auto pixels = image->pixels();
    std::string out = "image " + std::to_string(image->width()) + "x" + std::to_string(image->height()) + ":";
    out.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    return out;
}

// One file per process, rewritten for each input; on tmpfs when there is one.
const std::string& scratch_path() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/morlu-fuzz-" + std::to_string(getpid()) + ".png";
    }();
    return path;
}

bool write_file(const std::string& path, std::span<const std::uint8_t> data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == data.size();
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_png: %s\n", what);
        std::abort();
    }
}

// Rendering is the slow part; huge decodes are only decoded.
constexpr std::uint64_t MAX_RENDERED_PIXELS = std::uint64_t{1} << 18;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::atexit([] { ::unlink(scratch_path().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    Result<SourceImage> image = SourceImage::from_png(bytes);
    if (write_file(scratch_path(), bytes)) {
        check(outcome(image) == outcome(SourceImage::open(scratch_path())),
              "from_png and open disagree on the same bytes");
    }
    if (!image) return 0;
    check(image->width() > 0 && image->height() > 0, "decoded image with a zero dimension");
    check(image->pixels().size() == std::uint64_t{image->width()} * image->height() * 4,
          "decoded buffer is not width * height * 4 bytes");
    if (std::uint64_t{image->width()} * image->height() > MAX_RENDERED_PIXELS) return 0;

    // Scoring is exhaustive and slow under the sanitizers and the
    // instrumentation: a few small grids, varied by the last input byte so
    // that the fuzzer can steer them.
    const std::uint8_t knob = data[size - 1];
    const float thresholds[] = {0.0f, 0.1f, 1.0f};
    const float threshold = thresholds[knob % 3];
    const float ratio = knob & 0x80 ? 0.5f + static_cast<float>(knob % 5) : 2.0f;
    const std::uint32_t columns = 2u + knob % 11u;
    morlu::Renderer renderer(morlu::Backend::cpu, 1u + (knob >> 3) * 5u);
    Result<morlu::Frame> frame = renderer.render(morlu::RenderRequest{&*image, columns, ratio, threshold});
    if (frame) {
        check(frame->columns == columns, "frame of another width");
        check(frame->choices.size() == std::uint64_t{frame->rows} * frame->columns, "frame of another cell count");
        (void)morlu::to_ansi(*frame);
    }
    const morlu::RenderRequest requests[] = {
        {&*image, 1, 2.0f, threshold}, {&*image, columns + 1, 1.0f, threshold}, {&*image, 3, ratio, threshold}};
    Result<std::vector<morlu::Frame>> frames = renderer.render_many(requests);
    if (frames) check(frames->size() == 3, "render_many lost a frame");
    return 0;
}

