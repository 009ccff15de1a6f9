// Locks for code that holds the GIL.
//
// No thread may block on a C++ lock while holding the GIL (the holder of the
// lock may be waiting for the GIL): lock_releasing_gil() tries the lock first
// and releases the GIL only when it has to wait. Mutex is a std::mutex used
// that way; PyLockGuard holds a Python lock object (threading.Lock / RLock,
// whose acquire() already releases the GIL while it blocks) for a scope.
#pragma once

#include <mutex>

#include "rt/rt.hpp"

namespace talvex::rt {

// Take `lock` (anything with try_lock()/lock()), waiting with the GIL released.
template <typename L>
void lock_releasing_gil(L &lock) {
    if (lock.try_lock()) return;
    if (!PyGILState_Check()) return lock.lock();
    nb::gil_scoped_release release;
    lock.lock();
}

// A per-object, non-reentrant lock whose lock() waits with the GIL released.
// Use with std::lock_guard / std::unique_lock while holding the GIL.
class Mutex {
  public:
    void lock() { lock_releasing_gil(m_); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

  private:
    std::mutex m_;
};

// Holds a Python lock object (threading.Lock / RLock) for a scope: acquire()
// on entry (the lock releases the GIL while it blocks), release() on exit.
class PyLockGuard {
  public:
    explicit PyLockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;
    ~PyLockGuard() {
        // Keep a pending exception intact while releasing.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }

  private:
    nb::object lock_;
};

}  // namespace talvex::rt
