#include "api/result.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace api {

std::vector<std::string> failure_notes(const InternalError& e) {
    std::vector<std::string> notes;
    notes.push_back(e.place.empty() ? "failed check: " + e.text : "failed check at " + e.place + ": " + e.text);
    notes.insert(notes.end(), e.notes.begin(), e.notes.end());
    return notes;
}

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    std::uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

std::uint64_t cgroup_limit_value(std::string_view text) noexcept {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(text[i] - '0'), &value))
            return 0;
    }
    if (i == 0) return 0;
    for (; i < text.size(); ++i) {
        if (text[i] != ' ' && text[i] != '\n' && text[i] != '\t' && text[i] != '\r') return 0;
    }
    return value;
}

namespace {

// The tighter of two memory bounds, 0 standing for none.
std::uint64_t tighter(std::uint64_t a, std::uint64_t b) noexcept {
    return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

// The text of a small file ("" when it cannot be read).
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lowest limit of `file` in the group at `path` under `root` and in the
// groups above it, up to the root itself (0: none). Inside a container the
// group's own directory is often the mounted root, so a missing level is
// skipped rather than ending the walk.
std::uint64_t lowest_limit(const std::string& root, std::string path, const char* file) {
    std::uint64_t lowest = 0;
    while (true) {
        lowest = tighter(lowest, cgroup_limit_value(file_text(root + path + (path == "/" ? "" : "/") + file)));
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return lowest;
}

// The lowest memory limit of this process's control groups (0: none known).
std::uint64_t cgroup_memory_limit() {
    std::ifstream in("/proc/self/cgroup");
    std::uint64_t lowest = 0;
    std::string line;
    while (in && std::getline(in, line)) {
        // "hierarchy-id:controllers:path"; cgroup v2 has id 0 and no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        if (controllers == ",,") {
            lowest = tighter(lowest, lowest_limit("/sys/fs/cgroup", path, "memory.max"));
        } else if (controllers.find(",memory,") != std::string::npos) {
            lowest = tighter(lowest, lowest_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
        }
    }
    return lowest;
}

}  // namespace

std::uint64_t usable_memory_bytes() noexcept {
    std::uint64_t limit = 0;
    try {
        limit = cgroup_memory_limit();
    } catch (...) {
        limit = 0;  // an unreadable group leaves the physical memory as the bound
    }
    return tighter(physical_memory_bytes(), limit);
}

Result<std::size_t> checked_working_set(std::size_t count, std::size_t size) {
    auto bytes = checked_mul(count, size);
    const std::uint64_t usable = usable_memory_bytes();
    if (!bytes || *bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) ||
        (usable != 0 && *bytes > usable))
        return Error::memory(allocation_text(count, 1, size));
    return count;
}

}  // namespace api
