// Python-level signal handlers installed for a stretch of code.
//
// Only the main thread may set handlers (signal.signal refuses any other), so
// elsewhere a ScopedSignalHandler does nothing. The previous handler comes
// back when the object goes; a handler set outside Python reads back as None
// and is restored as the default action.
#pragma once

#include "rt/rt.hpp"

namespace talvex::rt {

inline bool on_main_thread() {
    nb::object threading = import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

class ScopedSignalHandler {
public:
    // `signame`: the name in the signal module ("SIGTERM"); `handler`: a
    // callable (signum, frame) or one of the module's SIG_* values; None
    // (a handler set outside Python, as getsignal reports it) changes nothing.
    ScopedSignalHandler(const char *signame, nb::handle handler) {
        if (handler.is_none() || !on_main_thread()) return;
        nb::object signal = import("signal");
        nb::object signum = signal.attr(signame);
        previous_ = signal.attr("signal")(signum, handler);
        signal_ = std::move(signal);
        signum_ = std::move(signum);
    }
    ~ScopedSignalHandler() {
        if (!signal_.is_valid()) return;
        // Restored with the C API only (nothing may throw here), keeping any
        // error on its way out.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *previous = previous_.is_none() ? PyObject_GetAttrString(signal_.ptr(), "SIG_DFL")
                                                 : Py_NewRef(previous_.ptr());
        PyObject *r = previous ? PyObject_CallMethod(signal_.ptr(), "signal", "OO", signum_.ptr(), previous) : nullptr;
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        Py_XDECREF(previous);
        PyErr_Restore(type, value, tb);
    }
    ScopedSignalHandler(const ScopedSignalHandler &) = delete;
    ScopedSignalHandler &operator=(const ScopedSignalHandler &) = delete;

    // The handler in place before (invalid when nothing was installed).
    nb::handle previous() const { return previous_; }

    // Put `handler` in place when the object goes, instead of the one found.
    void restore_instead(nb::handle handler) {
        if (signal_.is_valid()) previous_ = nb::borrow(handler);
    }

private:
    nb::object signal_, signum_, previous_;
};

}  // namespace talvex::rt
