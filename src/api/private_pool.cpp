/*
 * Resolves a requested thread count, clamping it while still 64 bits wide so the final cast loses
 * nothing.
 */
#include "api/private_pool.hpp"

#include "api/settings.hpp"

namespace api::parallel {

std::size_t private_pool_threads(std::uint64_t asked) {
    std::uint64_t t = asked;
    if (t == 0) t = settings::pool_size(available_processors());
    if (t > settings::kMaxThreads) t = settings::kMaxThreads;
    return static_cast<std::size_t>(t == 0 ? 1 : t);
}

}  // namespace api::parallel
