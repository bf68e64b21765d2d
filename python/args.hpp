// Argument matching against a text signature, and the conversions of the
// argument kinds the entry bodies use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "errors.hpp"

namespace py {

// One parameter of a text signature.
struct Param {
    std::string name;
    bool required = true;
    std::string default_text;  // the literal after '=', empty when required
};

// The parameters of one entry, parsed from its text signature
// ("lloyd_f32(data, params)", "row($self, idx)", "f(a, b=None, *, index)").
struct Description {
    std::string call_name;  // "f()" or "Class.method()" as used in messages
    std::vector<Param> positional;
    std::vector<Param> keyword_only;
    std::size_t required_positional = 0;

    static Description parse(std::string_view signature, const char* class_name = nullptr);
    std::size_t size() const { return positional.size() + keyword_only.size(); }
    // Index of a parameter in slot order; fails an internal assertion for an
    // unknown name (a programming error in a body).
    std::size_t index_of(std::string_view name) const;
    const Param& param(std::size_t i) const {
        return i < positional.size() ? positional[i] : keyword_only[i - positional.size()];
    }
};

inline constexpr std::size_t kMaxParams = 24;

// Converts one argument object into X; specialised per argument kind.
template <class X>
struct Convert;

// Optional parameter whose default is None: None or absent gives nothing.
template <class X>
struct Convert<std::optional<X>> {
    static PyResult<std::optional<X>> from(PyObject* obj) {
        if (obj == nullptr || obj == Py_None) return std::optional<X>();
        auto r = Convert<X>::from(obj);
        if (!r) return std::move(r).error();
        return std::optional<X>(std::move(r).value());
    }
};

// One call of an entry: the matched argument slots and the first conversion
// error. Bodies convert their arguments in parameter order with arg<X>(name);
// after a failure every later arg() returns nothing, and the body returns
// take_error().
class Call {
public:
    Call(const Description& d, PyObject* self) : d_(d), self_(self) {}

    // Fills the slots from the interpreter's fast-call arguments.
    std::optional<PyErr> match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    PyObject* self() const { return self_; }
    const Description& description() const { return d_; }

    template <class X>
    std::optional<X> arg(std::string_view name) {
        if (error_) return std::nullopt;
        std::size_t i = d_.index_of(name);
        PyObject* obj = slots_[i];
        PyRef default_obj;
        if (obj == nullptr && !d_.param(i).default_text.empty() && d_.param(i).default_text != "None") {
            default_obj = make_default(d_.param(i).default_text);
            obj = default_obj.get();
        }
        PyResult<X> r = Convert<X>::from(obj);
        if (!r) {
            error_.emplace(wrap_argument_error(d_.param(i).name.c_str(), std::move(r).error()));
            return std::nullopt;
        }
        if constexpr (requires(const X& x) { x.shape[1]; })
            if (r.value().shape.size() == 2) note_empty_matrix(d_.param(i).name, r.value().shape[0], r.value().shape[1]);
        return std::optional<X>(std::move(r).value());
    }

    // The raw object given for a parameter (null when absent).
    PyObject* raw(std::string_view name) const { return slots_[d_.index_of(name)]; }
    // The same for a parameter the entry may not have (null then).
    PyObject* raw_if_any(std::string_view name) const {
        for (std::size_t i = 0; i < d_.size(); ++i)
            if (d_.param(i).name == name) return slots_[i];
        return nullptr;
    }

    bool failed() const { return error_.has_value(); }
    PyErr take_error() { return std::move(*error_); }
    void fail(PyErr e) {
        if (!error_) error_.emplace(std::move(e));
    }

    // Keeps a fact about an argument's value that explains a failed internal
    // check of this call ("k = 9 is more than the 5 rows of data"). The frame
    // adds these as notes to the call's InternalFailure or RuntimeError
    // "worker thread panicked"; no other exception carries them.
    void explain(std::string text) { explanations_.push_back(std::move(text)); }
    // The explanations; without any, the facts noted about empty matrices
    // ("data has no rows"), which explain most checks that fail on them.
    const std::vector<std::string>& explanations() const {
        return explanations_.empty() ? empty_matrices_ : explanations_;
    }

private:
    static PyRef make_default(const std::string& text);

    const Description& d_;
    PyObject* self_;
    std::array<PyObject*, kMaxParams> slots_{};
    std::optional<PyErr> error_;
    std::vector<std::string> explanations_;
    std::vector<std::string> empty_matrices_;

    // Notes a two-dimensional argument without rows or columns.
    void note_empty_matrix(const std::string& name, std::size_t rows, std::size_t cols) {
        if (rows == 0) empty_matrices_.push_back(name + " has no rows");
        else if (cols == 0) empty_matrices_.push_back(name + " has 0 columns");
    }
};

// ---- explanations of argument values that internal checks refuse ----

// A count of clusters or neighbours against the rows of the data: "data has
// no rows", "k = 0 is less than 1", or "k = 9 is more than the 5 rows of
// data" (nothing when the count fits).
void explain_count(Call& call, std::string_view name, std::uint64_t count, std::size_t rows);
// "k = 0 is less than 1" when the count is 0.
void explain_positive(Call& call, std::string_view name, std::uint64_t count);
// "eps = -1.0 is negative" ("eps = nan is not a number").
void explain_non_negative(Call& call, std::string_view name, double value);
// "m = 0.5 must be above 1 (2 is usual)" when the value is not above `floor`
// (NaN included); `usual` (may be empty) goes in the brackets.
void explain_above(Call& call, std::string_view name, double value, double floor, std::string_view usual);
// The ValueError of a number outside the range a parameter takes, raised
// before any work: "p must be a finite number above 0; got inf".
PyErr refused_number(std::string_view name, double value, std::string_view range);

// "index holds float64 points; dbscan_f32() needs one built by a _f32
// builder" (`is_single`: the precision of the call's element type).
void explain_other_precision(Call& call, std::string_view name, bool is_single);

// The same when `value`, a variant over Of<float> and Of<double>, does not
// hold the call's precision T.
template <class T, template <class> class Of, class Variant>
void explain_precision(Call& call, std::string_view name, const Variant& value) {
    if (!std::holds_alternative<Of<T>>(value)) explain_other_precision(call, name, std::is_same_v<T, float>);
}

// name_argument for the array argument `name` given as `obj`: when obj is a
// 1-D array and `one_d` is given, the note is "argument 'name' is 1-D: " +
// one_d (what a 1-D array is taken for, or how to give one point).
PyErr name_array_argument(const char* name, PyObject* obj, PyErr err, const char* one_d = nullptr);

// ---- scalar conversions ----

template <>
struct Convert<std::uint64_t> {
    static PyResult<std::uint64_t> from(PyObject* obj);
};
template <>
struct Convert<std::int64_t> {
    static PyResult<std::int64_t> from(PyObject* obj);
};
template <>
struct Convert<double> {
    static PyResult<double> from(PyObject* obj);
};
template <>
struct Convert<float> {
    static PyResult<float> from(PyObject* obj);
};
template <>
struct Convert<bool> {
    static PyResult<bool> from(PyObject* obj);
};
template <>
struct Convert<std::string> {
    static PyResult<std::string> from(PyObject* obj);
};

// A str lower-cased by Python's own str.lower() (full Unicode mapping), as
// UTF-8. Option names (distances, linkages, kernels ...) are read this way.
struct LowerName {
    std::string text;
};
template <>
struct Convert<LowerName> {
    static PyResult<LowerName> from(PyObject* obj);
};

// Any object, borrowed for the call.
struct AnyObject {
    PyObject* obj;
};
template <>
struct Convert<AnyObject> {
    static PyResult<AnyObject> from(PyObject* obj) { return AnyObject{obj}; }
};

}  // namespace py
