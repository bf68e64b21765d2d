// Error values and the always-on internal assertion.
//
// Expected failures travel as values (`Result<T>` holding either a value or an
// `Error`); only broken invariants (`VN_CHECK`) and allocation failures travel
// as C++ exceptions, and the Python call frame catches both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/allocation.hpp"

namespace api {

// What kind of Python exception an error becomes at the call frame.
enum class ErrorKind : std::uint8_t {
    Value,    // ValueError: bad option name, shape or length
    Type,     // TypeError
    Index,    // IndexError
    Memory,   // MemoryError: size overflow or allocation failure
    Runtime,  // RuntimeError: an error text returned by a computation
};

struct Error {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;

    static Error value(std::string m) { return {ErrorKind::Value, std::move(m)}; }
    static Error type(std::string m) { return {ErrorKind::Type, std::move(m)}; }
    static Error index(std::string m) { return {ErrorKind::Index, std::move(m)}; }
    static Error memory(std::string m) { return {ErrorKind::Memory, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
    static Error interrupted() { return runtime("interrupted"); }
};

// A value of T or an error E.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT: implicit by design

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};
using Status = Result<Ok>;

// Thrown by VN_CHECK; the Python frame turns it into the module's
// internal-failure exception (or "worker thread panicked" on a worker). It
// travels with the failure, across pool tasks and the worker, to the call
// whose run failed, which adds its report to the exception as a note.
struct InternalError {
    std::string text;
    // Where the check failed ("src/cluster/dbscan.cpp:306"); empty when
    // unknown.
    std::string place;
    // Further notes: the report of the failure that this one stands for
    // (a worker's failed check behind "a scoped thread panicked").
    std::vector<std::string> notes;
};

// The notes that report a failed check on its exception: "failed check at
// src/x.cpp:12: text" ("failed check: text" without a place), then the
// failure's own notes.
std::vector<std::string> failure_notes(const InternalError& e);

// Writes the report of a failed assertion (text, thread, place) to standard
// error and throws InternalError.
[[noreturn]] void fail_check(const char* text, const char* file, int line);
[[noreturn]] void fail_check(const std::string& text, const char* file, int line);
// The same, with notes about what the failure stands for.
[[noreturn]] void fail_check(const std::string& text, std::vector<std::string> notes, const char* file, int line);

// Multiplies two sizes, returning nothing when the product overflows.
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The number of values a x b of a buffer of T, or a MemoryError that says how
// many bytes were asked for when the buffer cannot be represented (more bytes
// than the largest allocation).
template <class T>
Result<std::size_t> checked_buffer(std::size_t a, std::size_t b) {
    std::size_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(a, b, &count) || __builtin_mul_overflow(count, sizeof(T), &bytes) ||
        bytes > max_buffer_bytes)
        return Error::memory(allocation_text(a, b, sizeof(T)));
    return count;
}

// Size of a buffer of `count` values of T, or a MemoryError as above.
template <class T>
Result<std::size_t> checked_buffer(std::size_t count) {
    return checked_buffer<T>(count, 1);
}

// The number n (n - 1) / 2 of pairs of n points, as the two factors whose
// product it is (so that a refusal can name them without overflow).
inline std::pair<std::size_t, std::size_t> pair_count_factors(std::size_t n) {
    if (n == 0) return {0, 0};
    return n % 2 == 0 ? std::pair{n / 2, n - 1} : std::pair{n, (n - 1) / 2};
}

// A buffer of one T per pair of n points, checked as above.
template <class T>
Result<std::size_t> checked_pair_buffer(std::size_t n) {
    auto [a, b] = pair_count_factors(n);
    return checked_buffer<T>(a, b);
}

// Bytes of physical memory of the machine (0 when the system does not say).
std::uint64_t physical_memory_bytes() noexcept;

// `count` values of `size` bytes each that must all be held at once: a
// MemoryError when they need more bytes than the address space or than the
// machine's physical memory, so that such a request fails before any work
// instead of being ended by the operating system.
Result<std::size_t> checked_working_set(std::size_t count, std::size_t size);

}  // namespace api

// Always-on assertion: a broken invariant is a bug, never user error.
#define VN_CHECK(cond, text)                                          \
    do {                                                              \
        if (!(cond)) [[unlikely]]                                     \
            ::api::fail_check((text), __FILE__, __LINE__);            \
    } while (0)

// Propagates the error of a Result-returning expression.
#define VN_TRY(var, expr)                                             \
    auto var##_result_ = (expr);                                      \
    if (!var##_result_) return std::move(var##_result_).error();      \
    auto var = std::move(var##_result_).value()
