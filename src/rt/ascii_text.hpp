// Fast comparisons of order sides and similar short words without a round
// trip through str.lower()/str.upper(). Only exact, plain-ASCII texts are
// decided here: anything else returns nullopt and the caller asks Python,
// whose Unicode case mapping then holds.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

// Whether `text` equals `lower_word` (lower-case ASCII) ignoring ASCII case.
inline std::optional<bool> ascii_equals_nocase(nb::handle text, std::string_view lower_word) {
    PyObject *s = text.ptr();
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return std::nullopt;
    if ((size_t)PyUnicode_GET_LENGTH(s) != lower_word.size()) return false;
    const char *c = (const char *)PyUnicode_DATA(s);
    for (size_t i = 0; i < lower_word.size(); ++i) {
        char ch = c[i];
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
        if (ch != lower_word[i]) return false;
    }
    return true;
}

}  // namespace talvex::rt
