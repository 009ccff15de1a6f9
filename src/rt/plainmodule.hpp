// A module entry point like NB_MODULE whose load errors reach the importer
// unchanged.
//
// NB_MODULE wraps every error of the module body in an ImportError ("Encountered
// an error while initializing the extension."). A module whose load is meant to
// fail with the interpreter's own error (a ValueError from a bad environment
// value, an outside library's own error) uses TALVEX_MODULE instead: the body's
// Python error is restored as it was raised and import fails with it.
#pragma once

#include "rt/rt.hpp"

#include <nanobind/nanobind.h>

#define TALVEX_MODULE_IMPL(name, variable)                                           \
    static void talvex_##name##_exec_impl(nanobind::module_);                        \
    static int talvex_##name##_exec(PyObject *m) {                                   \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);     \
        if (!nanobind::detail::internals) return -1;                                 \
        try {                                                                        \
            talvex::rt::install_error_texts();                                       \
            talvex_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));       \
            return 0;                                                                \
        } catch (nanobind::python_error &e) {                                        \
            e.restore();                                                             \
        } catch (const std::exception &e) {                                          \
            PyErr_SetString(PyExc_ImportError, talvex::rt::cpp_error_text(e));       \
        }                                                                            \
        return -1;                                                                   \
    }                                                                                \
    static PyObject *talvex_##name##_def = nullptr;                                  \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);             \
    extern "C" PyObject *PyInit_##name(void) {                                       \
        nanobind::detail::init_singletons();                                         \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;               \
        if (!talvex_##name##_def)                                                    \
            talvex_##name##_def = NB_CALL(module_new)(#name, nullptr,                \
                                                      (void *)talvex_##name##_exec, \
                                                      NB_ABI_MINOR_TAG);             \
        return talvex_##name##_def;                                                  \
    }                                                                                \
    void talvex_##name##_exec_impl(nanobind::module_ variable)

#define TALVEX_MODULE(name, variable) TALVEX_MODULE_IMPL(name, variable)
