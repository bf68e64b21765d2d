// The loss-minimising k-medoids searches: FasterPAM (eager, optionally in a
// random candidate order), FastPAM1 and PAM SWAP (best swap per iteration),
// the PAM BUILD initialisation and alternating k-medoids.
#pragma once

#include <optional>

#include "cluster/kmedoids/common.hpp"
#include "math/chacha.hpp"

namespace cluster::kmedoids {

// k = 1 of the swap searches: the best single medoid.
template <class Mat>
auto single_medoid_result(const Mat& mat, std::vector<std::uint64_t>& meds, Checks& checks) {
    auto [cost, changed] = best_medoid_of_all(mat, meds, checks);
    SwapResult<decltype(cost)> out;
    out.loss = cost;
    out.labels.assign(mat.size(), 0);
    out.iterations = 1;
    out.swaps = changed ? 1 : 0;
    return out;
}

// The counts of a swap search.
struct SwapCounts {
    std::uint64_t iterations = 0;
    std::uint64_t swaps = 0;
};

// The passes of the eager searches (FasterPAM, FasterMSC): candidates
// at(0) .. at(count-1) in turn; try_swap(j) evaluates candidate j and, when
// it improves, makes the exchange at once and returns the new loss. A pass
// ends at the candidate of the last exchange. The run ends after max_iter
// passes, after a pass without an exchange, or after a pass whose loss is
// not below the loss at its start. A NaN loss at either end of a pass also
// ends the run: NaN input has no improvement to offer and would otherwise
// keep swapping until max_iter. `checks(work)` is asked before every
// candidate (`work` distance reads each); when it answers true the passes
// end at once.
template <class L, class At, class TrySwap>
SwapCounts eager_passes(std::size_t count, std::size_t none, std::uint64_t max_iter, L& loss, At&& at,
                        TrySwap&& try_swap, Checks& checks, std::size_t work) {
    SwapCounts out;
    std::size_t last = none;
    while (out.iterations != max_iter && !checks.stopped()) {
        ++out.iterations;
        const std::uint64_t start_swaps = out.swaps;
        const L start_loss = loss;
        for (std::size_t pos = 0; pos < count; ++pos) {
            const std::size_t j = at(pos);
            if (j == last || checks(work)) break;
            auto next = try_swap(j);
            if (!next) continue;
            loss = *next;
            ++out.swaps;
            last = j;
        }
        if (out.swaps == start_swaps) break;
        if (loss < start_loss) continue;
        break;
    }
    return out;
}

// FasterPAM's passes over `order` on the nearest/second records: a swap is
// made only for a strictly negative change.
template <class T, class Eval, class Swap>
SwapResult<Sum<T>> fasterpam_passes(std::size_t n, std::uint64_t max_iter, Sum<T> loss,
                                    const std::vector<std::size_t>& order, const std::vector<PointMedoids<T>>& recs,
                                    const std::vector<std::uint64_t>& meds, Eval&& eval, Swap&& swap,
                                    Checks& checks) {
    SwapResult<Sum<T>> out;
    auto counts = eager_passes(
        order.size(), n, max_iter, loss, [&](std::size_t pos) { return order[pos]; },
        [&](std::size_t j) -> std::optional<Sum<T>> {
            if (meds[recs[j].nearest.medoid] == j) return std::nullopt;
            auto [change, b] = eval(j);
            if (!(change < Sum<T>{})) return std::nullopt;
            return swap(b, j);
        },
        checks, n);
    out.iterations = counts.iterations;
    out.swaps = counts.swaps;
    out.loss = loss;
    out.labels = labels_of(recs);
    return out;
}

// FasterPAM. With a generator the candidates are visited in one random
// permutation drawn after the assignment; otherwise in index order. A swap
// is made only for a strictly negative change, and a pass that does not
// strictly lower the loss ends the run.
template <class T>
SwapResult<Sum<T>> fasterpam(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                             math::ChaCha12* rng, Checks& checks) {
    if (meds.size() == 1) return single_medoid_result(mat, meds, checks);
    const std::size_t n = mat.n, k = meds.size();
    auto [loss, recs] = assign_nearest_two(mat, meds);
    std::vector<Sum<T>> rl(k), w(k);
    rebuild_removal_loss(recs, rl);
    std::vector<std::size_t> order;
    if (rng != nullptr) {
        order = math::sample_permutation(*rng, n);
    } else {
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
    }
    return fasterpam_passes(
        n, max_iter, loss, order, recs, meds,
        [&](std::size_t j) { return best_swap_for_candidate(mat, rl, recs, j, w); },
        [&](std::size_t b, std::size_t j) {
            Sum<T> next = apply_swap(mat, meds, recs, b, j);
            rebuild_removal_loss(recs, rl);
            return next;
        },
        checks);
}

// The best (change, position, candidate) over every non-medoid candidate,
// evaluated by `eval(j)` -> (change, position); only strictly negative
// changes count, ties go to the first. `checks(work)` is asked before every
// candidate; when it answers true there is no exchange.
template <class S, class Eval>
std::optional<std::pair<std::size_t, std::size_t>> best_pair(std::size_t n, Eval&& eval, Checks& checks,
                                                             std::size_t work) {
    S best{};
    std::optional<std::pair<std::size_t, std::size_t>> chosen;
    for (std::size_t j = 0; j < n; ++j) {
        if (checks(work)) return std::nullopt;
        auto r = eval(j);
        if (!r) continue;
        if (r->first < best) {
            best = r->first;
            chosen.emplace(r->second, j);
        }
    }
    return chosen;
}

// One best exchange per iteration (PAM SWAP, FastPAM1, FastMSC, PAMMEDSIL):
// search() gives the improving exchange (position, candidate) or none,
// apply(b, j) makes it and returns the recomputed loss. The run ends after
// max_iter exchanges (iterations = swaps = max_iter), when there is none
// (iterations = swaps + 1), or when the recomputed loss is not below the
// loss before the exchange (iterations = swaps; the exchange stays made but
// `loss` keeps the value before it). A NaN recomputed loss ends the run the
// same way.
template <class L, class Search, class Apply>
SwapCounts best_swap_iterations(L& loss, std::uint64_t max_iter, Search&& search, Apply&& apply) {
    SwapCounts out;
    std::uint64_t iter = 0;
    for (;;) {
        if (iter == max_iter) {
            out.iterations = out.swaps = iter;
            break;
        }
        auto chosen = search();
        if (!chosen) {
            out.swaps = iter;
            out.iterations = iter + 1;
            break;
        }
        L next = apply(chosen->first, chosen->second);
        ++iter;
        if (!(next < loss)) {
            out.iterations = out.swaps = iter;
            break;
        }
        loss = next;
    }
    return out;
}

template <class T, class Search>
SwapResult<Sum<T>> best_swap_loop(const Condensed<T>& mat, std::vector<std::uint64_t>& meds,
                                  std::vector<PointMedoids<T>>& recs, Sum<T> loss, std::uint64_t max_iter,
                                  Search&& search) {
    SwapResult<Sum<T>> out;
    auto counts = best_swap_iterations(loss, max_iter, search, [&](std::size_t b, std::size_t j) {
        return apply_swap(mat, meds, recs, b, j);
    });
    out.iterations = counts.iterations;
    out.swaps = counts.swaps;
    out.loss = loss;
    out.labels = labels_of(recs);
    return out;
}

// PAM SWAP: every (medoid, candidate) pair summed over all points.
template <class T>
SwapResult<Sum<T>> pam_swap(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                            Checks& checks) {
    auto [loss, recs] = assign_nearest_two(mat, meds);
    if (meds.size() == 1) return single_medoid_result(mat, meds, checks);
    const std::size_t n = mat.n, k = meds.size();
    std::vector<T> dj(n);
    auto search = [&] {
        return best_pair<Sum<T>>(n, [&](std::size_t j) -> std::optional<std::pair<Sum<T>, std::size_t>> {
            if (meds[recs[j].nearest.medoid] == j) return std::nullopt;
            mat.for_row(j, [&](std::size_t o, T d) { dj[o] = d; });
            Sum<T> best{};
            std::optional<std::size_t> pos;
            for (std::size_t m = 0; m < k; ++m) {
                Sum<T> c = sub(Sum<T>{}, widen(recs[j].nearest.distance));
                for (std::size_t o = 0; o < n; ++o) {
                    if (o == j) continue;
                    const auto& r = recs[o];
                    const T d = dj[o];
                    if (r.nearest.medoid == m) {
                        T nd = d < r.second.distance ? d : r.second.distance;
                        c = add(c, sub(widen(nd), widen(r.nearest.distance)));
                    } else if (d < r.nearest.distance) {
                        c = add(c, sub(widen(d), widen(r.nearest.distance)));
                    }
                }
                if (c < best) {
                    best = c;
                    pos = m;
                }
            }
            if (!pos) return std::nullopt;
            return std::pair<Sum<T>, std::size_t>{best, *pos};
        }, checks, n * k);
    };
    return best_swap_loop(mat, meds, recs, loss, max_iter, search);
}

// FastPAM1: the change for all medoids of one candidate in one pass.
template <class T>
SwapResult<Sum<T>> fastpam1(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                            Checks& checks) {
    if (meds.size() == 1) return single_medoid_result(mat, meds, checks);
    auto [loss, recs] = assign_nearest_two(mat, meds);
    const std::size_t n = mat.n, k = meds.size();
    std::vector<Sum<T>> rl(k), w(k);
    auto search = [&] {
        rebuild_removal_loss(recs, rl);
        return best_pair<Sum<T>>(n, [&](std::size_t j) -> std::optional<std::pair<Sum<T>, std::size_t>> {
            if (meds[recs[j].nearest.medoid] == j) return std::nullopt;
            return best_swap_for_candidate(mat, rl, recs, j, w);
        }, checks, n);
    };
    return best_swap_loop(mat, meds, recs, loss, max_iter, search);
}

// PAM BUILD on a square matrix: greedy additions while the loss falls. NaN
// never counts as better than a number: the first medoid is the column with
// the fewest NaN distances and, among those, the smallest sum of the others;
// a candidate whose change is NaN is never chosen, and the additions go on
// while some candidate's change is negative. `checks` is asked before every
// candidate (a column of n reads); when it answers true the build ends at
// once.
template <class T>
struct BuildResult {
    Sum<T> loss{};
    std::vector<std::uint64_t> labels;
    std::vector<std::uint64_t> medoids;
};

template <class T>
BuildResult<T> pam_build(const Square<T>& mat, std::uint64_t k, Checks& checks) {
    const std::size_t n = mat.n;
    VN_CHECK(static_cast<std::uint64_t>(n) <= 4294967295ULL, "N is too large");
    VN_CHECK(k >= 1 && k <= 4294967294ULL, "invalid N");
    VN_CHECK(k <= n, "k must be at most N");
    BuildResult<T> out;
    out.medoids.reserve(k);
    std::size_t m0 = 0;
    Sum<T> best{}, best_numbers{};
    std::size_t best_nans = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (checks(n)) return out;
        // s is the column sum as reported; `numbers` leaves the NaN
        // distances out and `nans` counts them.
        Sum<T> s{}, numbers{};
        std::size_t nans = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const T d = mat(j, i);
            s = add(s, widen(d));
            if (d != d)
                ++nans;
            else
                numbers = add(numbers, widen(d));
        }
        if (i == 0 || nans < best_nans || (nans == best_nans && below_nan_last(numbers, best_numbers))) {
            best = s;
            best_numbers = numbers;
            best_nans = nans;
            m0 = i;
        }
    }
    Sum<T> loss = best;
    out.medoids.push_back(m0);
    std::vector<MedoidDistance<T>> near(n);
    for (std::size_t p = 0; p < n; ++p) near[p] = {0, mat(p, m0)};
    for (std::uint64_t l = 1; l < k; ++l) {
        Sum<T> best_change{};
        std::size_t bm = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (checks(n)) return out;
            Sum<T> c = sub(Sum<T>{}, widen(near[i].distance));
            for (std::size_t o = 0; o < n; ++o) {
                if (o == i) continue;
                T d = mat(o, i);
                if (d < near[o].distance) c = add(c, sub(widen(d), widen(near[o].distance)));
            }
            if (i == 0 || below_nan_last(c, best_change)) {
                best_change = c;
                bm = i;
            }
        }
        if (!(best_change < Sum<T>{})) break;
        auto lp = static_cast<std::uint32_t>(l);
        loss = Sum<T>{};
        for (std::size_t o = 0; o < n; ++o) {
            if (o == bm) {
                near[o] = {lp, T(0)};
            } else {
                T d = mat(o, bm);
                if (d < near[o].distance) near[o] = {lp, d};
            }
            loss = add(loss, widen(near[o].distance));
        }
        out.medoids.push_back(bm);
    }
    out.loss = loss;
    out.labels.resize(n);
    for (std::size_t p = 0; p < n; ++p) out.labels[p] = near[p].medoid;
    return out;
}

// Labels every point with its nearest medoid (a point that is a medoid takes
// that medoid's position); returns the loss in S. `tick(k)` is called after
// each point; when it returns true the labelling ends early (the caller drops
// the incomplete result).
template <class Mat, class Tick>
auto assign_nearest_ticked(const Mat& mat, const std::vector<std::uint64_t>& meds, std::vector<std::uint64_t>& labels,
                           Tick&& tick) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(mat(0, 0))>>;
    const std::size_t n = mat.size(), k = meds.size();
    check_sizes(n, k);
    check_medoids(mat, meds);
    Sum<T> loss{};
    labels.resize(n);
    for (std::size_t o = 0; o < n; ++o) {
        std::size_t bp = 0;
        T bd = mat(o, meds[0]);
        for (std::size_t p = 1; p < k; ++p) {
            T d = mat(o, meds[p]);
            if (d < bd || o == meds[p]) {
                bp = p;
                bd = d;
            }
        }
        labels[o] = bp;
        loss = add(loss, widen(bd));
        if (tick(k)) break;
    }
    return loss;
}

template <class Mat>
auto assign_nearest(const Mat& mat, const std::vector<std::uint64_t>& meds, std::vector<std::uint64_t>& labels) {
    return assign_nearest_ticked(mat, meds, labels, [](std::size_t) { return false; });
}

// Asks `stop()` once about every 2^18 distance reads (well under a
// millisecond of work), so that a check costs nothing measurable.
template <class Stop>
class WorkTicker {
public:
    explicit WorkTicker(Stop& stop) : stop_(stop) {}
    // Counts `reads`; true once stop() has answered true.
    bool operator()(std::size_t reads) {
        if (stopped_) return true;
        done_ += reads;
        if (done_ < kReadsPerCheck) return false;
        done_ = 0;
        stopped_ = stop_();
        return stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    static constexpr std::uint64_t kReadsPerCheck = std::uint64_t{1} << 18;
    Stop& stop_;
    std::uint64_t done_ = 0;
    bool stopped_ = false;
};

template <class S>
struct AlternatingResult {
    S loss{};
    std::vector<std::uint64_t> labels;
    std::uint64_t iterations = 0;
    bool stopped = false;  // stop() answered true: the rest is not a result
};

// Alternating k-medoids: assignment, then every medoid moves to the member of
// its cluster with the smallest summed distance to the others, until a step
// changes no medoid or after max_iter steps.
//
// On an asymmetric matrix or one with a non-zero diagonal the steps can cycle
// between medoid lists. The run therefore also ends when the list after a
// step equals the list saved after the last step numbered by a power of two
// (1, 2, 4, ...; before step 2 the initial list): a cycle of length L entered
// at step M ends by step 2 max(M, L + 1) + L, with O(k) memory. Where every
// changing step lowers the loss (a symmetric matrix with a zero diagonal) no
// list repeats, so only the usual ends apply. `stop()` is asked between
// bounded amounts of work; when it answers true the run ends at once with
// `stopped` set.
template <class T, class Stop>
AlternatingResult<Sum<T>> alternating(const Square<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                                      Stop&& stop) {
    AlternatingResult<Sum<T>> out;
    WorkTicker<std::remove_reference_t<Stop>> tick(stop);
    out.loss = assign_nearest_ticked(mat, meds, out.labels, tick);
    if (tick.stopped() || max_iter == 0) {
        out.stopped = tick.stopped();
        return out;
    }
    const std::size_t n = mat.n, k = meds.size();
    const auto& lab = out.labels;
    std::vector<std::uint64_t> saved = meds;
    std::uint64_t iter = 0;
    for (;;) {
        ++iter;
        bool changed = false;
        // Members of every cluster in index order (the labels stay fixed
        // during the step).
        std::vector<std::vector<std::size_t>> members(k);
        for (std::size_t j = 0; j < n; ++j) members[lab[j]].push_back(j);
        for (std::size_t i = 0; i < k; ++i) {
            const auto& mem = members[i];
            auto cost = [&](std::size_t x) {
                Sum<T> c{};
                for (std::size_t j : mem)
                    if (j != x) c = add(c, widen(mat(x, j)));
                return c;
            };
            const std::size_t m = meds[i];
            std::size_t best = m;
            Sum<T> best_cost = cost(m);
            for (std::size_t c : mem) {
                if (c == m) continue;
                if (tick(mem.size())) {
                    out.stopped = true;
                    return out;
                }
                Sum<T> cc = cost(c);
                if (cc < best_cost) {
                    best = c;
                    best_cost = cc;
                }
            }
            if (best != m) {
                meds[i] = best;
                changed = true;
            }
        }
        if (!changed) break;
        out.loss = assign_nearest_ticked(mat, meds, out.labels, tick);
        if (tick.stopped()) {
            out.stopped = true;
            return out;
        }
        if (iter == max_iter || meds == saved) break;
        if ((iter & (iter - 1)) == 0) saved = meds;
    }
    out.iterations = iter;
    return out;
}

}  // namespace cluster::kmedoids
