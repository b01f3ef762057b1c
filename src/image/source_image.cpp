// SourceImage construction from raw RGBA and from files: path handling, the
// choice of format by extension and the streamed file reader. PNG decoding
// itself is in source_image_png.cpp.
#include "image/source_image.hpp"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utf8.hpp"

namespace morlu {
namespace {

constexpr const char* NOT_REGULAR_MESSAGE = "not a regular file";

// The operating system's text for `errno` values, as the user sees it.
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }  // XSI
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }                            // GNU

Error os_error(int error_number) {
    char buffer[256] = {};
    const char* text = strerror_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
    return Error(std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Sequential reader through one fixed buffer. Remembers the first read error
// so that it, and not the decoder's reaction to it, is what gets reported.
class FileStream {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    explicit FileStream(int fd) noexcept : fd_(fd) {}

    static int read(void* user, void* dst, std::size_t length) {
        return static_cast<FileStream*>(user)->fill(static_cast<std::uint8_t*>(dst), length);
    }

    int error_number() const noexcept { return error_number_; }

private:
    int fill(std::uint8_t* dst, std::size_t length) {
        while (length > 0) {
            if (begin_ == end_) {
                if (error_number_ != 0) return SPNG_IO_ERROR;
                ssize_t got = ::read(fd_, buffer_, BUFFER_SIZE);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    error_number_ = errno;
                    return SPNG_IO_ERROR;
                }
                if (got == 0) return SPNG_IO_EOF;
                begin_ = 0;
                end_ = static_cast<std::size_t>(got);
            }
            const std::size_t n = std::min(length, end_ - begin_);
            std::memcpy(dst, buffer_ + begin_, n);
            begin_ += n;
            dst += n;
            length -= n;
        }
        return 0;
    }

    int fd_;
    int error_number_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint8_t buffer_[BUFFER_SIZE];
};

// The extension of the path's last component: the text after its last '.',
// none when it has no '.', when its only '.' is its first character, or when
// it is "..". Empty and "." components (trailing or doubled slashes, "a/.")
// are not components.
std::optional<std::string_view> extension_of(std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view component = path.substr(pos, slash - pos);
        if (!component.empty() && component != ".") last = component;
        pos = slash + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return last.substr(dot + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The extension as it appears between the quotes of the message: UTF-8 text
// as is, quotes and backslashes escaped, control characters and bytes that
// are not UTF-8 as escapes, so the message is always valid UTF-8.
std::string quoted_extension(std::string_view ext) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    while (!ext.empty()) {
        const utf8::Sequence sequence = utf8::first_sequence(ext);
        const std::size_t n = sequence.length;
        const auto c = static_cast<unsigned char>(ext[0]);
        if (!sequence.valid) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
            ext.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 16) out += HEX[c >> 4];
                    out += HEX[c & 15];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
            }
        } else {
            out.append(ext.substr(0, n));
        }
        ext.remove_prefix(n);
    }
    return out;
}

struct UnsupportedFormat {
    std::string_view extension;
    std::string_view name;
};

constexpr UnsupportedFormat UNSUPPORTED_FORMATS[] = {
    {"jpg", "Jpeg"}, {"jpeg", "Jpeg"}, {"jfif", "Jpeg"}, {"gif", "Gif"},      {"webp", "WebP"},
    {"pbm", "Pnm"},  {"pam", "Pnm"},   {"ppm", "Pnm"},   {"pgm", "Pnm"},      {"pnm", "Pnm"},
    {"tif", "Tiff"}, {"tiff", "Tiff"}, {"tga", "Tga"},   {"dds", "Dds"},      {"bmp", "Bmp"},
    {"ico", "Ico"},  {"hdr", "Hdr"},   {"exr", "OpenExr"}, {"ff", "Farbfeld"}, {"avif", "Avif"},
    {"qoi", "Qoi"},
};

// Why a file with this extension is not decoded, or nothing when it is PNG.
std::optional<Error> format_refusal(std::optional<std::string_view> extension) {
    if (!extension) return Error("The image format could not be determined");
    const std::string lower = ascii_lower(*extension);
    if (lower == "png" || lower == "apng") return std::nullopt;
    for (const UnsupportedFormat& format : UNSUPPORTED_FORMATS) {
        if (lower == format.extension) {
            return Error("The image format " + std::string(format.name) + " is not supported");
        }
    }
    return Error("The file extension `.\"" + quoted_extension(*extension) + "\"` was not recognized as an image format");
}

}  // namespace

Result<SourceImage> SourceImage::from_raw(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes) {
    std::uint64_t required;
    const bool overflow = __builtin_mul_overflow(std::uint64_t{width} * 4, std::uint64_t{height}, &required);
    if (overflow || required > bytes.size()) {
        return fail("RGBA buffer length does not match " + std::to_string(width) + "x" + std::to_string(height));
    }
    return SourceImage(std::make_shared<const Record>(Record{width, height, std::move(bytes)}));
}

Result<SourceImage> SourceImage::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");

    // Opened before the extension is judged: a missing file reports the
    // operating system's error whatever its name.
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none
    // comes, and this runs with the interpreter lock held. Opened without
    // waiting; anything but a regular file or a directory (whose read fails
    // with the system's error) is refused at once, as reading a FIFO, socket
    // or device may block just the same.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_error(errno));
    const FileDescriptor file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return fail(NOT_REGULAR_MESSAGE);
    // Regular files never block; the flag is cleared all the same.
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(os_error(errno));
    }

    if (auto refusal = format_refusal(extension_of(path))) return std::unexpected(std::move(*refusal));

    auto stream = std::make_unique<FileStream>(file.get());
    auto image = decode_png_stream(&FileStream::read, stream.get());
    // A read error is the cause of whatever the decoder made of it.
    if (!image && stream->error_number() != 0) return std::unexpected(os_error(stream->error_number()));
    return image;
}

}  // namespace morlu
