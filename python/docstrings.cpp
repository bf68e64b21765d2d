#include "docstrings.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace py {
namespace {

// A summary is a run of blocks of text, joined by blank lines: kParts[first]
// to kParts[first + count - 1] index kBlocks. A text that several summaries
// share (a family's rules, the rules of every function) is one block, held once.
struct Summary {
    const char* key;
    std::uint32_t first;
    std::uint32_t count;
};

// Defines kBlocks, kParts and kSummaries (sorted by key: the generator writes
// them in that order).
#include "docstrings.inc"

struct OwnTexts {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> texts;
};

// Lives as long as the process: docstrings are made while classes and
// functions are created, possibly from more than one interpreter.
OwnTexts& own_texts() {
    static OwnTexts* t = new OwnTexts;
    return *t;
}

}  // namespace

std::string doc_summary(std::string_view key) {
    auto at = std::lower_bound(std::begin(kSummaries), std::end(kSummaries), key,
                               [](const Summary& s, std::string_view k) { return std::string_view(s.key) < k; });
    if (at == std::end(kSummaries) || std::string_view(at->key) != key) return {};
    std::string text;
    for (std::uint32_t i = 0; i < at->count; ++i) {
        if (i > 0) text += "\n\n";
        text += kBlocks[kParts[at->first + i]];
    }
    return text;
}

std::string composed_doc(std::string_view key, std::string_view signature_head, std::string_view own) {
    {
        OwnTexts& t = own_texts();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.texts.insert_or_assign(std::string(key), std::string(own));
    }
    const std::string summary = doc_summary(key);
    std::string doc(signature_head);
    doc += own;
    if (!own.empty() && !summary.empty()) doc += "\n\n";
    doc += summary;
    return doc;
}

std::pair<std::string_view, std::string_view> split_signature(std::string_view name, std::string_view doc) {
    constexpr std::string_view separator = "\n--\n\n";
    if (doc.size() > name.size() && doc.substr(0, name.size()) == name && doc[name.size()] == '(') {
        std::size_t end = doc.find(separator);
        if (end != std::string_view::npos) {
            end += separator.size();
            return {doc.substr(0, end), doc.substr(end)};
        }
    }
    return {std::string_view(), doc};
}

PyResult<PyRef> own_docs() {
    std::map<std::string, std::string, std::less<>> texts;
    {
        OwnTexts& t = own_texts();
        std::lock_guard<std::mutex> lock(t.mutex);
        texts = t.texts;
    }
    PyRef dict = expect_object(PyDict_New());
    for (const auto& [key, text] : texts) {
        PyRef value = expect_object(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (PyDict_SetItemString(dict.get(), key.c_str(), value.get()) < 0) return fetch_error();
    }
    return dict;
}

}  // namespace py
