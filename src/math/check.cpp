#include "math/check.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace math {

namespace {

// The last place in an absolute path where a folder named `folder` starts.
const char* last_folder(const char* file, const char* folder) {
    const char* found = nullptr;
    for (const char* at = std::strstr(file, folder); at != nullptr; at = std::strstr(at + 1, folder))
        found = at + 1;
    return found;
}

// A source file's path relative to the project root. The build maps the
// source folder away (-ffile-prefix-map), so the compiler names a file from
// the root ("src/..."), or relative to the build folder ("../../src/...") where
// a compiler launcher rewrote the paths it was given. An absolute path, which
// only an object built without the maps can hold, is cut where its top folder
// (src/ or python/) starts: the binary holds no build folder to compare with.
const char* project_path(const char* file) {
    if (file[0] == '/') {
        const char* src = last_folder(file, "/src/");
        const char* shell = last_folder(file, "/python/");
        if (src == nullptr) return shell != nullptr ? shell : file;
        return shell != nullptr && shell > src ? shell : src;
    }
    for (;;) {
        if (std::strncmp(file, "../", 3) == 0) {
            file += 3;
        } else if (std::strncmp(file, "./", 2) == 0) {
            file += 2;
        } else {
            return file;
        }
    }
}

}  // namespace

[[noreturn]] void fail_check(const std::string& text, std::vector<std::string> notes, const char* file, int line) {
    char name[64] = "<unnamed>";
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        std::snprintf(name, sizeof name, "<unnamed>");
    const char* path = project_path(file);
    std::fprintf(stderr, "thread '%s' failed at %s:%d:\n%s\n", name, path, line, text.c_str());
    std::fflush(stderr);
    throw InternalError{text, std::string(path) + ":" + std::to_string(line), std::move(notes)};
}

[[noreturn]] void fail_check(const char* text, const char* file, int line) {
    fail_check(std::string(text), {}, file, line);
}

[[noreturn]] void fail_check(const std::string& text, const char* file, int line) {
    fail_check(text, {}, file, line);
}

}  // namespace math
