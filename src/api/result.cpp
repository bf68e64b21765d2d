#include "api/result.hpp"

#include <unistd.h>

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

Result<std::size_t> checked_working_set(std::size_t count, std::size_t size) {
    auto bytes = checked_mul(count, size);
    const std::uint64_t physical = physical_memory_bytes();
    if (!bytes || *bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) ||
        (physical != 0 && *bytes > physical))
        return Error::memory(allocation_text(count, 1, size));
    return count;
}

}  // namespace api
