#include "api/allocation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "api/settings.hpp"

namespace api {

namespace {

// Writes the text for a x b x size bytes into `out` without allocating (the
// allocator has just refused).
void format_request(char* out, std::size_t capacity, std::size_t a, std::size_t b, std::size_t size) {
    std::size_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(a, b, &count) || __builtin_mul_overflow(count, size, &bytes)) {
        if (b == 1)
            std::snprintf(out, capacity, "cannot allocate %zu x %zu bytes", a, size);
        else
            std::snprintf(out, capacity, "cannot allocate %zu x %zu x %zu bytes", a, b, size);
    } else {
        std::snprintf(out, capacity, "cannot allocate %zu bytes", bytes);
    }
}

}  // namespace

AllocationRefused::AllocationRefused(std::size_t bytes) noexcept {
    format_request(text_, sizeof text_, bytes, 1, 1);
}

AllocationRefused::AllocationRefused(std::size_t a, std::size_t b, std::size_t size) noexcept {
    format_request(text_, sizeof text_, a, b, size);
}

std::string allocation_text(std::size_t a, std::size_t b, std::size_t size) {
    char text[96];
    format_request(text, sizeof text, a, b, size);
    return text;
}

const char* allocation_failure_text(const std::bad_alloc& e) noexcept {
    if (auto* refused = dynamic_cast<const AllocationRefused*>(&e)) return refused->what();
    return "out of memory";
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

// The bytes of the physical pages (0 when the system does not say).
std::uint64_t physical_pages_bytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    std::uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

// MemTotal + SwapTotal of /proc/meminfo ("Name:   <count> kB" lines); 0
// when MemTotal cannot be read.
std::uint64_t meminfo_bytes() {
    std::ifstream in("/proc/meminfo");
    std::uint64_t total = 0, swap = 0;
    bool have_total = false;
    std::string line;
    while (in && std::getline(in, line)) {
        const bool is_total = line.rfind("MemTotal:", 0) == 0, is_swap = line.rfind("SwapTotal:", 0) == 0;
        if (!is_total && !is_swap) continue;
        std::size_t i = line.find(':') + 1;
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t end = i;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        const std::uint64_t kib = cgroup_limit_value(std::string_view(line).substr(i, end - i));
        std::uint64_t bytes;
        if (__builtin_mul_overflow(kib, std::uint64_t{1024}, &bytes)) bytes = std::numeric_limits<std::uint64_t>::max();
        if (is_total) {
            total = bytes;
            have_total = bytes != 0;
        } else {
            swap = bytes;
        }
    }
    if (!have_total) return 0;
    std::uint64_t sum;
    if (__builtin_add_overflow(total, swap, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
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

std::uint64_t read_usable_memory() noexcept {
    std::uint64_t machine = 0, group = 0;
    try {
        machine = machine_memory_bytes();
        group = cgroup_memory_limit();
    } catch (...) {
        // A file that cannot be read leaves the bounds that could be read.
    }
    std::uint64_t usable = tighter(machine, group);
    if (auto test = settings::memory_limit_for_tests()) usable = tighter(usable, *test);
    return usable;
}

}  // namespace

std::uint64_t machine_memory_bytes() noexcept {
    try {
        if (std::uint64_t bytes = meminfo_bytes()) return bytes;
    } catch (...) {
    }
    return physical_pages_bytes();
}

std::uint64_t usable_memory_bytes() noexcept {
    static const std::uint64_t usable = read_usable_memory();
    return usable;
}

std::uint64_t resident_bytes() noexcept {
    // "size resident shared text lib data dt", in pages.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    if (read != 2 || page <= 0) return 0;
    std::uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(resident), static_cast<std::uint64_t>(page), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

GrowingBytes::GrowingBytes() noexcept {
    const std::uint64_t usable = usable_memory_bytes();
    if (usable == 0) return;
    bounded_ = true;
    held_ = resident_bytes();
    room_ = usable > held_ ? usable - held_ : 0;
}

std::string usable_memory_note() {
    return "this process may hold at most " + std::to_string(usable_memory_bytes()) +
           " bytes (the machine's memory and swap, or its control group's memory limit when that is lower)";
}

}  // namespace api

// The module's own global allocation functions: like the standard ones (the
// C allocator underneath, so memory may be released by either), except that
// a refusal throws AllocationRefused with the size asked for. They are not
// exported, so they serve this module's code only.
namespace {

[[noreturn]] void refuse(std::size_t bytes) { throw api::AllocationRefused(bytes); }

void* allocate(std::size_t bytes) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    refuse(bytes);
}

void* allocate_aligned(std::size_t bytes, std::align_val_t align) {
    auto alignment = static_cast<std::size_t>(align);
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, bytes == 0 ? 1 : bytes) == 0) return p;
    refuse(bytes);
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void* operator new(std::size_t bytes, std::align_val_t align) { return allocate_aligned(bytes, align); }
void* operator new[](std::size_t bytes, std::align_val_t align) { return allocate_aligned(bytes, align); }

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }
void* operator new(std::size_t bytes, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(bytes, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(bytes, align);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
