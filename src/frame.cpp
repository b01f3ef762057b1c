#include "frame.hpp"

#include <array>

namespace morlu {

namespace {
constexpr std::array<std::string_view, 3> BACKEND_NAMES = {"auto", "cpu", "cuda"};

bool equals_ignoring_ascii_case(std::string_view text, std::string_view name) {
    if (text.size() != name.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}
}  // namespace

std::string_view backend_name(Backend backend) noexcept {
    return BACKEND_NAMES[static_cast<std::size_t>(backend)];
}

Result<Backend> backend_from_str(std::string_view text) {
    for (std::size_t i = 0; i < BACKEND_NAMES.size(); ++i) {
        if (equals_ignoring_ascii_case(text, BACKEND_NAMES[i])) return static_cast<Backend>(i);
    }
    return fail("backend must be auto, cpu, or cuda");
}

}  // namespace morlu
