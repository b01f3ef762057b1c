// The library's error value and result type.
//
// Every fallible operation returns Result<T>: the value or an Error. An Error
// carries one message and optionally the error it wraps (its cause). Only the
// outermost message is ever shown to a user; causes are kept for callers and
// tests that want the whole chain.
//
// Broken internal invariants (an abandoned lock) are not errors but faults:
// they are thrown as morlu::Fault and turned into the binding's fault exception
// at the Python boundary. Nothing else in the library throws.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace morlu {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The outermost message: the only text that reaches a user.
    const std::string& message() const noexcept { return message_; }
    // The wrapped error, or null.
    const Error* cause() const noexcept { return cause_.get(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("message");` in functions returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(std::in_place, std::move(message));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected<Error>(std::in_place, std::move(message), std::move(cause));
}

// A broken internal invariant. Thrown, never returned; caught only by the
// binding's guard around each Python entry point.
class Fault : public std::exception {
public:
    explicit Fault(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace morlu
