/*
 * Words failed checks and refused memory requests: a working set is judged from its count and item
 * size, a growth refusal from the bytes already reached.
 */
#include "api/result.hpp"

#include <string>

namespace api {

std::vector<std::string> failure_notes(const InternalError& e) {
    std::vector<std::string> notes;
    notes.push_back(e.place.empty() ? "failed check: " + e.text : "failed check at " + e.place + ": " + e.text);
    notes.insert(notes.end(), e.notes.begin(), e.notes.end());
    return notes;
}

Error memory_refusal(std::size_t bytes) {
    Error e = Error::memory(allocation_text(bytes, 1, 1));
    e.notes.push_back(usable_memory_note());
    return e;
}

Result<std::size_t> checked_working_set(std::size_t count, std::size_t size) {
    auto bytes = checked_mul(count, size);
    // An overflowed product comes back empty, so that is tested before the value is read; the text
    // takes count and size because no byte total exists then.
    if (!bytes || *bytes > max_buffer_bytes) return Error::memory(allocation_text(count, 1, size));
    if (!within_usable_memory(*bytes)) return memory_refusal(*bytes);
    // Success hands back the item count, not the bytes.
    return count;
}

Error growth_refusal(std::size_t total, const char* what) {
    Error e = memory_refusal(total);
    // Inserted in front so that the growth is read before the usable-memory note that
    // memory_refusal has already added.
    e.notes.insert(e.notes.begin(), std::string(what) + " had grown to " + std::to_string(total) +
                                        " bytes, past the memory the process may hold");
    return e;
}

Error growth_refusal(const GrowingBytes& grown, const char* what) {
    // Read once: other threads may still be adding their last lists.
    const std::size_t total = grown.total();
    Error e = Error::memory(allocation_text(total, 1, 1));
    e.notes.push_back(std::string(what) + " had grown to " + std::to_string(total) +
                      " bytes, past the room left: the process held " + std::to_string(grown.held_before()) +
                      " bytes already");
    e.notes.push_back(usable_memory_note());
    return e;
}

}  // namespace api
