/*
 * Writes the advice a caller sees when an index cannot serve an entry. The index is reduced to its
 * kind and whether it has a cache, and those two facts with the intended use decide whether a note
 * is kept on the call. Nothing is raised here: an index that suits the use simply leaves the call
 * unchanged.
 */
#include "index_use.hpp"

#include <limits>
#include <string>
#include <variant>

namespace py {

namespace {

// The two facts the advice depends on, freed from the index's element type.
struct KindOf {
    search::IndexKind kind;
    bool cached;
};

// The visitor is generic, so every alternative of the variant must offer `kind` and `has_cache()`.
KindOf kind_of(const SearchIndexValue& value) {
    return std::visit([](const auto& index) { return KindOf{index.kind, index.has_cache()}; }, value.index);
}

// The rest of the advice after "build_linear_scan_fXX(data, distance, ":
// k + 1 lets the cache answer every point's k nearest others and the point
// itself; a call without k is served by any count, and 0 caches no lists.
std::string precompute_advice(const NeighbourCount& count) {
    if (count.name.empty()) return "precompute=0); any count serves, and 0 caches no neighbour lists at no cost";
    // A k of 10 advises 11. The largest 64-bit value is kept as it is, because adding 1 would wrap
    // to 0, which asks for no cached lists.
    const std::uint64_t p =
        count.value == std::numeric_limits<std::uint64_t>::max() ? count.value : count.value + 1;
    const std::string k(count.name);
    return "precompute=" + std::to_string(p) + "); " + k + " + 1 = " + std::to_string(p) +
           " caches each point's " + k + " nearest others and itself";
}

}  // namespace

void explain_index_use(Call& call, const SearchIndexValue& index, IndexUse use, bool is_single,
                       NeighbourCount count) {
    const KindOf k = kind_of(index);
    const std::string suffix = is_single ? "_f32" : "_f64";
    const std::string& entry = call.description().call_name;
    if (use == IndexUse::Neighbourhoods) {
        // Only a linear scan without a cache earns a note here.
        if (k.kind != search::IndexKind::LinearScan || k.cached) return;
        call.explain("index is a linear scan built without precompute; " + entry +
                     " searches every point's neighbourhood and takes a linear scan, for any distance (cosine "
                     "among them), when it is built with precompute: build_linear_scan" + suffix +
                     "(data, distance, " + precompute_advice(count));
        return;
    }
    // Only these two kinds lack the priority search, so others return without a note.
    if (k.kind != search::IndexKind::KdTree && k.kind != search::IndexKind::LinearScan) return;
    const char* given = k.kind == search::IndexKind::KdTree ? "a kd-tree" : "a linear scan";
    call.explain(std::string("index is ") + given + "; " + entry +
                 " takes a vantage-point tree or a cover tree (build_vp_tree" + suffix + ", build_cover_tree" + suffix +
                 ") built for the call's distance: it needs a priority search, each point's neighbours in order of "
                 "distance as far as the construction asks, which only those trees offer");
}

}  // namespace py
