// Error values (the Result type and the always-on internal assertion come
// from math/result.hpp and math/check.hpp).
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
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/allocation.hpp"
#include "math/check.hpp"
#include "math/result.hpp"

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
    std::vector<std::string> notes = {};  // the exception's notes (add_note), in order

    static Error value(std::string m) { return {ErrorKind::Value, std::move(m)}; }
    static Error type(std::string m) { return {ErrorKind::Type, std::move(m)}; }
    static Error index(std::string m) { return {ErrorKind::Index, std::move(m)}; }
    static Error memory(std::string m) { return {ErrorKind::Memory, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
    static Error interrupted() { return runtime("interrupted"); }
};

// A value of T or an error E (an Error unless said otherwise).
template <class T, class E = Error>
using Result = math::Result<T, E>;

// Success without a value.
struct Ok {};
using Status = Result<Ok>;

using math::fail_check;
using math::InternalError;

// The notes that report a failed check on its exception: "failed check at
// src/x.cpp:12: text" ("failed check: text" without a place), then the
// failure's own notes.
std::vector<std::string> failure_notes(const InternalError& e);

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

// A MemoryError "cannot allocate <bytes> bytes" for a request beyond the
// memory the process may hold, with that bound as its note.
Error memory_refusal(std::size_t bytes);

// `count` values of `size` bytes each that must all be held at once: a
// MemoryError when they need more bytes than the address space or than the
// memory the process may hold (usable_memory_bytes), so that such a request
// fails before any work instead of being ended by the operating system (or
// by a container's out-of-memory killer).
Result<std::size_t> checked_working_set(std::size_t count, std::size_t size);

// checked_buffer<T>(a, b) for a result that is held whole: also a
// MemoryError (memory_refusal) when its bytes pass the memory the process
// may hold.
template <class T>
Result<std::size_t> checked_held_buffer(std::size_t a, std::size_t b) {
    auto count = checked_buffer<T>(a, b);
    if (count && !within_usable_memory(*count * sizeof(T))) return memory_refusal(*count * sizeof(T));
    return count;
}

// A growing result that has passed the memory the process may hold: a
// MemoryError "cannot allocate <total> bytes", with notes naming what `what`
// ("the range lists") had grown to and the bound.
Error growth_refusal(std::size_t total, const char* what);

// The same for a result counted by `grown`: the notes name what `what` had
// grown to, the bytes the process held when it began, and the bound.
Error growth_refusal(const GrowingBytes& grown, const char* what);

}  // namespace api

// Propagates the error of a Result-returning expression.
#define VN_TRY(var, expr)                                             \
    auto var##_result_ = (expr);                                      \
    if (!var##_result_) return std::move(var##_result_).error();      \
    auto var = std::move(var##_result_).value()
