// The always-on internal assertion: a broken invariant is a bug, never user
// error, and travels as a C++ exception that the Python frame catches.
#pragma once

#include <string>
#include <vector>

namespace math {

// Thrown by VN_CHECK; the Python frame turns it into the module's
// internal-failure exception (or "worker thread panicked" on a worker). It
// travels with the failure, across pool tasks and the worker, to the call
// whose run failed, which adds its report to the exception as a note.
struct InternalError {
    std::string text;
    // Where the check failed ("src/cluster/dbscan/dbscan.cpp:306"); empty when
    // unknown.
    std::string place;
    // Further notes: the report of the failure that this one stands for
    // (a worker's failed check behind "a scoped thread panicked").
    std::vector<std::string> notes;
};

// Writes the report of a failed assertion (text, thread, place) to standard
// error and throws InternalError.
[[noreturn]] void fail_check(const char* text, const char* file, int line);
[[noreturn]] void fail_check(const std::string& text, const char* file, int line);
// The same, with notes about what the failure stands for.
[[noreturn]] void fail_check(const std::string& text, std::vector<std::string> notes, const char* file, int line);

}  // namespace math

#define VN_CHECK(cond, text)                                          \
    do {                                                              \
        if (!(cond)) [[unlikely]]                                     \
            ::math::fail_check((text), __FILE__, __LINE__);           \
    } while (0)
