// Crash-safe writes of state files (paper accounts, session records, ...).
//
// Usage from any module (all functions need the GIL):
//
//     #include "rt/atomic_file.hpp"
//     nb::object text = rt::import("json").attr("dumps")(record, "indent"_a = 2);  // serialise first
//     rt::atomic_write_text(path, text);       // replaces `path` whole, or leaves it untouched
//     rt::append_text(registry, line_with_newline);  // one whole line at the end of an append-only file
//     nb::object content = rt::read_text(path);        // open(path, encoding="utf-8").read()
//
// atomic_write_text / atomic_write_bytes: the content is encoded before the
// disk is touched; it goes to a fresh temporary file in the target's own
// directory (".<name>.<random>.tmp", created exclusively with the usual
// 0666 & ~umask mode, or the mode of the file it replaces), is flushed and
// fsync'ed, and is then moved over the target with os.replace, which is atomic
// on POSIX file systems. A failure at any point removes the temporary file and
// propagates; readers only ever see the old document or the new one.
//
// Everything goes through the interpreter's `os` module, looked up at each
// call, so callers and tests may patch os.replace / os.fsync to simulate
// failures. `path` is anything os.fspath accepts. Text is written as a file
// opened in text mode would write it: "\n" becomes os.linesep.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

namespace detail {
// `text` encoded the way open(path, "w", encoding=...) would write it.
inline nb::object encode_text(nb::handle text, const char *encoding) {
    if (!PyUnicode_Check(text.ptr())) raise_arg_type("text", "str", text);
    nb::object os = import("os");
    nb::object s = nb::borrow(text);
    nb::object linesep = os.attr("linesep");
    if (!nb::str("\n").equal(linesep)) s = s.attr("replace")("\n", linesep);
    return s.attr("encode")(encoding);
}

// Write every byte of `data` to the descriptor (os.write may write less).
inline void write_all(nb::handle os, nb::handle fd, nb::handle data) {
    nb::object view = nb::steal(PyMemoryView_FromObject(data.ptr()));
    if (!view.is_valid()) throw_current();
    Py_ssize_t total = PyObject_Length(view.ptr()), done = 0;
    nb::object write = os.attr("write");
    while (done < total) {
        nb::object chunk = nb::steal(PySequence_GetSlice(view.ptr(), done, total));
        if (!chunk.is_valid()) throw_current();
        Py_ssize_t n = nb::cast<Py_ssize_t>(write(fd, chunk));
        if (n <= 0) raise(PyExc_OSError, "short write");
        done += n;
    }
}

inline int os_flag(nb::handle os, const char *name) {
    nb::object v = nb::getattr(os, name, nb::int_(0));
    return nb::cast<int>(v);
}

// fsync a directory so that a rename in it survives a crash; not every file
// system allows it, so failures are ignored.
inline void fsync_dir_quietly(nb::handle os, nb::handle dir) {
    try {
        nb::object fd = os.attr("open")(dir, os_flag(os, "O_RDONLY") | os_flag(os, "O_DIRECTORY"));
        try {
            os.attr("fsync")(fd);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) { os.attr("close")(fd); throw; }
        }
        os.attr("close")(fd);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}
}  // namespace detail

// Replace the file at `path` with `data` (bytes-like) atomically.
inline void atomic_write_bytes(nb::handle path, nb::handle data) {
    nb::object os = import("os");
    nb::object ospath = os.attr("path");
    nb::object target = os.attr("fspath")(path);
    nb::object dir = ospath.attr("dirname")(target);
    nb::object name = ospath.attr("basename")(target);
    if (!arg_bool(dir)) dir = nb::str(".");
    nb::object token_hex = import("secrets").attr("token_hex");
    int flags = detail::os_flag(os, "O_WRONLY") | detail::os_flag(os, "O_CREAT") | detail::os_flag(os, "O_EXCL") |
                detail::os_flag(os, "O_CLOEXEC") | detail::os_flag(os, "O_BINARY");

    nb::object tmp, fd;
    for (int attempt = 0;; ++attempt) {
        tmp = ospath.attr("join")(dir, nb::str(".{}.{}.tmp").attr("format")(name, token_hex(6)));
        try {
            fd = os.attr("open")(tmp, flags, 0666);
            break;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 16) throw;
        }
    }
    try {
        detail::write_all(os, fd, data);
        os.attr("fsync")(fd);
        nb::object closing = fd;
        fd = nb::object();
        os.attr("close")(closing);
        // Keep the permissions of the file being replaced, as rewriting it in place would.
        try {
            nb::object mode = import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
            os.attr("chmod")(tmp, mode);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        os.attr("replace")(tmp, target);
    } catch (...) {
        // Clean up without losing the original error.
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        if (fd.is_valid()) {
            PyObject *r = PyObject_CallMethod(os.ptr(), "close", "O", fd.ptr());
            Py_XDECREF(r);
            PyErr_Clear();
        }
        PyObject *r = PyObject_CallMethod(os.ptr(), "unlink", "O", tmp.ptr());
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(et, ev, tb);
        throw;
    }
    detail::fsync_dir_quietly(os, dir);
}

// Replace the file at `path` with `text` (a str) atomically; the text is
// encoded first, so an encoding error leaves the file untouched.
inline void atomic_write_text(nb::handle path, nb::handle text, const char *encoding = "utf-8") {
    nb::object data = detail::encode_text(text, encoding);
    atomic_write_bytes(path, data);
}

// The whole content of a text file, read as open(path, encoding=...).read()
// does (universal newlines); the file is closed on every path.
inline nb::object read_text(nb::handle path, const char *encoding = "utf-8") {
    nb::object f = import("io").attr("open")(path, "r", "encoding"_a = encoding);
    nb::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        PyObject *r = PyObject_CallMethod(f.ptr(), "close", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
        throw;
    }
    f.attr("close")();
    return text;
}

// Append `text` to the file at `path` (created when missing) in one write
// and fsync it. When an earlier append was cut short and left the file
// without a final line break, one is written first so that the new line
// stays a line of its own.
inline void append_text(nb::handle path, nb::handle text, const char *encoding = "utf-8") {
    nb::object os = import("os");
    nb::object data = detail::encode_text(text, encoding);
    int flags = detail::os_flag(os, "O_RDWR") | detail::os_flag(os, "O_CREAT") | detail::os_flag(os, "O_APPEND") |
                detail::os_flag(os, "O_CLOEXEC") | detail::os_flag(os, "O_BINARY");
    nb::object fd = os.attr("open")(path, flags, 0666);
    try {
        long long size = nb::cast<long long>(os.attr("fstat")(fd).attr("st_size"));
        if (size > 0 && nb::hasattr(os, "pread")) {
            nb::object last = os.attr("pread")(fd, 1, size - 1);
            if (!nb::bytes("\n", 1).equal(last)) {
                data = nb::steal(PySequence_Concat(nb::bytes("\n", 1).ptr(), data.ptr()));
                if (!data.is_valid()) throw_current();
            }
        }
        detail::write_all(os, fd, data);
        os.attr("fsync")(fd);
    } catch (...) {
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        PyObject *r = PyObject_CallMethod(os.ptr(), "close", "O", fd.ptr());
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(et, ev, tb);
        throw;
    }
    os.attr("close")(fd);
}

}  // namespace talvex::rt
