// get_pool_parallelism(): the size of the shared worker pool.
#include "api/parallel.hpp"
#include "entries.hpp"

namespace py {

PyResult<PyRef> get_pool_parallelism(Call&) {
    std::size_t size = api::parallel::current_pool_size();
    return expect_object(PyLong_FromSize_t(size));
}

}  // namespace py
