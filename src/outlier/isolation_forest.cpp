// Isolation forest: random axis-parallel splits of random subsamples; rows
// isolated near the root of the trees are outliers. One generator serves the
// whole call, so the draws (and the scores) follow from the arguments alone.
// Runs on the interruptible worker: checks for interruption before every
// tree and every 65536 rows scored.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/allocation.hpp"
#include "api/interrupt.hpp"
#include "math/chacha.hpp"
#include "outlier/detectors.hpp"

namespace outlier {

namespace {

constexpr double kEuler = 0.5772156649015329;

// Average path length of an unsuccessful search among x points (x >= 2).
double path_correction(double x) {
    return 2.0 * (std::log(x - 1.0) + kEuler) - 2.0 * (x - 1.0) / x;
}

double unit_draw(math::ChaCha12& rng) {
    const std::uint64_t bits = 0x3FF0000000000000ull | (rng.next_u64() >> 12);
    return std::bit_cast<double>(bits) - 1.0;
}

// Fisher-Yates with the swap positions drawn in batches: one bounded draw
// below b (b + 1) ... (b + r - 1) serves r consecutive positions.
void shuffle(std::vector<std::size_t>& items, math::ChaCha12& rng) {
    std::uint64_t chunk = 0;
    std::uint64_t left = 1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint64_t b = i + 1;
        if (left == 0) {
            std::uint64_t product = b;
            std::uint64_t r = 1;
            while (true) {
                const std::uint64_t next = product * (b + r);
                if (product > (std::uint64_t{1} << 32) / (b + r) || next >= (std::uint64_t{1} << 32)) break;
                product = next;
                ++r;
            }
            chunk = rng.below(static_cast<std::uint32_t>(product));
            left = r;
        }
        --left;
        std::uint64_t pos;
        if (left == 0) {
            pos = chunk;
        } else {
            pos = chunk % b;
            chunk /= b;
        }
        std::swap(items[i], items[static_cast<std::size_t>(pos)]);
    }
}

struct Node {
    std::uint64_t size = 0;       // leaves: subsample rows that reached it
    std::size_t left = 0, right = 0;  // internal nodes: child positions
    std::size_t dim = 0;
    double split = 0;
    bool leaf = true;
};

template <class T>
class Builder {
public:
    Builder(const api::View2D<T>& data, math::ChaCha12& rng, std::uint64_t limit)
        : data_(data), rng_(rng), limit_(limit), lo_(data.cols), hi_(data.cols) {}

    // Builds the tree of rows[0, m) into `nodes` (root at 0). Subtrees are
    // built left first, so the draws come in the order of a depth-first,
    // left-to-right construction; an explicit stack bounds the depth.
    void build(std::vector<std::size_t>& rows, std::size_t m, std::vector<Node>& nodes) {
        nodes.clear();
        nodes.push_back({});
        scratch_.resize(m);
        struct Task {
            std::size_t node, begin, end;
            std::uint64_t depth;
        };
        std::vector<Task> stack{{0, 0, m, 0}};
        while (!stack.empty()) {
            const Task t = stack.back();
            stack.pop_back();
            const std::size_t count = t.end - t.begin;
            nodes[t.node].size = count;
            if (count <= 1 || t.depth >= limit_) continue;
            std::size_t candidates = 0;
            for (std::size_t j = 0; j < data_.cols; ++j) {
                lo_[j] = std::numeric_limits<double>::infinity();
                hi_[j] = -std::numeric_limits<double>::infinity();
            }
            for (std::size_t p = t.begin; p < t.end; ++p) {
                const T* r = data_.row_start(rows[p]);
                for (std::size_t j = 0; j < data_.cols; ++j) {
                    const double v = static_cast<double>(r[j]);
                    if (v < lo_[j]) lo_[j] = v;
                    if (v > hi_[j]) hi_[j] = v;
                }
            }
            dims_.clear();
            for (std::size_t j = 0; j < data_.cols; ++j)
                if (hi_[j] > lo_[j]) dims_.push_back(j);
            candidates = dims_.size();
            if (candidates == 0) continue;
            const std::size_t dim = dims_[rng_.below(static_cast<std::uint32_t>(candidates))];
            const double u = unit_draw(rng_);
            const double spread = hi_[dim] - lo_[dim];
            const double scaled = spread * u;
            const double split = lo_[dim] + scaled;
            // Stable partition of rows[begin, end) by value <= split.
            std::size_t nl = 0, nr = 0;
            for (std::size_t p = t.begin; p < t.end; ++p) {
                const double v = static_cast<double>(data_.row_start(rows[p])[dim]);
                if (v <= split) {
                    rows[t.begin + nl++] = rows[p];
                } else {
                    scratch_[nr++] = rows[p];
                }
            }
            if (nl == 0 || nr == 0) {
                // Nothing moved apart: restore the order and stop here.
                std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(nr),
                          rows.begin() + static_cast<std::ptrdiff_t>(t.begin + nl));
                continue;
            }
            std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(nr),
                      rows.begin() + static_cast<std::ptrdiff_t>(t.begin + nl));
            const std::size_t left = nodes.size();
            nodes.push_back({});
            nodes.push_back({});
            Node& node = nodes[t.node];
            node.leaf = false;
            node.left = left;
            node.right = left + 1;
            node.dim = dim;
            node.split = split;
            stack.push_back({left + 1, t.begin + nl, t.end, t.depth + 1});
            stack.push_back({left, t.begin, t.begin + nl, t.depth + 1});
        }
    }

private:
    api::View2D<T> data_;
    math::ChaCha12& rng_;
    std::uint64_t limit_;
    std::vector<double> lo_, hi_;
    std::vector<std::size_t> dims_;
    std::vector<std::size_t> scratch_;
};

}  // namespace

template <class T>
api::Result<OutlierResult<T>> isolation_forest(const api::View2D<T>& data, std::uint64_t num_trees,
                                               std::uint64_t subsample_size, std::uint64_t seed) {
    const std::size_t n = data.rows;
    OutlierResult<T> result;
    result.label = "IsolationForest";
    if (n == 0 || subsample_size < 2) {
        result.theoretical_maximum = T(1);
        return result;
    }
    const std::size_t psi = subsample_size < n ? static_cast<std::size_t>(subsample_size) : n;
    // The trees are used one at a time, but a forest whose nodes (up to
    // 2 psi - 1 per tree) could not all be held at once in the memory the
    // process may hold is refused before any work: its work grows with the
    // same count (every tree is grown and every row walked down it), and
    // such a call would not end in any useful time.
    const std::size_t per_tree = 2 * psi - 1;
    const auto forest_nodes = api::checked_mul(static_cast<std::size_t>(num_trees), per_tree);
    const auto forest_bytes = forest_nodes ? api::checked_mul(*forest_nodes, sizeof(Node)) : std::nullopt;
    if (!forest_bytes || *forest_bytes > api::max_buffer_bytes || !api::within_usable_memory(*forest_bytes)) {
        api::Error e = api::Error::memory("isolation forest of " + std::to_string(num_trees) + " trees of up to " +
                                          std::to_string(per_tree) + " nodes is too large");
        const std::uint64_t usable = api::usable_memory_bytes();
        const std::uint64_t most = usable == 0 ? api::max_buffer_bytes / (per_tree * sizeof(Node))
                                               : usable / (per_tree * sizeof(Node));
        e.notes.push_back("num_trees = " + std::to_string(num_trees) + ": the forest's " +
                          (forest_bytes ? std::to_string(*forest_bytes) : std::string("more than 2**64")) +
                          " bytes of nodes (" + std::to_string(sizeof(Node)) +
                          " bytes each) pass the memory the process may hold, and growing and walking that many "
                          "trees one after another would not end in useful time; at most " + std::to_string(most) + " trees of subsample_size " +
                          std::to_string(psi) + " are accepted here (a few hundred are usual)");
        if (usable != 0) e.notes.push_back(api::usable_memory_note());
        return e;
    }
    math::ChaCha12 rng(seed);
    const double c_psi = n >= 2 ? path_correction(static_cast<double>(psi)) : 0.0;
    const auto limit = static_cast<std::uint64_t>(std::ceil(std::log2(static_cast<double>(psi))));
    std::vector<double> sums(n, 0.0);
    std::vector<std::size_t> order(n);
    std::vector<Node> nodes;
    Builder<T> builder(data, rng, limit);
    constexpr std::size_t kRowsPerCheck = std::size_t{1} << 16;
    for (std::uint64_t t = 0; t < num_trees; ++t) {
        if (auto e = api::interruption()) return *e;
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        if (n != 1) shuffle(order, rng);
        builder.build(order, psi, nodes);
        for (std::size_t r = 0; r < n; ++r) {
            if (r % kRowsPerCheck == kRowsPerCheck - 1)
                if (auto e = api::interruption()) return *e;
            const T* row = data.row_start(r);
            std::size_t at = 0;
            double e = 0;
            while (!nodes[at].leaf) {
                const Node& node = nodes[at];
                at = static_cast<double>(row[node.dim]) <= node.split ? node.left : node.right;
                e += 1;
            }
            double length = e + 1;
            if (nodes[at].size >= 2) length += path_correction(static_cast<double>(nodes[at].size));
            sums[r] += length;
        }
    }
    result.scores.resize(n);
    const double trees = static_cast<double>(num_trees);
    for (std::size_t r = 0; r < n; ++r) {
        const double mean = -sums[r] / trees;
        result.scores[r] = static_cast<T>(std::exp2(mean / c_psi));
    }
    set_observed_range(result);
    return result;
}

template api::Result<OutlierResult<float>> isolation_forest<float>(const api::View2D<float>&, std::uint64_t,
                                                                  std::uint64_t, std::uint64_t);
template api::Result<OutlierResult<double>> isolation_forest<double>(const api::View2D<double>&, std::uint64_t,
                                                                    std::uint64_t, std::uint64_t);

}  // namespace outlier
