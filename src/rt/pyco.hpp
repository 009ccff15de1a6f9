// C++20 coroutines that asyncio runs as native coroutines.
//
// A coroutine function returns rt::Coro (its result is the `co_return` value)
// or rt::CoroNone (returns None: `co_return;` or falling off the end; a
// rt::Coro body must end in `co_return value;`). Calling it creates a Python
// coroutine object; the body starts at the first send(), as for `async def`.
// Expose it with nanobind as an ordinary function:
//
//     rt::Coro fetch_quote(nb::object self, nb::object symbol) {
//         rt::Local ws = self.attr("_ws");
//         nb::object recv = ws.attr("recv")();
//         nb::object msg = co_await rt::await(std::move(recv));   // yield from
//         co_return msg;
//     }
//     m.def("fetch_quote", &fetch_quote, "self"_a, "symbol"_a);   // -> coroutine
//
// The object is accepted by asyncio.iscoroutine and so by asyncio.run,
// create_task, ensure_future, gather, wait_for and run_coroutine_threadsafe,
// under the C Task and the pure-Python one. Its __name__/__qualname__ default
// to the C++ function's name; set them with `.named(...)` or by assignment.
//
// `co_await rt::await(x)` is `yield from x.__await__()`: futures the delegate
// yields go up to the Task unchanged, its result is the value, its exception
// is thrown in the body as nb::python_error (inspect it with e.matches(...),
// rt::is_cancelled(e), rt::is_error(e); re-raise with `throw;` or absorb it).
// Task.cancel() and close() reach the delegate first, so its `finally` blocks
// run. An exception leaving the body is raised to the awaiter: nb::python_error
// as itself, other C++ exceptions as nanobind translates them for plain
// functions (std::exception -> RuntimeError with its text).
//
// Rules for bodies (the first three are checked by the compiler):
//  - Parameters are taken by value and own their references (nb::object, not
//    nb::handle; no references): the body runs after the call has returned.
//  - No member-function or capturing-lambda coroutines on objects with state:
//    nothing keeps the object alive while the body runs. Write a free function
//    taking `nb::object self`. (A capturing lambda cannot be detected: don't.)
//  - rt::Local / rt::Outcome / rt::AsyncWith are body locals, never parameters.
//  - Python references held across a co_await must be visible to the garbage
//    collector, or a cycle through a Task is never collected: parameters are
//    visible automatically; hold other references in rt::Local (an nb::object
//    that registers itself with the running coroutine), not in nb::object.
//    The delegate being awaited is always visible.
//  - co_await named values: `co_await rt::await(x)` or, to hand the reference
//    over, `co_await rt::await(std::move(x))`. Build the awaitable in a
//    statement of its own; no lambdas, accessors or other temporaries with
//    destructors inside a co_await expression (g++ 12 miscompiles some, and
//    a temporary held across the suspension is invisible to the collector).
//  - C++ forbids co_await inside a catch block. To await after catching (e.g.
//    cleanup after a cancellation), use rt::try_await, which never throws:
//        rt::Outcome r = co_await rt::try_await(std::move(aw));
//        if (r.cancelled()) {
//            nb::object bye = ws.attr("close")();
//            co_await rt::await(std::move(bye));
//            r.rethrow();
//        }
//    or record the exception with rt::Outcome::caught() in the catch block.
//  - `catch (...)` and `catch (const std::exception &)` also catch
//    CancelledError and GeneratorExit: re-raise what is not meant for you
//    (rt::is_error(e) is true only for Exception subclasses). A body that
//    awaits again after GeneratorExit makes close() raise "coroutine ignored
//    GeneratorExit", as in Python.
//  - `async with`: rt::AsyncWith; `async for`: rt::aiter / rt::anext.
//    Blocking work on a worker thread:
//        nb::object job = rt::to_thread(callable);
//        nb::object r = co_await rt::await(std::move(job));
#pragma once

#include "rt/rt.hpp"

#include <array>
#include <coroutine>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvex::rt {

class Coro;
class CoroNone;
class Local;
class Outcome;
class AsyncWith;

namespace coro_detail {

struct PromiseBase;

// The running body's promise, for rt::Local registration (set around every
// resumption; bodies only run with the GIL held).
inline thread_local PromiseBase *current = nullptr;

// ---------------------------------------------------------------- error state

// Take the raised exception as one owned, normalised instance carrying its
// traceback (null when none is set).
inline PyObject *fetch_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
#endif
}

// Raise `exc` (an exception instance; the reference is stolen).
inline void restore_error(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc)), exc, tb);
#endif
}

// The error indicator set aside untouched (not normalised) and put back, as
// a finaliser must leave it.
struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc;
    SavedError() noexcept : exc(PyErr_GetRaisedException()) {}
    void restore() noexcept { PyErr_SetRaisedException(exc); }
#else
    PyObject *type, *value, *tb;
    SavedError() noexcept { PyErr_Fetch(&type, &value, &tb); }
    void restore() noexcept { PyErr_Restore(type, value, tb); }
#endif
};

// A StopIteration leaving the body becomes RuntimeError("coroutine raised
// StopIteration") caused by it, as for `async def`, so that it cannot end the
// awaiter's loop (reference stolen and returned).
inline PyObject *wrap_stop_iteration(PyObject *e) noexcept {
    if (!PyErr_GivenExceptionMatches(e, PyExc_StopIteration)) return e;
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *wrapped = fetch_error();
    PyException_SetCause(wrapped, Py_NewRef(e));
    PyException_SetContext(wrapped, e);
    return wrapped;
}

// StopIteration(value) as an explicit instance, so that a tuple or an
// exception result reaches the caller as one value (reference stolen).
inline void set_stop_iteration(PyObject *value) noexcept {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// When the raised error is StopIteration (or none is set), take its value and
// return true; otherwise leave the error set and return false.
inline bool fetch_stop_value(PyObject **value) noexcept {
    if (!PyErr_Occurred()) {
        *value = Py_NewRef(Py_None);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyObject *exc = fetch_error();
    PyObject *v = ((PyStopIterationObject *)exc)->value;
    *value = Py_NewRef(v ? v : Py_None);
    Py_DECREF(exc);
    return true;
}

// A C++ exception as the Python error nanobind would raise for it from a
// plain function (registered translators included): the exception is
// rethrown inside a tiny nanobind function that is called once.
inline thread_local std::exception_ptr pending_cpp_exception;

inline void set_error_from_cpp(std::exception_ptr e) noexcept {
    static PyObject *rethrow = [] {
        nb::object fn = nb::cpp_function([]() {
            std::exception_ptr p = std::move(pending_cpp_exception);
            pending_cpp_exception = nullptr;
            std::rethrow_exception(p);
        });
        return fn.release().ptr();  // deliberately leaked: lives as long as the module
    }();
    pending_cpp_exception = std::move(e);
    PyObject *r = PyObject_CallNoArgs(rethrow);
    pending_cpp_exception = nullptr;
    Py_XDECREF(r);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "coroutine failed with an untranslatable C++ exception");
}

// The exception in flight (inside a catch handler) as an owned Python
// exception instance.
inline PyObject *exception_in_flight() noexcept {
    if (!std::current_exception()) {
        PyErr_SetString(PyExc_SystemError, "no exception is being handled");
        return fetch_error();
    }
    try {
        throw;
    } catch (nb::python_error &e) {
        // Not e.restore(): that empties the exception, which the handler may
        // still re-raise with `throw;`.
        if (PyObject *v = e.value().ptr()) return Py_NewRef(v);
        PyErr_SetString(PyExc_SystemError, "the exception was already raised in Python");
    } catch (...) {
        set_error_from_cpp(std::current_exception());
    }
    PyObject *exc = fetch_error();
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "coroutine failed without an exception");
        exc = fetch_error();
    }
    return exc;
}

// Raise `exc` (reference stolen) as a C++ exception carrying it.
[[noreturn]] inline void throw_error(PyObject *exc) {
    restore_error(exc);
    throw nb::python_error();
}

// ---------------------------------------------------------------- the Python object

struct CoroObject {
    PyObject_HEAD
    PromiseBase *promise;            // null once the body has finished or was closed
    std::coroutine_handle<> handle;  // the C++ frame, owned by this object
    PyObject *name;                  // __name__ / __qualname__, computed on first use
    PyObject *qualname;
    const char *signature;           // the compiler's name of the C++ function
    PyObject *weakrefs;
    bool started;
    bool running;
    bool adopted;                    // the frame's storage belongs to this object
};

// The C++ frame lives in the coroutine object itself, after the fields (one
// allocation per coroutine, as for `async def`).
inline constexpr size_t kFrameOffset = (sizeof(CoroObject) + 15) & ~size_t(15);

PyTypeObject *coro_type();
inline bool suspended_in_await(CoroObject *c);

// A generator made awaitable by @types.coroutine.
inline bool is_iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
    PyObject *code = PyObject_GetAttrString(o, "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool flag = PyCode_Check(code) && (((PyCodeObject *)code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return flag;
}

// The iterator of an awaitable (new reference), as
// _PyCoro_GetAwaitableIter computes it.
inline PyObject *get_awaitable_iter(PyObject *o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Py_NewRef(o);
    PyTypeObject *t = Py_TYPE(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject *it = getter(o);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Where an awaitable comes from: the interpreter words its errors by it.
enum class AwaitKind { plain, aenter, aexit, anext };

// A coroutine suspended in an await of its own: `await` refuses it. For
// `async def` coroutines this reads cr_await through its C getter (no
// attribute look-up on the hot path).
inline bool being_awaited(PyObject *it) {
    if (PyCoro_CheckExact(it)) {
        static const PyGetSetDef *cr_await = [] {
            for (const PyGetSetDef *d = PyCoro_Type.tp_getset; d && d->name; ++d)
                if (std::string_view(d->name) == "cr_await") return d;
            return (const PyGetSetDef *)nullptr;
        }();
        if (!cr_await || !cr_await->get) return false;
        PyObject *yf = cr_await->get(it, cr_await->closure);
        if (!yf) {
            PyErr_Clear();
            return false;
        }
        bool awaiting = yf != Py_None;
        Py_DECREF(yf);
        return awaiting;
    }
    if (Py_TYPE(it) == coro_type()) return suspended_in_await((CoroObject *)it);
    return false;
}

// `await obj`: the iterator to delegate to (new reference), as the
// interpreter's GET_AWAITABLE (or GET_ANEXT) computes it, with its errors.
inline PyObject *awaitable_iter(PyObject *o, AwaitKind kind = AwaitKind::plain) {
    PyObject *it = get_awaitable_iter(o);
    if (!it) {
        PyTypeObject *t = Py_TYPE(o);
        if (kind == AwaitKind::anext) {
            PyObject *cause = fetch_error();
            PyErr_Format(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                         t->tp_name);
            if (cause) {
                PyObject *exc = fetch_error();
                PyException_SetCause(exc, Py_NewRef(cause));
                PyException_SetContext(exc, cause);
                restore_error(exc);
            }
        } else if (kind != AwaitKind::plain && !(t->tp_as_async && t->tp_as_async->am_await)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "'async with' received an object from %s that does not implement __await__: %.100s",
                         kind == AwaitKind::aenter ? "__aenter__" : "__aexit__", t->tp_name);
        }
        return nullptr;
    }
    if (kind != AwaitKind::anext && being_awaited(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return it;
}

// PyIter_Send, calling the am_send slot directly when there is one (native
// coroutines, Futures and our own coroutines all have it).
inline PySendResult send_to(PyObject *it, PyObject *arg, PyObject **out) {
    PyAsyncMethods *am = Py_TYPE(it)->tp_as_async;
    if (am && am->am_send) return am->am_send(it, arg, out);
    return PyIter_Send(it, arg, out);
}

// close() of a delegate, as `yield from` closes it: 0, or -1 with the error set.
inline int close_iter(PyObject *it) {
    PyObject *meth = PyObject_GetAttrString(it, "close");
    if (!meth) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(it);
        return 0;
    }
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// ---------------------------------------------------------------- the promise

// What co_await hands to the promise: an owned reference to an awaitable.
struct Pending {
    PyObject *awaitable;
    AwaitKind kind = AwaitKind::plain;
};
struct PendingTry {
    PyObject *awaitable;
};
struct PendingExit {
    AsyncWith *manager;
    PyObject *awaitable;
};
struct PendingNext {
    PyObject *awaitable;
};

struct PromiseBase {
    PyObject *delegate = nullptr;   // the iterator being awaited (yield from)
    PyObject *yielded = nullptr;    // what the delegate yielded, on its way up
    PyObject *value = nullptr;      // result for the pending await / of the body
    PyObject *error = nullptr;      // exception for the pending await / of the body
    Local *locals = nullptr;        // rt::Local objects living in the body
    const nb::handle *const *params = nullptr;  // parameters that hold references
    size_t nparams = 0;
    const char *signature = "";

    PromiseBase() = default;
    PromiseBase(const PromiseBase &) = delete;
    PromiseBase &operator=(const PromiseBase &) = delete;
    inline ~PromiseBase();

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept {
        Py_CLEAR(value);
        Py_CLEAR(error);
        error = exception_in_flight();
    }

    void set_return(PyObject *v) noexcept {  // reference stolen
        Py_CLEAR(value);
        value = v;
    }

    // Start awaiting: get the iterator and send it None. True when the await
    // completed at once (result or error stored), false when the delegate
    // yielded and the body must suspend.
    bool start(PyObject *awaitable, AwaitKind kind = AwaitKind::plain) noexcept {
        Py_CLEAR(value);
        Py_CLEAR(error);
        if (!awaitable) {
            PyErr_SetString(PyExc_SystemError, "co_await on an empty reference");
            error = fetch_error();
            return true;
        }
        PyObject *it = awaitable_iter(awaitable, kind);
        Py_DECREF(awaitable);
        if (!it) {
            error = fetch_error();
            return true;
        }
        PyObject *r = nullptr;
        PySendResult s = send_to(it, Py_None, &r);
        if (s == PYGEN_NEXT) {
            delegate = it;
            yielded = r;
            return false;
        }
        Py_DECREF(it);
        if (s == PYGEN_RETURN)
            value = r;
        else
            error = fetch_error();
        return true;
    }

    // The result of the await that just completed; throws its exception.
    nb::object take_result() {
        if (error) {
            PyObject *e = error;
            error = nullptr;
            throw_error(e);
        }
        PyObject *v = value ? value : Py_NewRef(Py_None);
        value = nullptr;
        return nb::steal(v);
    }

    inline Outcome take_outcome();

    int traverse(visitproc visit, void *arg);

    template <typename T>
    T await_transform(const T &) = delete;  // only rt::await, rt::try_await and AsyncWith
    inline auto await_transform(Pending p) noexcept;
    inline auto await_transform(PendingTry p) noexcept;
    inline auto await_transform(PendingExit p) noexcept;
    inline auto await_transform(PendingNext p) noexcept;

    static void *operator new(size_t size) {
        auto *c = PyObject_GC_NewVar(CoroObject, coro_type(), (Py_ssize_t)size);
        if (!c) throw nb::python_error();
        c->promise = nullptr;
        new (&c->handle) std::coroutine_handle<>();
        c->name = nullptr;
        c->qualname = nullptr;
        c->signature = nullptr;
        c->weakrefs = nullptr;
        c->started = false;
        c->running = false;
        c->adopted = false;
        return (char *)c + kFrameOffset;
    }

    // Destroying the frame leaves its storage to the coroutine object; only a
    // call that failed before handing the object out frees it here.
    static void operator delete(void *frame) noexcept {
        auto *c = (CoroObject *)((char *)frame - kFrameOffset);
        if (c->adopted) return;
        PyTypeObject *tp = Py_TYPE(c);
        PyObject_GC_Del(c);
        Py_DECREF(tp);
    }

    PyObject *make_object(std::coroutine_handle<> h) {
        // The frame starts where operator new placed it.
        auto *c = (CoroObject *)((char *)h.address() - kFrameOffset);
        c->promise = this;
        c->handle = h;
        c->signature = signature;
        c->adopted = true;
        PyObject_GC_Track((PyObject *)c);
        return (PyObject *)c;
    }
};

struct Awaiter {
    PromiseBase *p;
    bool ready;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    nb::object await_resume() const { return p->take_result(); }
};

struct TryAwaiter {
    PromiseBase *p;
    bool ready;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    inline Outcome await_resume() const;
};

struct ExitAwaiter {
    PromiseBase *p;
    AsyncWith *manager;
    bool ready;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    inline bool await_resume() const;
};

inline auto PromiseBase::await_transform(Pending p) noexcept { return Awaiter{this, start(p.awaitable, p.kind)}; }
inline auto PromiseBase::await_transform(PendingTry p) noexcept { return TryAwaiter{this, start(p.awaitable)}; }
inline auto PromiseBase::await_transform(PendingExit p) noexcept {
    return ExitAwaiter{this, p.manager, start(p.awaitable, AwaitKind::aexit)};
}

struct NextAwaiter {
    PromiseBase *p;
    bool ready;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    nb::object await_resume() const {
        if (p->error && PyErr_GivenExceptionMatches(p->error, PyExc_StopAsyncIteration)) {
            Py_CLEAR(p->error);
            return nb::object();  // the iteration has ended
        }
        return p->take_result();
    }
};

inline auto PromiseBase::await_transform(PendingNext p) noexcept {
    return NextAwaiter{this, start(p.awaitable, AwaitKind::anext)};
}

template <bool ReturnsNone>
struct Returns;

template <>
struct Returns<false> : PromiseBase {
    template <typename T>
    void return_value(T &&v) {
        if constexpr (std::is_base_of_v<nb::handle, std::remove_cvref_t<T>>)
            set_return(Py_NewRef(v.ptr() ? v.ptr() : Py_None));
        else
            set_return(nb::cast(std::forward<T>(v)).release().ptr());
    }
};

template <>
struct Returns<true> : PromiseBase {
    void return_void() noexcept {}
};

template <typename A>
inline constexpr bool holds_reference = [] {
    if constexpr (std::is_reference_v<A>)
        return false;
    else
        return std::is_base_of_v<nb::object, std::remove_cv_t<A>>;
}();
template <typename A>
inline constexpr bool borrowed_handle = std::is_same_v<std::remove_cvref_t<A>, nb::handle>;

template <typename A>
inline constexpr bool frame_bound = [] {
    if constexpr (std::is_reference_v<A>)
        return false;
    else
        return std::is_base_of_v<Local, std::remove_cv_t<A>> || std::is_base_of_v<Outcome, std::remove_cv_t<A>> ||
               std::is_base_of_v<AsyncWith, std::remove_cv_t<A>>;
}();

// A lambda's closure type is still incomplete inside its own body.
template <typename T>
inline constexpr bool stateless = [] {
    if constexpr (requires { sizeof(T); })
        return std::is_empty_v<T>;
    else
        return true;
}();

template <typename... Args>
struct ParamCheck {
    static constexpr bool no_handles = true;
    static constexpr bool by_value = true;
    static constexpr bool stateless_object = true;
    static constexpr bool no_locals = true;
};
template <typename First, typename... Rest>
struct ParamCheck<First, Rest...> {
    static constexpr bool no_handles = !borrowed_handle<First> && (... && !borrowed_handle<Rest>);
    // A leading reference is the object of a member function or lambda; it
    // is not kept alive while the body runs, so it must carry no state.
    static constexpr bool stateless_object =
        !std::is_reference_v<First> || stateless<std::remove_cvref_t<First>>;
    static constexpr bool by_value = (... && !std::is_reference_v<Rest>);
    static constexpr bool no_locals = !frame_bound<First> && (... && !frame_bound<Rest>);
};

template <typename Result, typename... Args>
struct Promise : Returns<std::is_same_v<Result, CoroNone>> {
    static_assert(ParamCheck<Args...>::no_handles,
                  "coroutine parameters must own their references: take nb::object, not nb::handle");
    static_assert(ParamCheck<Args...>::by_value,
                  "coroutine parameters are used after the call returns: take them by value");
    static_assert(ParamCheck<Args...>::stateless_object,
                  "a member or capturing-lambda coroutine does not keep its object alive: write a free "
                  "function taking the Python object (nb::object self) instead");
    static_assert(ParamCheck<Args...>::no_locals,
                  "rt::Local, rt::Outcome and rt::AsyncWith belong in the body, not in the parameters");

    static constexpr size_t kRoots = (size_t{0} + ... + (holds_reference<Args> ? 1 : 0));
    std::array<const nb::handle *, kRoots> roots{};

    Promise(std::remove_reference_t<Args> &...args,
            std::source_location where = std::source_location::current()) {
        size_t i = 0;
        (add_root<Args>(args, i), ...);
        this->params = roots.data();
        this->nparams = kRoots;
        this->signature = where.function_name();
    }

    template <typename A>
    void add_root(const std::remove_reference_t<A> &arg, size_t &i) {
        if constexpr (holds_reference<A>) roots[i++] = &arg;
    }

    Result get_return_object() {
        return Result(this->make_object(std::coroutine_handle<Promise>::from_promise(*this)),
                      nb::detail::steal_t{});
    }
};

}  // namespace coro_detail

// ---------------------------------------------------------------- public types

// The return type of a coroutine function: the Python coroutine object.
class Coro : public nb::object {
  public:
    static constexpr auto Name = nb::detail::const_name("collections.abc.Coroutine");
    Coro() = default;
    Coro(nb::handle h, nb::detail::steal_t s) : nb::object(h, s) {}
    Coro(nb::handle h, nb::detail::borrow_t b) : nb::object(h, b) {}
    static bool check_(nb::handle h) { return Py_TYPE(h.ptr()) == coro_detail::coro_type(); }

    // Set __name__ and __qualname__ (by default the C++ function's name).
    Coro &named(const char *name, const char *qualname = nullptr) {
        auto *c = (coro_detail::CoroObject *)ptr();
        Py_XSETREF(c->name, PyUnicode_FromString(name));
        Py_XSETREF(c->qualname, PyUnicode_FromString(qualname ? qualname : name));
        if (!c->name || !c->qualname) throw nb::python_error();
        return *this;
    }
};

// A coroutine function whose result is None (`co_return;`).
class CoroNone : public Coro {
  public:
    CoroNone() = default;
    CoroNone(nb::handle h, nb::detail::steal_t s) : Coro(h, s) {}
    CoroNone(nb::handle h, nb::detail::borrow_t b) : Coro(h, b) {}
};

// A Python reference that a coroutine body holds across awaits, visible to
// the garbage collector through the coroutine object. Use it as a local
// variable of the body, like nb::object.
class Local : public nb::object {
  public:
    Local() noexcept { link(coro_detail::current); }
    Local(nb::object o) noexcept : nb::object(std::move(o)) { link(coro_detail::current); }
    // (used by nb::borrow / nb::steal and by `rt::Local x = obj.attr("name");`)
    Local(nb::handle h, nb::detail::borrow_t b) noexcept : nb::object(h, b) { link(coro_detail::current); }
    Local(nb::handle h, nb::detail::steal_t s) noexcept : nb::object(h, s) { link(coro_detail::current); }
    Local(const Local &o) noexcept : nb::object(o) { link(coro_detail::current); }
    Local(Local &&o) noexcept : nb::object(std::move(o)) { link(coro_detail::current); }
    Local &operator=(const Local &o) noexcept {
        nb::object::operator=(o);
        return *this;
    }
    Local &operator=(Local &&o) noexcept {
        nb::object::operator=(std::move(o));
        return *this;
    }
    Local &operator=(nb::object o) noexcept {
        nb::object::operator=(std::move(o));
        return *this;
    }
    ~Local() { unlink(); }

  private:
    friend struct coro_detail::PromiseBase;
    void link(coro_detail::PromiseBase *p) noexcept {
        if (!p) return;
        owner_ = p;
        next_ = p->locals;
        if (next_) next_->prev_ = this;
        p->locals = this;
    }
    void unlink() noexcept {
        if (!owner_) return;
        if (prev_)
            prev_->next_ = next_;
        else
            owner_->locals = next_;
        if (next_) next_->prev_ = prev_;
        owner_ = nullptr;
        prev_ = next_ = nullptr;
    }
    coro_detail::PromiseBase *owner_ = nullptr;
    Local *prev_ = nullptr;
    Local *next_ = nullptr;
};

// The asyncio.CancelledError class.
inline nb::handle cancelled_error() {
    static PyObject *type = nb::object(import("asyncio").attr("CancelledError")).release().ptr();  // deliberately leaked
    return type;
}

// The Python exception carried by `e` is asyncio.CancelledError.
inline bool is_cancelled(const nb::python_error &e) { return e.matches(cancelled_error()); }
// The Python exception carried by `e` is an Exception (not a cancellation,
// GeneratorExit, KeyboardInterrupt or SystemExit).
inline bool is_error(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// The outcome of rt::try_await: a value, or the exception the await raised.
class Outcome {
  public:
    Outcome() = default;
    Outcome(nb::object value, nb::object error) : value_(std::move(value)), error_(std::move(error)) {}

    // The exception in flight, inside a catch block.
    static Outcome caught() { return Outcome(nb::none(), nb::steal(coro_detail::exception_in_flight())); }

    bool ok() const { return !error_.is_valid(); }
    bool failed() const { return error_.is_valid(); }
    explicit operator bool() const { return ok(); }
    bool matches(nb::handle exc_type) const {
        return failed() && PyErr_GivenExceptionMatches(error_.ptr(), exc_type.ptr());
    }
    bool cancelled() const { return matches(cancelled_error()); }
    // The exception instance (invalid when ok).
    nb::handle error() const { return error_; }
    // The value; raises the exception when the await failed.
    nb::object value() const {
        if (failed()) rethrow();
        return value_.is_valid() ? nb::object(value_) : nb::none();
    }
    // Raise the exception again, with its original traceback.
    [[noreturn]] void rethrow() const { coro_detail::throw_error(Py_NewRef(error_.ptr())); }
    // After awaiting `task`, which the caller cancelled: raise the await's
    // exception unless it is the task's own cancellation. A cancellation of
    // the awaiting coroutine itself (the task not cancelled) goes on.
    void rethrow_unless_task_cancelled(nb::handle task) const {
        if (!failed()) return;
        if (cancelled()) {
            PyObject *done = PyObject_CallMethod(task.ptr(), "cancelled", nullptr);
            if (!done) throw nb::python_error();
            int own = PyObject_IsTrue(done);
            Py_DECREF(done);
            if (own < 0) throw nb::python_error();
            if (own) return;
        }
        rethrow();
    }

  private:
    Local value_;
    Local error_;
};

// `co_await rt::await(x)`: await any Python awaitable (yield from semantics).
[[nodiscard]] inline coro_detail::Pending await(nb::handle awaitable) noexcept {
    return {Py_XNewRef(awaitable.ptr())};
}
[[nodiscard]] inline coro_detail::Pending await(nb::object &&awaitable) noexcept {
    return {awaitable.release().ptr()};
}
template <typename T, typename = std::enable_if_t<!std::is_base_of_v<nb::handle, std::decay_t<T>>>>
[[nodiscard]] coro_detail::Pending await(T &&awaitable) {  // attribute and item accessors
    return await(nb::object(std::forward<T>(awaitable)));
}

// `co_await rt::try_await(x)`: the same, answering an rt::Outcome instead of
// throwing (usable where the body must await again after a failure).
[[nodiscard]] inline coro_detail::PendingTry try_await(nb::handle awaitable) noexcept {
    return {Py_XNewRef(awaitable.ptr())};
}
[[nodiscard]] inline coro_detail::PendingTry try_await(nb::object &&awaitable) noexcept {
    return {awaitable.release().ptr()};
}
template <typename T, typename = std::enable_if_t<!std::is_base_of_v<nb::handle, std::decay_t<T>>>>
[[nodiscard]] coro_detail::PendingTry try_await(T &&awaitable) {
    return try_await(nb::object(std::forward<T>(awaitable)));
}

// `async with manager as value:` for a coroutine body:
//
//     rt::AsyncWith conn(connect(url));
//     rt::Local ws = co_await conn.enter();
//     try {
//         ... the body, co_await allowed, no co_return ...
//     } catch (...) {
//         conn.fail();              // __aexit__ gets the exception's details
//     }
//     co_await conn.exit();         // re-raises it unless __aexit__ suppressed it
//
// As in Python, __aenter__ and __aexit__ are looked up on the type (both
// before __aenter__ is called), and a failing __aenter__ skips __aexit__. The body's exception reaches __aexit__
// whatever it is (cancellation and GeneratorExit included), so a connection
// closes on error or cancellation.
namespace coro_detail {

// `name` looked up on the type of `o` and bound to `o`, as the interpreter
// looks up special methods (the instance dict and the metaclass are not
// consulted). Null without an error when the type has no such attribute.
inline PyObject *lookup_special(PyObject *o, PyObject *name) {
    PyObject *attr = _PyType_Lookup(Py_TYPE(o), name);
    if (!attr) return nullptr;
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return Py_NewRef(attr);
    Py_INCREF(attr);
    PyObject *bound = get(attr, o, (PyObject *)Py_TYPE(o));
    Py_DECREF(attr);
    return bound;
}

inline PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;  // deliberately leaked by the callers' statics
}

}  // namespace coro_detail

class AsyncWith {
  public:
    explicit AsyncWith(nb::handle manager) : manager_(nb::borrow(manager)) {
        static PyObject *aenter_name = coro_detail::interned("__aenter__");
        static PyObject *aexit_name = coro_detail::interned("__aexit__");
        PyObject *m = manager.ptr();
        aenter_ = nb::steal(coro_detail::lookup_special(m, aenter_name));
        if (!aenter_.is_valid()) {
            if (!PyErr_Occurred()) {
#if PY_VERSION_HEX >= 0x030B0000
                PyErr_Format(PyExc_TypeError,
                             "'%.200s' object does not support the asynchronous context manager protocol",
                             Py_TYPE(m)->tp_name);
#else
                PyErr_SetObject(PyExc_AttributeError, aenter_name);
#endif
            }
            throw nb::python_error();
        }
        aexit_ = nb::steal(coro_detail::lookup_special(m, aexit_name));
        if (!aexit_.is_valid()) {
            if (!PyErr_Occurred()) {
#if PY_VERSION_HEX >= 0x030B0000
                PyErr_Format(PyExc_TypeError,
                             "'%.200s' object does not support the asynchronous context manager protocol "
                             "(missed __aexit__ method)",
                             Py_TYPE(m)->tp_name);
#else
                PyErr_SetObject(PyExc_AttributeError, aexit_name);
#endif
            }
            throw nb::python_error();
        }
    }
    AsyncWith(const AsyncWith &) = delete;
    AsyncWith &operator=(const AsyncWith &) = delete;

    // co_await it: the value of `async with ... as value`.
    [[nodiscard]] coro_detail::Pending enter() {
        nb::object aw = aenter_();
        return {aw.release().ptr(), coro_detail::AwaitKind::aenter};
    }

    // Inside a catch block: record the exception in flight for exit().
    void fail() noexcept { error_ = nb::steal(coro_detail::exception_in_flight()); }
    // Record a Python exception for exit() (e.g. a failed rt::Outcome).
    void fail(nb::handle exc) noexcept { error_ = nb::borrow(exc); }

    // co_await it after the body: calls __aexit__ with the recorded
    // exception's type, value and traceback (or three Nones), then re-raises
    // that exception unless __aexit__ answered true. Answers whether the
    // exception was suppressed.
    [[nodiscard]] coro_detail::PendingExit exit() {
        nb::object aw;
        if (error_.is_valid()) {
            nb::object tb = nb::steal(PyException_GetTraceback(error_.ptr()));
            aw = aexit_(error_.type(), error_, tb.is_valid() ? tb : nb::none());
        } else {
            aw = aexit_(nb::none(), nb::none(), nb::none());
        }
        return {this, aw.release().ptr()};
    }

  private:
    friend struct coro_detail::ExitAwaiter;
    Local manager_;
    Local aenter_;
    Local aexit_;
    Local error_;
};

// `async for item in iterable:` for a coroutine body:
//
//     rt::Local messages = rt::aiter(ws);
//     while (true) {
//         nb::object message = co_await rt::anext(messages);
//         if (!message.is_valid()) break;   // StopAsyncIteration: the end
//         ...
//     }
//
// As in Python, __aiter__ and __anext__ are the type's slots, and the object
// __aiter__ answers must have __anext__; any exception of __anext__ other
// than StopAsyncIteration is raised in the body.
inline nb::object aiter(nb::handle iterable) {
    PyTypeObject *t = Py_TYPE(iterable.ptr());
    unaryfunc get = t->tp_as_async ? t->tp_as_async->am_aiter : nullptr;
    if (!get) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                     t->tp_name);
        throw nb::python_error();
    }
    nb::object it = nb::steal(get(iterable.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    PyTypeObject *it_type = Py_TYPE(it.ptr());
    if (!it_type->tp_as_async || !it_type->tp_as_async->am_anext) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                     it_type->tp_name);
        throw nb::python_error();
    }
    return it;
}

// co_await it: the next item, or an empty object when the iteration ended.
[[nodiscard]] inline coro_detail::PendingNext anext(nb::handle iterator) {
    PyTypeObject *t = Py_TYPE(iterator.ptr());
    unaryfunc get = t->tp_as_async ? t->tp_as_async->am_anext : nullptr;
    if (!get) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s",
                     t->tp_name);
        throw nb::python_error();
    }
    PyObject *aw = get(iterator.ptr());
    if (!aw) throw nb::python_error();
    return {aw};
}

// An awaitable that runs `work` (a C++ callable; its result is converted to
// Python) on a worker thread through asyncio.to_thread, looked up at each
// call. `work` runs with the GIL held; it should release it around blocking
// parts (rt::without_gil).
template <typename F>
[[nodiscard]] nb::object to_thread(F &&work) {
    nb::object fn = nb::cpp_function(std::forward<F>(work));
    return import("asyncio").attr("to_thread")(fn);
}

// ---------------------------------------------------------------- implementation

namespace coro_detail {

inline PromiseBase::~PromiseBase() {
    // Locals that escaped the frame (they should not) forget their owner.
    for (Local *l = locals; l;) {
        Local *next = l->next_;
        l->owner_ = nullptr;
        l->prev_ = l->next_ = nullptr;
        l = next;
    }
    Py_CLEAR(delegate);
    Py_CLEAR(yielded);
    Py_CLEAR(value);
    Py_CLEAR(error);
}

inline int PromiseBase::traverse(visitproc visit, void *arg) {
    Py_VISIT(delegate);
    Py_VISIT(yielded);
    Py_VISIT(value);
    Py_VISIT(error);
    for (size_t i = 0; i < nparams; ++i) Py_VISIT(params[i]->ptr());
    for (Local *l = locals; l; l = l->next_) Py_VISIT(l->ptr());
    return 0;
}

inline bool suspended_in_await(CoroObject *c) {
    return c->promise && c->started && !c->running && c->promise->delegate;
}

inline Outcome PromiseBase::take_outcome() {
    PyObject *v = value, *e = error;
    value = error = nullptr;
    return Outcome(v ? nb::steal(v) : nb::none(), e ? nb::steal(e) : nb::object());
}

inline Outcome TryAwaiter::await_resume() const { return p->take_outcome(); }

// An exception raised by __aexit__ (or by the truth test of its answer)
// replaces the body's, which becomes its context as it would in Python.
inline void chain_to_body_error(PyObject *exc, nb::handle body_exc) noexcept {
    if (!body_exc.is_valid() || body_exc.ptr() == exc) return;
    PyObject *ctx = PyException_GetContext(exc);
    if (ctx)
        Py_DECREF(ctx);
    else
        PyException_SetContext(exc, Py_NewRef(body_exc.ptr()));
}

inline bool ExitAwaiter::await_resume() const {
    nb::object body_exc = std::move(manager->error_);
    manager->error_ = nb::object();
    if (p->error) chain_to_body_error(p->error, body_exc);
    nb::object answer = p->take_result();
    if (!body_exc.is_valid()) return false;
    int suppress = PyObject_IsTrue(answer.ptr());
    if (suppress < 0) {
        PyObject *exc = fetch_error();
        chain_to_body_error(exc, body_exc);
        throw_error(exc);
    }
    if (suppress) return true;
    throw_error(body_exc.release().ptr());
}

// Finish the body: drop the C++ frame and everything it holds.
inline void drop_frame(CoroObject *c) noexcept {
    std::coroutine_handle<> h = c->handle;
    c->handle = nullptr;
    c->promise = nullptr;
    if (h) h.destroy();
}

// Run the body until it suspends at an await or finishes. The pending await
// receives `value` or `error` (owned; both null when the body starts).
inline PySendResult run_body(CoroObject *c, PyObject *value, PyObject *error, PyObject **out) {
    PromiseBase *p = c->promise;
    p->value = value;
    p->error = error;
    c->started = true;
    c->running = true;
    PromiseBase *outer = current;
    current = p;
    Py_INCREF(c);
    c->handle.resume();
    current = outer;
    c->running = false;
    PySendResult status;
    if (c->handle.done()) {
        PyObject *v = p->value, *e = p->error;
        p->value = p->error = nullptr;
        drop_frame(c);
        if (e) {
            Py_XDECREF(v);
            restore_error(wrap_stop_iteration(e));
            *out = nullptr;
            status = PYGEN_ERROR;
        } else {
            *out = v ? v : Py_NewRef(Py_None);
            status = PYGEN_RETURN;
        }
    } else {
        *out = p->yielded ? p->yielded : Py_NewRef(Py_None);
        p->yielded = nullptr;
        status = PYGEN_NEXT;
    }
    Py_DECREF(c);
    return status;
}

inline bool refuse_if_unusable(CoroObject *c) {
    if (!c->promise) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    return false;
}

inline PySendResult am_send(PyObject *self, PyObject *arg, PyObject **out) {
    auto *c = (CoroObject *)self;
    *out = nullptr;
    if (refuse_if_unusable(c)) return PYGEN_ERROR;
    if (!c->started) {
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return run_body(c, nullptr, nullptr, out);
    }
    PromiseBase *p = c->promise;
    if (!p->delegate) {
        PyErr_SetString(PyExc_SystemError, "coroutine suspended without an awaitable");
        return PYGEN_ERROR;
    }
    PyObject *r = nullptr;
    c->running = true;
    PySendResult s = send_to(p->delegate, arg, &r);
    c->running = false;
    if (s == PYGEN_NEXT) {
        *out = r;
        return PYGEN_NEXT;
    }
    Py_CLEAR(p->delegate);
    if (s == PYGEN_RETURN) return run_body(c, r, nullptr, out);
    return run_body(c, nullptr, fetch_error(), out);
}

// The exception throw(typ, val, tb) raises, as a normalised instance (new
// reference; null with the error set when the arguments are refused).
inline PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(typ)) {
        // A class is instantiated with the value; when that fails, the
        // failure is what gets thrown, as in the interpreter.
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(t);
        if (!v || !PyExceptionInstance_Check(v)) {
            Py_XDECREF(v);
            Py_XDECREF(b);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "throw() could not create the exception");
            return nullptr;
        }
        if (b) {
            PyException_SetTraceback(v, b);
            Py_DECREF(b);
        }
        return v;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb) PyException_SetTraceback(typ, tb);
        return Py_NewRef(typ);
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

// Raise the thrown exception at the body's await (the delegate, if any, is
// dropped unclosed, as unwinding the interpreter's stack drops it).
inline PySendResult throw_here(CoroObject *c, PyObject *typ, PyObject *val, PyObject *tb, PyObject **out) {
    *out = nullptr;
    PyObject *exc = thrown_exception(typ, val, tb);
    if (!exc) return PYGEN_ERROR;
    if (refuse_if_unusable(c)) {
        Py_DECREF(exc);
        return PYGEN_ERROR;
    }
    if (!c->started) {
        // Thrown in before the first step: the body never runs.
        drop_frame(c);
#if PY_VERSION_HEX < 0x030C0000
        // (before 3.12 the interpreter raises it inside the new frame)
        exc = wrap_stop_iteration(exc);
#endif
        restore_error(exc);
        return PYGEN_ERROR;
    }
    Py_CLEAR(c->promise->delegate);
    return run_body(c, nullptr, exc, out);
}

// throw(typ[, val[, tb]]) as the interpreter's _gen_throw does it: a
// GeneratorExit closes the delegate, anything else is thrown into the
// delegate first (so its `finally` blocks run), and what the delegate does
// with it decides how the body resumes.
inline PySendResult throw_impl(CoroObject *c, PyObject *typ, PyObject *val, PyObject *tb, PyObject **out) {
    *out = nullptr;
    PromiseBase *p = c->promise;
    if (!p || !c->started || c->running || !p->delegate) return throw_here(c, typ, val, tb, out);
    nb::object yf = nb::borrow(p->delegate);
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        c->running = true;
        int err = close_iter(yf.ptr());
        c->running = false;
        if (err == 0) return throw_here(c, typ, val, tb, out);
        Py_CLEAR(p->delegate);
        return run_body(c, nullptr, fetch_error(), out);
    }
    PyObject *r = nullptr;
    PySendResult s;
    if (Py_TYPE(yf.ptr()) == coro_type()) {
        c->running = true;
        s = throw_impl((CoroObject *)yf.ptr(), typ, val, tb, &r);
        c->running = false;
    } else {
        PyObject *meth = PyObject_GetAttrString(yf.ptr(), "throw");
        if (!meth) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
            PyErr_Clear();
            return throw_here(c, typ, val, tb, out);
        }
        // The arguments go down as given, so that the delegate that finally
        // raises the exception (or refuses them) is the same as under
        // `async def`. (On 3.12+ an `async def` delegate then repeats the
        // deprecation warning for the three-argument form.)
        c->running = true;
        r = PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
        c->running = false;
        Py_DECREF(meth);
        s = r ? PYGEN_NEXT : fetch_stop_value(&r) ? PYGEN_RETURN : PYGEN_ERROR;
    }
    if (s == PYGEN_NEXT) {
        *out = r;
        return PYGEN_NEXT;
    }
    Py_CLEAR(p->delegate);
    if (s == PYGEN_RETURN) return run_body(c, r, nullptr, out);
    return run_body(c, nullptr, fetch_error(), out);
}

inline PyObject *close_coro(CoroObject *c) {
    if (!c->promise) Py_RETURN_NONE;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->started) {
        drop_frame(c);
        Py_RETURN_NONE;
    }
    PromiseBase *p = c->promise;
    c->running = true;
    int err = close_iter(p->delegate);
    c->running = false;
    Py_CLEAR(p->delegate);
    PyObject *exc;
    if (err < 0) {
        exc = fetch_error();
    } else {
        exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
        if (!exc) exc = fetch_error();
    }
    PyObject *r = nullptr;
    PySendResult s = run_body(c, nullptr, exc, &r);
    if (s == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
#if PY_VERSION_HEX >= 0x030D0000
        return r;  // a body that returns on close() answers its value (3.13+)
#else
        Py_DECREF(r);
        Py_RETURN_NONE;
#endif
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---------------------------------------------------------------- type slots

inline PyObject *result_as_call(PySendResult s, PyObject *r) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) set_stop_iteration(r);
    return nullptr;
}

inline PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *r = nullptr;
    PySendResult s = am_send(self, arg, &r);
    return result_as_call(s, r);
}

inline PyObject *coro_iternext(PyObject *self) {
    PyObject *r = nullptr;
    PySendResult s = am_send(self, Py_None, &r);
    if (s == PYGEN_RETURN && r == Py_None) {
        Py_DECREF(r);
        return nullptr;  // StopIteration without a value
    }
    return result_as_call(s, r);
}

inline PyObject *coro_throw(PyObject *self, PyObject *args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyTuple_GET_SIZE(args) > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
#endif
    PyObject *r = nullptr;
    PySendResult s = throw_impl((CoroObject *)self, typ, val, tb, &r);
    return result_as_call(s, r);
}

inline PyObject *coro_close(PyObject *self, PyObject *) { return close_coro((CoroObject *)self); }

// `await coro` from Python code: like an `async def` coroutine, one that is
// suspended in an await of its own is refused (two awaiters would otherwise
// steal each other's results).
inline PyObject *coro_await(PyObject *self) {
    if (suspended_in_await((CoroObject *)self)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

inline PyObject *coro_repr(PyObject *self);

inline int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (CoroObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    if (c->promise) return c->promise->traverse(visit, arg);
    return 0;
}

inline int coro_clear(PyObject *self) {
    auto *c = (CoroObject *)self;
    if (c->promise && !c->running) drop_frame(c);
    return 0;
}

inline PyObject *name_of(CoroObject *c, bool qualified);

// "coroutine '...' was never awaited", as the interpreter warns it: through
// warnings._warn_unawaited_coroutine, which names the coroutine as the
// warning's source, or directly when that is not available.
inline void warn_never_awaited(CoroObject *c) {
    PyObject *self = (PyObject *)c;
    bool warned = false;
    static PyObject *module_name = PyUnicode_InternFromString("warnings");  // deliberately leaked
    PyObject *warnings = module_name ? PyImport_GetModule(module_name) : nullptr;
    if (warnings) {
        PyObject *fn = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
        Py_DECREF(warnings);
        if (fn) {
            PyObject *res = PyObject_CallOneArg(fn, self);
            Py_DECREF(fn);
            warned = res || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(res);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        }
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (warned) return;
    PyObject *q = name_of(c, true);
    if (!q || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0)
        PyErr_WriteUnraisable(self);
    Py_XDECREF(q);
}

inline void coro_finalize(PyObject *self) {
    auto *c = (CoroObject *)self;
    if (!c->promise) return;
    SavedError saved;
    if (!c->started) {
        warn_never_awaited(c);
    } else {
        PyObject *r = close_coro(c);
        if (r)
            Py_DECREF(r);
        else if (PyErr_Occurred())
            PyErr_WriteUnraisable(self);
    }
    saved.restore();
}

inline void coro_dealloc(PyObject *self) {
    auto *c = (CoroObject *)self;
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->promise) {
        // Not finished: the finaliser closes the body (or warns that it never
        // ran); a finished coroutine has nothing left to finalise.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
        if (c->promise) drop_frame(c);
    }
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// The unqualified C++ function name from the compiler's signature text
// ("talvex::rt::Coro talvex::feed::run(nanobind::object)" -> "run").
inline std::string short_function_name(std::string_view sig) {
    if (sig.find("<lambda") != std::string_view::npos) return "<lambda>";
    size_t end = sig.find('(');
    std::string_view head = sig.substr(0, end);
    if (!head.empty() && head.back() == '>') {  // drop template arguments
        int depth = 0;
        size_t i = head.size();
        while (i > 0) {
            char ch = head[--i];
            if (ch == '>') ++depth;
            if (ch == '<' && --depth == 0) break;
        }
        head = head.substr(0, i);
    }
    size_t start = head.find_last_of(": *&");
    head = start == std::string_view::npos ? head : head.substr(start + 1);
    return head.empty() ? std::string("coroutine") : std::string(head);
}

inline PyObject *name_of(CoroObject *c, bool qualified) {
    if (!c->name) {
        std::string n = short_function_name(c->signature ? c->signature : "");
        c->name = PyUnicode_FromStringAndSize(n.data(), (Py_ssize_t)n.size());
        if (!c->name) return nullptr;
    }
    if (!c->qualname) c->qualname = Py_NewRef(c->name);
    return Py_NewRef(qualified ? c->qualname : c->name);
}

inline PyObject *coro_repr(PyObject *self) {
    PyObject *q = name_of((CoroObject *)self, true);
    if (!q) return nullptr;
    PyObject *r = PyUnicode_FromFormat("<coroutine object %U at %p>", q, self);
    Py_DECREF(q);
    return r;
}

inline PyObject *get_name(PyObject *self, void *qualified) {
    return name_of((CoroObject *)self, qualified != nullptr);
}

inline int set_name(PyObject *self, PyObject *value, void *qualified) {
    auto *c = (CoroObject *)self;
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     qualified ? "__qualname__" : "__name__");
        return -1;
    }
    if (qualified) {
        if (!c->name) {
            PyObject *n = name_of(c, false);
            if (!n) return -1;
            Py_DECREF(n);
        }
        Py_XSETREF(c->qualname, Py_NewRef(value));
    } else {
        if (!c->qualname) {
            PyObject *q = name_of(c, true);
            if (!q) return -1;
            Py_DECREF(q);
        }
        Py_XSETREF(c->name, Py_NewRef(value));
    }
    return 0;
}

inline PyObject *get_cr_await(PyObject *self, void *) {
    auto *c = (CoroObject *)self;
    PyObject *d = c->promise ? c->promise->delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);
}

inline PyObject *get_cr_running(PyObject *self, void *) { return PyBool_FromLong(((CoroObject *)self)->running); }

inline PyObject *get_cr_suspended(PyObject *self, void *) {
    auto *c = (CoroObject *)self;
    return PyBool_FromLong(c->promise && c->started && !c->running);
}

inline PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

inline PyTypeObject *coro_type() {
    static PyTypeObject *type = [] {
        static PyMethodDef methods[] = {
            {"send", (PyCFunction)coro_send, METH_O,
             "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
            {"throw", (PyCFunction)coro_throw, METH_VARARGS,
             "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
             "iterated value or raise StopIteration."},
            {"close", (PyCFunction)coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
            {nullptr, nullptr, 0, nullptr}};
        static PyGetSetDef getset[] = {
            {"__name__", get_name, set_name, "name of the coroutine", nullptr},
            {"__qualname__", get_name, set_name, "qualified name of the coroutine", (void *)1},
            {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
            {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
            {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
            {"cr_frame", get_none, nullptr, "None: the body is native code", nullptr},
            {"cr_origin", get_none, nullptr, "None: the body is native code", nullptr},
            {"cr_code", get_none, nullptr, "None: the body is native code", nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyMemberDef members[] = {
            {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_am_await, (void *)coro_await},
            {Py_am_send, (void *)am_send},
            {Py_tp_iter, (void *)PyObject_SelfIter},
            {Py_tp_iternext, (void *)coro_iternext},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {Py_tp_members, members},
            {Py_tp_repr, (void *)coro_repr},
            {Py_tp_traverse, (void *)coro_traverse},
            {Py_tp_clear, (void *)coro_clear},
            {Py_tp_finalize, (void *)coro_finalize},
            {Py_tp_dealloc, (void *)coro_dealloc},
            {Py_tp_doc, (void *)"A coroutine whose body is native code."},
            {0, nullptr}};
        static PyType_Spec spec = {"talvex.coroutine", (int)kFrameOffset, 1,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                       Py_TPFLAGS_IMMUTABLETYPE,
                                   slots};
        auto *t = (PyTypeObject *)PyType_FromSpec(&spec);
        if (!t) throw_current();
        return t;  // deliberately leaked: outlives every coroutine
    }();
    return type;
}

}  // namespace coro_detail
}  // namespace talvex::rt

template <typename... Args>
struct std::coroutine_traits<talvex::rt::Coro, Args...> {
    using promise_type = talvex::rt::coro_detail::Promise<talvex::rt::Coro, Args...>;
};

template <typename... Args>
struct std::coroutine_traits<talvex::rt::CoroNone, Args...> {
    using promise_type = talvex::rt::coro_detail::Promise<talvex::rt::CoroNone, Args...>;
};
