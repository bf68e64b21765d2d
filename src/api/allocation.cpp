#include "api/allocation.hpp"

#include <cstdio>
#include <cstdlib>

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
