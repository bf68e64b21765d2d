/*
 * Matches the arguments of a Python call to the parameters of a text signature and converts Python
 * objects to C++ values. Description::parse turns a signature into ordered parameter lists, and
 * Call::match then puts each given object in the slot of its parameter, or returns the TypeError
 * to raise. Call::arg later finds the slot through index_of, falls back to make_default when it is
 * empty, and hands the object to a Convert specialisation. Slots are filled with plain pointers
 * and no reference is taken, so the caller's arguments must outlive the Call. The explain
 * functions record readable facts about argument values on the same Call.
 */
#include "args.hpp"

#include <cstring>

namespace py {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
    return s;
}

// Splits at top-level commas (outside quotes and brackets).
std::vector<std::string_view> split_params(std::string_view s) {
    // The pieces are views into s, so its text must outlive them. "a, b=(1, 2), c='x,y'" gives
    // three pieces, since the other commas lie at depth 1 or inside quotes.
    std::vector<std::string_view> out;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    auto last = trim(s.substr(start));
    // An empty tail is dropped, so "()" yields no parameters instead of one with an empty name.
    if (!last.empty()) out.push_back(last);
    return out;
}

// Joins names the way Python's own messages do: "'a'", "'a' and 'b'", "'a', 'b', and 'c'". An
// empty list gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else if (i + 1 == names.size()) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

PyErr type_error(std::string text) { return PyErr::lazy(PyExc_TypeError, std::move(text)); }

}  // namespace

Description Description::parse(std::string_view signature, const char* class_name) {
    Description d;
    // The first '(' and the last ')' bound the list, so brackets inside a default, as in "f(a=(1,
    // 2))", stay part of it.
    auto open = signature.find('(');
    auto close = signature.rfind(')');
    VN_CHECK(open != std::string_view::npos && close != std::string_view::npos && close > open,
             "malformed text signature");
    std::string name(signature.substr(0, open));
    d.call_name = class_name ? std::string(class_name) + "." + name + "()" : name + "()";
    bool kwonly = false;
    bool seen_optional = false;
    for (auto part : split_params(signature.substr(open + 1, close - open - 1))) {
        if (part == "*") {
            kwonly = true;
            continue;
        }
        if (part.starts_with("$")) continue;  // $self
        Param p;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            p.name = std::string(part);
        } else {
            p.name = std::string(trim(part.substr(0, eq)));
            p.default_text = std::string(trim(part.substr(eq + 1)));
            p.required = false;
        }
        if (kwonly) {
            d.keyword_only.push_back(std::move(p));
        } else {
            // Counts just the leading run of required parameters: "(a, b, c=None)" gives 2. This
            // is the lower bound that match checks and reports.
            if (p.required && !seen_optional) ++d.required_positional;
            if (!p.required) seen_optional = true;
            d.positional.push_back(std::move(p));
        }
    }
    // Call holds its slots in an array of kMaxParams entries that match indexes without a bounds
    // check, so the limit must be enforced here.
    VN_CHECK(d.size() <= kMaxParams, "too many parameters in a text signature");
    return d;
}

std::size_t Description::index_of(std::string_view name) const {
    for (std::size_t i = 0; i < size(); ++i)
        if (param(i).name == name) return i;
    api::fail_check("unknown parameter name " + std::string(name), __FILE__, __LINE__);
}

// Returns nothing on success. Problems are reported in a fixed order: too many positional
// arguments, then a repeated or unknown keyword, then missing positional parameters, then missing
// keyword-only ones. Slot i below P is positional[i], and slot P + i is keyword_only[i], the same
// order that Description::param uses.
std::optional<PyErr> Call::match(PyObject* const* args, Py_ssize_t nargs_signed, PyObject* kwnames) {
    const std::size_t P = d_.positional.size();
    const std::size_t R = d_.required_positional;
    const std::size_t n = static_cast<std::size_t>(nargs_signed);
    for (std::size_t i = 0; i < std::min(n, P); ++i) slots_[i] = args[i];
    if (n > P) {
        const char* verb = n == 1 ? "was" : "were";
        // With no optional positional parameters there is one exact count to name. Otherwise the
        // message gives a range: "f(a, b=None)" called with three arguments reads "takes from 1 to
        // 2 positional arguments but 3 were given".
        if (R == P) {
            return type_error(d_.call_name + " takes " + std::to_string(P) + " positional arguments but " +
                              std::to_string(n) + " " + verb + " given");
        }
        return type_error(d_.call_name + " takes from " + std::to_string(R) + " to " + std::to_string(P) +
                          " positional arguments but " + std::to_string(n) + " " + verb + " given");
    }
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In the fast-call layout the keyword values follow the positional ones in args, in
            // the order of kwnames.
            PyObject* value = args[nargs_signed + k];
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
            bool matched = false;
            if (utf8 == nullptr) {
                // A key with no UTF-8 form, such as one holding a lone surrogate, cannot equal a
                // parameter name. Its encoding error is dropped so that the unexpected-keyword
                // TypeError is reported instead.
                PyErr_Clear();
            } else {
                std::string_view kw(utf8, static_cast<std::size_t>(len));
                for (std::size_t i = 0; i < d_.keyword_only.size() && !matched; ++i) {
                    if (d_.keyword_only[i].name == kw) {
                        if (slots_[P + i] != nullptr)
                            return type_error(d_.call_name + " got multiple values for argument '" +
                                              std::string(kw) + "'");
                        slots_[P + i] = value;
                        matched = true;
                    }
                }
                for (std::size_t i = 0; i < P && !matched; ++i) {
                    if (d_.positional[i].name == kw) {
                        // The slot may have been filled by position: "f(a, b)" called as f(1, a=2)
                        // finds slot 0 taken and stops here.
                        if (slots_[i] != nullptr)
                            return type_error(d_.call_name + " got multiple values for argument '" +
                                              std::string(kw) + "'");
                        slots_[i] = value;
                        matched = true;
                    }
                }
            }
            if (!matched) {
                std::string shown = str_of(key).value_or("");
                return type_error(d_.call_name + " got an unexpected keyword argument '" + shown + "'");
            }
        }
    }
    auto missing = [&](const char* kind, std::vector<std::string> names) {
        return type_error(d_.call_name + " missing " + std::to_string(names.size()) + " required " + kind +
                          (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
    };
    // With n >= R the positional arguments alone fill the required slots. Below that, keywords may
    // have filled some: "f(a, b)" called as f(b=2) has n = 0 and R = 2, but just 'a' is listed as
    // missing.
    if (n < R) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < R; ++i)
            if (slots_[i] == nullptr) names.push_back(d_.positional[i].name);
        if (!names.empty()) return missing("positional", std::move(names));
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < d_.keyword_only.size(); ++i)
        if (d_.keyword_only[i].required && slots_[P + i] == nullptr) names.push_back(d_.keyword_only[i].name);
    if (!names.empty()) return missing("keyword", std::move(names));
    return std::nullopt;
}

// Builds the object for a default literal, trying in turn a boolean, a quoted string, an int and a
// float. Call::arg handles "None" before it gets here. Quoted text is taken as it stands, without
// processing escapes.
PyRef Call::make_default(const std::string& text) {
    if (text == "True") return PyRef::borrow(Py_True);
    if (text == "False") return PyRef::borrow(Py_False);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        return expect_object(PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2)));
    }
    // A point or exponent marks a float, and the letter n catches "nan" and "inf". So "10" becomes
    // an int, while "1e-05" goes straight to the float parser.
    bool is_int = text.find_first_of(".eEnN") == std::string::npos;
    if (is_int) {
        PyObject* v = PyLong_FromString(text.c_str(), nullptr, 10);
        if (v != nullptr) return PyRef::steal(v);
        // Text that does not parse as an int is still tried as a float, so the pending error must
        // not linger.
        PyErr_Clear();
    }
    PyRef s = expect_object(PyUnicode_FromString(text.c_str()));
    return expect_object(PyFloat_FromString(s.get()));
}

namespace {

// A float as Python's repr shows it ("-1.0", "nan", "1e-05").
std::string float_repr(double value) {
    // Format 'r' gives the shortest digits that read back as the same double, and the flag adds
    // ".0" to whole values, so 1 shows as "1.0". The buffer belongs to the caller and is released
    // with PyMem_Free.
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return std::to_string(value);
    }
    std::string out(text);
    PyMem_Free(text);
    return out;
}

}  // namespace

void explain_positive(Call& call, std::string_view name, std::uint64_t count) {
    if (count == 0) call.explain(std::string(name) + " = 0 is less than 1");
}

void explain_count(Call& call, std::string_view name, std::uint64_t count, std::size_t rows) {
    // Rows are checked first because with no data even a count of 1 is too large, and the empty
    // data is the more useful fact to report.
    if (rows == 0) {
        call.explain("data has no rows");
    } else if (count == 0) {
        explain_positive(call, name, count);
    } else if (count > rows) {
        call.explain(std::string(name) + " = " + std::to_string(count) + " is more than the " +
                     std::to_string(rows) + (rows == 1 ? " row" : " rows") + " of data");
    }
}

void explain_non_negative(Call& call, std::string_view name, double value) {
    const std::string shown = std::string(name) + " = " + float_repr(value);
    if (value != value) {
        call.explain(shown + " is not a number");
    } else if (value < 0) {
        call.explain(shown + " is negative");
    }
}

void explain_above(Call& call, std::string_view name, double value, double floor, std::string_view usual) {
    // Written as "return if above" so that NaN, for which every comparison is false, goes on to
    // the explanation.
    if (value > floor) return;
    std::string text = std::string(name) + " = " + float_repr(value) + " must be above " + float_repr(floor);
    if (!usual.empty()) text += " (" + std::string(usual) + ")";
    call.explain(std::move(text));
}

PyErr refused_number(std::string_view name, double value, std::string_view range) {
    return PyErr::lazy(PyExc_ValueError,
                       std::string(name) + " must be " + std::string(range) + "; got " + float_repr(value));
}

void explain_other_precision(Call& call, std::string_view name, bool is_single) {
    // is_single is the precision the call wants, so the object given holds the other one.
    const char* given = is_single ? "float64" : "float32";
    const char* wanted = is_single ? "_f32" : "_f64";
    call.explain(std::string(name) + " holds " + given + " points; " + call.description().call_name +
                 " needs one built by a " + wanted + " builder");
}

namespace {

// An int as a note shows it: its digits, or its sign and size in bits when
// it is too long to read.
std::string int_shown(PyObject* index, bool negative) {
    constexpr long long kMaxShownBits = 128;
    PyRef bits = PyRef::steal(PyObject_CallMethod(index, "bit_length", nullptr));
    long long count = bits ? PyLong_AsLongLong(bits.get()) : -1;
    if (count == -1) PyErr_Clear();
    // Up to 128 bits the digits are shown, at most 39 of them. 2**200 needs 201 bits and becomes
    // "an int of 201 bits". If the bit length cannot be read, count is -1 and no size is given.
    if (count >= 0 && count <= kMaxShownBits)
        if (auto digits = str_of(index)) return *digits;
    return std::string(negative ? "a negative int" : "an int") +
           (count >= 0 ? " of " + std::to_string(count) + " bits" : "");
}

// The OverflowError of an int (`index`) that does not fit a 64-bit
// integer, with the value note that says the int and the range it must lie in.
PyErr int_out_of_range(PyObject* index, bool is_unsigned) {
    // The pending error is taken out before any further Python call, because the calls below may
    // set and clear errors of their own.
    PyErr err = fetch_error();
    if (err.type() != PyExc_OverflowError) return err;
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (small == -1 && PyErr_Occurred()) PyErr_Clear();
    // When the int does not fit a long long, overflow carries its sign. When it fits, small does:
    // -5 refused as unsigned has overflow 0 and small -5.
    const bool negative = overflow < 0 || (overflow == 0 && small < 0);
    const std::string shown = int_shown(index, negative);
    if (!is_unsigned) return std::move(err).with_value_note(shown + ": must lie within -2**63 .. 2**63 - 1");
    if (negative) return std::move(err).with_value_note(shown + ": must not be negative (an integer 0 .. 2**64 - 1)");
    return std::move(err).with_value_note(shown + ": must be at most 2**64 - 1");
}

}  // namespace

PyErr name_array_argument(const char* name, PyObject* obj, PyErr err, const char* one_d) {
    std::string detail;
    if (one_d != nullptr && obj != nullptr && obj != Py_None) {
        PyRef ndim = PyRef::steal(PyObject_GetAttrString(obj, "ndim"));
        if (ndim && PyLong_Check(ndim.get()) && PyLong_AsLong(ndim.get()) == 1)
            detail = std::string("is 1-D: ") + one_d;
        // The ndim probe is only a hint. An object without that attribute, or with an odd one,
        // must not leave an error behind to replace err.
        if (PyErr_Occurred()) PyErr_Clear();
    }
    return name_argument(name, std::move(err), detail);
}

PyResult<std::uint64_t> Convert<std::uint64_t>::from(PyObject* obj) {
    // PyNumber_Index accepts ints and objects with __index__ but refuses floats, so 3.0 is not
    // silently taken as a count.
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return fetch_error();
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error value equals 2**64 - 1, which is also a valid result, so only a pending exception
    // tells failure apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return int_out_of_range(index.get(), true);
    return static_cast<std::uint64_t>(v);
}

PyResult<std::int64_t> Convert<std::int64_t>::from(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return fetch_error();
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return int_out_of_range(index.get(), false);
    return static_cast<std::int64_t>(v);
}

PyResult<double> Convert<double>::from(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return fetch_error();
    return v;
}

PyResult<float> Convert<float>::from(PyObject* obj) {
    auto d = Convert<double>::from(obj);
    if (!d) return std::move(d).error();
    return static_cast<float>(*d);
}

PyResult<bool> Convert<bool>::from(PyObject* obj) {
    // Truthiness is not enough: 1 or a non-empty list is refused with a cast error. Only the two
    // singletons and NumPy booleans pass.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy booleans: a type of module "numpy" named "bool_" or "bool".
    const char* tp_name = Py_TYPE(obj)->tp_name;
    if (std::strcmp(tp_name, "numpy.bool_") == 0 || std::strcmp(tp_name, "numpy.bool") == 0) {
        auto* number = Py_TYPE(obj)->tp_as_number;
        if (number == nullptr || number->nb_bool == nullptr) {
            return PyErr::lazy(PyExc_TypeError, "object of type '" + type_qualname(obj) +
                                                    "' does not define a '__bool__' conversion");
        }
        int truth = number->nb_bool(obj);
        if (truth < 0) return fetch_error();
        return truth != 0;
    }
    return cast_error(obj, "bool");
}

PyResult<std::string> Convert<std::string>::from(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return cast_error(obj, "str");
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (utf8 == nullptr) return fetch_error();
    // The length is passed on so that embedded null characters survive. The UTF-8 buffer belongs
    // to obj, hence the copy.
    return std::string(utf8, static_cast<std::size_t>(len));
}

PyResult<LowerName> Convert<LowerName>::from(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return cast_error(obj, "str");
    // Calls lower through the str type itself, so an override in a str subclass is not used.
    PyRef lowered = PyRef::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", obj));
    if (!lowered) return fetch_error();
    auto text = Convert<std::string>::from(lowered.get());
    if (!text) return std::move(text).error();
    return LowerName{std::move(text).value()};
}

}  // namespace py
