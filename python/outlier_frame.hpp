// The entry frame of the index-based detectors: data, the detector's own
// parameters in signature order, distance and index are converted; the
// distance is parsed, the detector's own checks run, the index is checked
// against the data; then the detector runs on the interruptible worker and
// its result becomes the Python pair.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index_use.hpp"
#include "numpy.hpp"
#include "outlier.hpp"
#include "outlier/common.hpp"
#include "run.hpp"
#include "search.hpp"

namespace py {

// The converted parameters, by position. A parameter spec is the name,
// optionally followed by ":f" (a float, kept as double), ":o" (None or an
// unsigned integer) or ":s" (a str, lower-cased); a bare name is an
// unsigned 64-bit integer.
class NumberArgs {
public:
    struct Value {
        std::uint64_t count = 0;
        double real = 0;
        std::optional<std::uint64_t> optional;
        std::string text;
    };
    std::uint64_t count(std::size_t i) const { return values_[i].count; }
    double real(std::size_t i) const { return values_[i].real; }
    std::optional<std::uint64_t> optional(std::size_t i) const { return values_[i].optional; }
    const std::string& text(std::size_t i) const { return values_[i].text; }
    // The largest neighbour count (k, kmax, kreach, ...) and its name; none
    // when the detector takes no k.
    NeighbourCount largest_k() const { return largest_k_; }

    bool convert(Call& call, std::initializer_list<std::string_view> specs) {
        for (std::string_view spec : specs) {
            const auto colon = spec.find(':');
            const std::string_view name = spec.substr(0, colon);
            const char kind = colon == std::string_view::npos ? 'u' : spec[colon + 1];
            Value v;
            if (kind == 'f') {
                auto x = call.arg<double>(name);
                if (x) v.real = *x;
            } else if (kind == 'o') {
                auto x = call.arg<std::optional<std::uint64_t>>(name);
                if (x) v.optional = *x;
            } else if (kind == 's') {
                auto x = call.arg<LowerName>(name);
                if (x) v.text = std::move(x->text);
            } else {
                auto x = call.arg<std::uint64_t>(name);
                if (x) v.count = *x;
                // Neighbour counts (k, krefer, kreach) of 0 fail the detectors' checks.
                if (x && name.starts_with('k')) {
                    explain_positive(call, name, *x);
                    if (largest_k_.name.empty() || *x > largest_k_.value) largest_k_ = {name, *x};
                }
            }
            if (call.failed()) return false;
            values_.push_back(std::move(v));
        }
        return true;
    }

private:
    std::vector<Value> values_;
    NeighbourCount largest_k_;
};

struct NoCheck {
    std::optional<PyErr> operator()(const NumberArgs&) const { return std::nullopt; }
};

template <class T, class Detector, class Check = NoCheck>
PyResult<PyRef> with_neighbourhood(Call& call, std::initializer_list<std::string_view> specs, Detector&& detector,
                                   Check&& check = {}) {
    auto data = call.arg<Array<T, 2>>("data");
    NumberArgs numbers;
    if (!call.failed()) numbers.convert(call, specs);
    auto distance = call.arg<LowerName>("distance");
    auto index = call.arg<IndexArg>("index");
    if (call.failed()) return call.take_error();
    explain_precision<T, search::SearchIndex>(call, "index", index->borrow->index);
    explain_index_use<T>(call, *index->borrow, IndexUse::Neighbourhoods, numbers.largest_k());
    auto kind = api::distance_kind_from_lowered(distance->text);
    if (!kind) return from_core(kind.error());
    if (auto refused = check(numbers)) return std::move(*refused);
    auto rows = check_index_fits(*index->borrow, *data, *kind);
    if (!rows) return std::move(rows).error();
    const search::SearchContext<T> context(rows->view(), &api::shared_distance<T>(*kind));
    const SearchIndexValue& value = *index->borrow;
    auto result = run_interruptible([&]() -> api::Result<outlier::OutlierResult<T>> {
        const outlier::Neighbourhood<T> nb{context,
                                           [&]() -> const search::SearchIndex<T>& { return typed_index<T>(value); }};
        return detector(nb, numbers);
    });
    if (!result) return std::move(result).error();
    return outlier_result_to_tuple(std::move(*result));
}

}  // namespace py
