// Fast comparisons and upper-casing of order sides, symbols and similar short
// words without a round trip through str.lower()/str.upper(). Only exact,
// plain-ASCII texts are handled here: for anything else Python is asked,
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

// str.upper() of `text`: plain ASCII is done here, and text with no
// lower-case letter comes back as the same object; the rest by str.upper().
inline nb::object upper_text(nb::handle text) {
    PyObject *o = text.ptr();
    if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        const Py_UCS1 *c = PyUnicode_1BYTE_DATA(o);
        Py_ssize_t i = 0;
        while (i < n && !(c[i] >= 'a' && c[i] <= 'z')) ++i;
        if (i == n) return nb::borrow(text);
        PyObject *u = PyUnicode_New(n, 127);
        if (!u) throw_current();
        Py_UCS1 *out = PyUnicode_1BYTE_DATA(u);
        for (Py_ssize_t k = 0; k < n; ++k) out[k] = (c[k] >= 'a' && c[k] <= 'z') ? (Py_UCS1)(c[k] - 32) : c[k];
        return nb::steal(u);
    }
    return text.attr("upper")();
}

}  // namespace talvex::rt
