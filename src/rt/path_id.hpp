// Checks of ids that go into file paths, made on the Python text itself.
//
// rt::check_path_id works on UTF-8 bytes, which a text holding lone
// surrogates (how Python carries file-name bytes that did not decode) does
// not have. These overloads accept any text: encodable text goes through
// rt::check_path_id unchanged, and other text is searched for the separator
// and NUL directly (such text is never empty, "." or "..").
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

// Whether the text `id` may stand in a file path (see check_path_id).
inline bool path_id_ok(nb::handle id, bool whole_segment) {
    PyObject *s = id.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_FindChar(s, '/', 0, n, 1) != -1 || PyUnicode_FindChar(s, 0, 0, n, 1) != -1) return false;
    if (!whole_segment) return true;
    if (n == 0) return false;
    if (n > 2) return true;
    return PyUnicode_CompareWithASCIIString(s, ".") != 0 && PyUnicode_CompareWithASCIIString(s, "..") != 0;
}

// check_path_id for a Python text (the caller has checked that it is one).
inline void check_path_id(const char *what, nb::handle id, bool whole_segment) {
    Py_ssize_t n = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(id.ptr(), &n))
        return check_path_id(what, std::string(utf8, (size_t)n), whole_segment);
    PyErr_Clear();
    if (path_id_ok(id, whole_segment)) return;
    raise_value_error(std::string("Invalid ") + what + " " + nb::cast<std::string>(nb::str(nb::repr(id))) +
                      ": ids must not contain path separators or NUL");
}

}  // namespace talvex::rt
