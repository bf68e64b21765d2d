#include "api/result.hpp"

#include <pthread.h>

#include <cstdio>

namespace api {

[[noreturn]] void fail_check(const char* text, const char* file, int line) {
    char name[64] = "<unnamed>";
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        std::snprintf(name, sizeof name, "<unnamed>");
    std::fprintf(stderr, "thread '%s' failed at %s:%d:\n%s\n", name, file, line, text);
    std::fflush(stderr);
    throw InternalError{text};
}

[[noreturn]] void fail_check(const std::string& text, const char* file, int line) {
    fail_check(text.c_str(), file, line);
}

}  // namespace api
