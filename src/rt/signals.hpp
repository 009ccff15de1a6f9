// Python-level signal handlers installed for a stretch of code.
//
// Only the main thread may set handlers (signal.signal refuses any other), so
// elsewhere a ScopedSignalHandler does nothing. The previous handler comes
// back with restore() or, at the latest, when the object goes; a handler set
// outside Python reads back as None and is restored as the default action.
//
// Python runs the handlers of signals that came in meanwhile before it
// changes a handler, and a handler that raises (Ctrl-C's interrupt) makes the
// change fail. Such a signal is not lost: the change is made again once the
// handler has run, and restore() then raises what the handler raised; the
// destructor, which must not raise, keeps an error already on its way out.
//
// A handler written in C++ has no frame of its own: it runs in the frame the
// signal interrupted, and what it raises surfaces there. It must not import
// (an import from C++ uses that frame's builtins, empty in a namedtuple's
// constructor), and a stop it stands for must not become an ordinary error
// that the interrupted code's `except Exception` swallows.
#pragma once

#include <optional>

#include "rt/rt.hpp"

namespace talvex::rt {

inline bool on_main_thread() {
    nb::object threading = import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Whether the signal `signame` (its name in the signal module) exists here
// and has its default action now. A stop that is not the system's default
// way out (a hang-up) is taken over only then: one ignored on purpose (nohup)
// or handled by the program itself is left as it is.
inline bool default_action(const char *signame) {
    nb::object signal = import("signal");
    if (!nb::hasattr(signal, signame)) return false;
    return signal.attr("getsignal")(signal.attr(signame)).is(signal.attr("SIG_DFL"));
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
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            restore();
        } catch (nb::python_error &) {
            // what a pending signal's handler raised: the error on its way out wins
        } catch (...) {
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

    // Put the previous handler back now (once); raises what the handler of a
    // signal that came in meanwhile raised, after the handler is back.
    void restore() {
        if (!signal_.is_valid()) return;
        nb::object signal = std::move(signal_);
        signal_ = nb::object();
        nb::object previous = previous_.is_none() ? nb::object(signal.attr("SIG_DFL")) : previous_;
        std::optional<nb::python_error> raised;
        // Each failed change has run the handlers of the signals pending then.
        for (int attempt = 0; attempt < 16; ++attempt) {
            try {
                signal.attr("signal")(signum_, previous);
                break;
            } catch (nb::python_error &e) {
                if (!raised) raised.emplace(std::move(e));
            }
        }
        if (raised) throw std::move(*raised);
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
