// Docstrings: the module's own text of each function, class and method,
// followed by its summary from the reference (the table in docstrings.inc,
// written by tools/make-reference from docs/families/*.md).
#pragma once

#include <string>
#include <string_view>

#include "frame.hpp"

namespace py {

// The reference summary of `key` ("lloyd_f64", "SearchIndex",
// "SearchIndex.knn"): its blocks joined by blank lines, "" when the table
// has none.
std::string doc_summary(std::string_view key);

// The docstring of `key`: `signature_head` (a text signature with its
// separator, "name(args)\n--\n\n", or "" for none), then the own text, then
// the summary, the two separated by a blank line. Records the own text for
// own_docs().
std::string composed_doc(std::string_view key, std::string_view signature_head, std::string_view own);

// Splits a docstring that may start with a text signature ("name(...)\n--\n\n")
// into the signature head and the rest.
std::pair<std::string_view, std::string_view> split_signature(std::string_view name, std::string_view doc);

// A new dict of every own text recorded so far: key -> own text (without the
// signature), as `__doc__` showed it before summaries were appended. The
// reference generator reads it, so that what it writes does not depend on
// what it wrote before.
PyResult<PyRef> own_docs();

}  // namespace py
