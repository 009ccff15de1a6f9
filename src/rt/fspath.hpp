// File-system paths for native I/O: the bytes form of anything os.fspath
// accepts, and OSError raising from an errno with the interpreter's own
// subclass choice (FileNotFoundError, PermissionError, IsADirectoryError...).
#pragma once

#include <cerrno>
#include <string>

#include "rt/rt.hpp"

namespace talvex::rt {

// os.fsencode(os.fspath(path)) as a C++ string (str, bytes or path objects).
inline std::string fs_path(nb::handle path) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw_current();
    nb::object owner = nb::steal(bytes);
    return std::string(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
}

// Raise OSError(err) for `path` (file-system bytes), as open() would.
[[noreturn]] inline void raise_os_error(int err, const std::string &path) {
    nb::object shown = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
    if (!shown.is_valid()) throw_current();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
    throw_current();
}

}  // namespace talvex::rt
