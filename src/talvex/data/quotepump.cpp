// Rate-limited price polling: a request budget (TokenBucket), a priority
// queue of tickers polled one request at a time through any data service's
// get_price(symbol) (PriceFetcherQueue), the records it hands out (PriceUpdate,
// FetchPriority), and a one-minute demonstration against the PSX Terminal
// client (`main`, run by the console script talvex-poll).
//
// The bucket is C++-owned state: its arithmetic lives in core/token_bucket.hpp
// and its lock is taken with the GIL released whenever it has to wait. The
// queue is a plain Python class with native methods that reach one another,
// the bucket, the data service and the callbacks through the instance, so an
// override on the instance, the class or a subclass is honoured.
//
// Everything the module imports (asyncio, time, threading, datetime,
// timedelta, logger) is a module global looked up at each use, so callers and
// tests can rebind it; time.time and asyncio.sleep are looked up on their
// modules at each call.
#include "core/token_bucket.hpp"
#include "rt/global_name.hpp"
#include "rt/locks.hpp"
#include "rt/lookup.hpp"
#include "rt/mapget.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyco.hpp"
#include "rt/rt.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::quotepump {
constexpr const char *kModule = "talvex.data.quotepump";
constexpr const char *kQueue = "PriceFetcherQueue";
// How long the demonstration polls before it prints the statistics (seconds).
constexpr long long kDemoSeconds = 60;
// Seconds one fetch may wait for its token. When they run out, fetch_price counts a
// rate_limit_hits, logs a warning and returns None instead of asking the data service.
constexpr double kTokenTimeout = 10.0;
// Used for two pauses of the poll loop: between looks at an empty ticker set, and after a pass
// that failed, so that neither case spins the event loop.
constexpr double kIdlePause = 1.0;

// Bound to the module object at the start of the module body. The functions here reach rebindable
// names through it, so they depend on that binding having happened.
rt::Globals G;

// Interpreter objects kept for the module's lifetime (deliberately leaked).
struct State {
    PyObject *time_module = nullptr;  // the real time module and its time(), to tell a patched clock apart
    PyObject *time_time = nullptr;
    PyObject *time_name = nullptr;    // interned "time"
    // Kept apart from the module global: check_priority and pass_order go on using this class even
    // if the FetchPriority name is rebound.
    PyObject *priority = nullptr;     // FetchPriority
};
State S;

// ---------------------------------------------------------------- small helpers

using rt::text;
using rt::str_of;
using rt::truthy;
// len(x) of any sized object.
static size_t size_of(nb::handle h) {
    Py_ssize_t n = PyObject_Size(h.ptr());
    // The C API reports failure as -1 with an exception set. Unchecked, the cast to size_t would
    // turn it into an enormous length.
    if (n < 0) rt::throw_current();
    return (size_t)n;
}

// logger.<level>(message) through the module's `logger` global.
static void log(const char *level, const std::string &message) { G.get("logger").attr(level)(text(message)); }
// Takes a numeric logging level. Callers test it before building a debug message, so the str() and
// len() calls inside the message are skipped when debug output is off.
static bool log_enabled(int level) { return truthy(G.get("logger").attr("isEnabledFor")(level)); }

// Python's format(value, spec), for numbers printed the way Python prints them.
static std::string format(nb::handle value, const char *spec) {
    // PyObject_Format returns a new reference, or null with the exception set when the value
    // rejects the spec, so the result is adopted first and then tested.
    nb::object r = nb::steal(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
    if (!r.is_valid()) rt::throw_current();
    return rt::shown_text(r);
}

// Goes through Python's own float formatting so that a rate of 100 is logged as 100.0, whereas
// std::to_string would give 100.000000.
static std::string float_text(double v) { return str_of(nb::float_(v)); }

// An exact int (bool and int subclasses refused), as the counts are declared.
static long long exact_int(const char *name, nb::handle h) {
    // bool is a subclass of int, so the exact check is what turns away True and False here.
    if (!PyLong_CheckExact(h.ptr())) rt::raise_arg_type(name, "int", h);
    long long v = PyLong_AsLongLong(h.ptr());
    // -1 is also a legitimate value, so only the pending exception tells an out-of-range int from
    // a real -1.
    if (v == -1 && PyErr_Occurred()) rt::throw_current();
    return v;
}

// A count of tokens: exact int, not negative. One too large for 64 bits can
// never be served, which an infinite request says just as well.
static double token_count(nb::handle h) {
    if (!PyLong_CheckExact(h.ptr())) rt::raise_arg_type("tokens", "int", h);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) rt::throw_current();
    // On overflow the conversion returns -1 without setting an exception. The overflow test
    // therefore has to come before the test for v < 0, or a request for 2**70 tokens would be
    // reported as negative.
    if (overflow > 0) return INFINITY;
    if (overflow < 0 || v < 0) rt::raise_value_error("tokens must not be negative, got " + str_of(h));
    return (double)v;
}

// An integer setting of the queue: any int but a bool.
static long long int_setting(const char *name, nb::handle h) {
    // PyLong_Check accepts subclasses, so an IntEnum member passes as a setting. It would accept
    // True as well, which is why bool is excluded separately.
    if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr())) rt::raise_arg_type(name, "int", h);
    long long v = PyLong_AsLongLong(h.ptr());
    if (v == -1 && PyErr_Occurred()) rt::throw_current();
    return v;
}

// The wall clock: time.time() looked up on its module at each call. While
// that is the interpreter's own function the clock is read natively (same
// clock, and no GIL needed, so it can be read under the bucket's lock).
class Clock {
  public:
    // The lookup is separate from the reading because it touches Python objects and can raise. The
    // bucket functions build a Clock before they take the lock and call read() inside it.
    Clock() {
        static rt::GlobalName kTime("time");
        nb::object module = kTime.get(G);
        fn_ = nb::steal(PyObject_GetAttr(module.ptr(), S.time_name));
        if (!fn_.is_valid()) rt::throw_current();
        // An empty fn_ marks the native clock. Module and function are both compared, so rebinding
        // the module's `time` global or replacing time.time on the real module each leads to the
        // Python call.
        if (module.ptr() == S.time_module && fn_.ptr() == S.time_time) fn_.reset();
    }
    double read() const {
        // The fast path touches no Python object. With a replaced clock the callable below runs
        // instead, needs the GIL, and may return an int as well as a float, since PyFloat_AsDouble
        // converts both.
        if (!fn_.is_valid()) return core::wall_clock_seconds();
        nb::object now = fn_();
        double v = PyFloat_AsDouble(now.ptr());
        if (v == -1.0 && PyErr_Occurred()) rt::throw_current();
        return v;
    }

  private:
    nb::object fn_;
};

// Looks the clock up afresh on each call, so a clock that is replaced while a coroutine sleeps is
// noticed at its next deadline test.
static double wall_now() { return Clock().read(); }

// asyncio.sleep(seconds), looked up at each call.
static nb::object sleep_for(nb::handle seconds) { return G.get("asyncio").attr("sleep")(seconds); }

// A coroutine object carrying the names of the method (or function) that made it.
static nb::object named(rt::Coro coro, const char *name, const std::string &qualname) {
    // The names show up in the coroutine's repr and in asyncio's messages, where they read like
    // those of an ordinary `async def`.
    coro.named(name, qualname.c_str());
    return coro;
}
static nb::object queue_coro(rt::Coro coro, const char *name) {
    // Gives the qualified name a method of the class would have, for example
    // PriceFetcherQueue.stop for "stop".
    return named(std::move(coro), name, std::string(kQueue) + "." + name);
}

// ---------------------------------------------------------------- TokenBucket

// The bucket's lock, shared with the `_lock` views handed to Python.
using LockPtr = std::shared_ptr<core::BinaryLock>;

// The lock is held by shared pointer so that a view obtained from `_lock` stays usable even if it
// outlives the bucket. The token arithmetic works on `state`, while the integer capacity beside it
// serves the Python property.
struct Bucket {
    core::TokenBucket state;
    // Repeats state.capacity as an integer so that Python reads back the exact int it stored;
    // 2**53 + 1, for instance, does not survive a trip through double. Whoever changes one must
    // change the other under the lock.
    long long capacity = 100;
    LockPtr lock = std::make_shared<core::BinaryLock>();
};

// Holds a bucket's lock for a scope; waits with the GIL released.
class Held {
  public:
    // Waiting with the GIL held could deadlock: the thread that owns the lock may itself need the
    // GIL, for example to call a replaced clock, before it can unlock.
    explicit Held(core::BinaryLock &lock) : lock_(lock) { rt::lock_releasing_gil(lock_); }
    // A copy would unlock the same lock a second time when it is destroyed, possibly while another
    // thread holds it.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    // Runs on exceptions too, so a replaced clock that raises inside the scope does not leave the
    // bucket locked.
    ~Held() { lock_.unlock(); }

  private:
    core::BinaryLock &lock_;
};

// `bucket._lock`: the lock itself, usable as a threading.Lock.
struct LockView {
    LockPtr lock;

    // Follows threading.Lock: -1 means wait without limit, another negative timeout is a
    // ValueError, and so is a timeout combined with blocking=False. acquire(False) works because
    // the default timeout is -1.
    bool acquire(bool blocking, double timeout) {
        if (!blocking) {
            if (timeout != -1.0) rt::raise_value_error("can't specify a timeout for a non-blocking call");
            return lock->try_lock();
        }
        if (timeout < 0.0 && timeout != -1.0) rt::raise_value_error("timeout value must be a non-negative number");
        // An uncontended lock is taken here without giving up the GIL, which would let other
        // threads run for no benefit.
        if (lock->try_lock()) return true;
        // The GIL stays released until the function returns, so nothing below this point may touch
        // a Python object or raise a Python exception. That is why the argument checks come first.
        nb::gil_scoped_release release;
        if (timeout == -1.0) {
            lock->lock();
            return true;
        }
        return lock->try_lock_for(timeout);
    }
    void release() {
        // unlock() reports false when the lock was not held, which becomes the RuntimeError a
        // threading.Lock raises. Ownership is not tracked, so a thread may release what another
        // one took.
        if (!lock->unlock()) rt::raise_runtime_error("release unlocked lock");
    }
};

static double checked_rate(nb::handle h) {
    // Both tests are needed: NaN compares false with 0 and would pass the second one alone, and
    // infinity is greater than 0.
    double rate = rt::arg_float("refill_rate", h);
    if (!std::isfinite(rate) || rate <= 0.0)
        rt::raise_value_error("refill_rate must be a finite number greater than 0, got " + str_of(h));
    return rate;
}

// Zero is accepted. bool is refused along with other int subclasses because exact_int does the
// conversion.
static long long checked_capacity(nb::handle h) {
    long long capacity = exact_int("capacity", h);
    if (capacity < 0) rt::raise_value_error("capacity must not be negative, got " + str_of(h));
    return capacity;
}

// Rejects NaN and the infinities but lets negative numbers through. It also checks the timeout of
// wait_for_token, so a caller cannot ask for an endless wait with float('inf').
static double checked_finite(const char *name, nb::handle h) {
    double v = rt::arg_float(name, h);
    if (!std::isfinite(v)) rt::raise_value_error(std::string(name) + " must be a finite number, got " + str_of(h));
    return v;
}

static double checked_tokens(nb::handle h) { return checked_finite("tokens", h); }
static double checked_last_refill(nb::handle h) { return checked_finite("last_refill", h); }

// A real-valued field of the bucket's state as a property read and written
// under the bucket's lock; `Check` converts and validates a new value.
template <double core::TokenBucket::*Field, double (*Check)(nb::handle)>
static void def_state_field(nb::class_<Bucket> &cls, const char *name, const char *getter_sig,
                            const char *setter_sig, const char *doc) {
    // The field and its check are template arguments, so the two lambdas need no captures and one
    // body serves refill_rate, tokens and last_refill.
    cls.def_prop_rw(
        name,
        [](Bucket &b) {
            Held held(*b.lock);
            return b.state.*Field;
        },
        [](Bucket &b, nb::handle v) {
            // The conversion can raise, so it happens before the lock is taken: a rejected value
            // leaves the field as it was and the lock untouched.
            double value = Check(v);
            Held held(*b.lock);
            b.state.*Field = value;
        },
        nb::for_getter(nb::sig(getter_sig)), nb::for_setter(nb::sig(setter_sig)), doc);
}

static void bucket_init(Bucket *b, nb::handle capacity_arg, nb::handle rate_arg) {
    // Python has only allocated the memory at this point. Everything that can refuse the
    // arguments, and the clock reading, comes before the placement new, so a bad argument raises
    // while there is still no Bucket to destroy.
    long long capacity = checked_capacity(capacity_arg);
    double rate = checked_rate(rate_arg);
    double now = wall_now();
    new (b) Bucket();
    b->capacity = capacity;
    b->state.capacity = (double)capacity;
    b->state.refill_rate = rate;
    // The bucket starts full. With the defaults, 100 tokens can be taken at once, after which they
    // come back at 100 per 60 seconds, or about 1.67 a second.
    b->state.tokens = (double)capacity;
    b->state.last_refill = now;
    log("info", "TokenBucket initialized: " + std::to_string(capacity) + " capacity, " + float_text(rate) +
                    " tokens/min");
}

static bool bucket_consume(Bucket &b, double n) {
    // The clock is looked up before locking but read inside the lock. Reading it earlier would let
    // a thread that read 5.0 get the lock after one that read 5.1 and hand the bucket a time that
    // runs backwards.
    Clock clock;
    Held held(*b.lock);
    return b.state.consume(n, clock.read());
}

static double bucket_available(Bucket &b) {
    Clock clock;
    Held held(*b.lock);
    // Without this refill the result would be the balance as of the last operation, which is what
    // the `tokens` property reports.
    b.state.refill(clock.read());
    // The balance is copied into the return value before Held unlocks, so the caller gets a figure
    // that belongs to this refill.
    return b.state.tokens;
}

// The refill alone. Its callers hold the lock already; called from Python
// without it, it takes the lock for itself.
static void bucket_refill(Bucket &b) {
    Clock clock;
    // The lock is not reentrant. A blocking take would hang a caller that already holds it through
    // `_lock`, so the function only tries.
    bool took = b.lock->try_lock();
    struct Release {
        core::BinaryLock *lock;
        ~Release() {
            if (lock) lock->unlock();
        }
    } release{took ? b.lock.get() : nullptr};
    // The pointer is null when the lock was not taken here, so the destructor leaves a caller's
    // lock held and releases only what this call acquired.
    b.state.refill(clock.read());
}

static double bucket_wait_seconds(Bucket &b, double n) {
    Clock clock;
    Held held(*b.lock);
    return b.state.wait_seconds(n, clock.read());
}

static Bucket &bucket_of(nb::handle self) {
    // wait_for_token receives self as an untyped handle, so the instance is checked by hand before
    // the native pointer is taken. Instances of Python subclasses pass.
    if (!nb::isinstance<Bucket>(self)) rt::raise_arg_type("self", "TokenBucket", self);
    return *nb::inst_ptr<Bucket>(self);
}

// wait_for_token: try, and while the tokens are missing sleep for as long as
// the shortfall takes to refill (at most a second) and try again, until the
// deadline, which is tested before each try.
static rt::Coro wait_for_token_body(nb::object self, double n, double timeout) {
    double start = wall_now();
    // With a timeout of 0 the result is False without a single try, even on a full bucket. The
    // sleep is not cut to the time left: if a try fails 9.9 seconds into a 10 second limit, the
    // wake-up may fall after the deadline and no further try follows.
    while (wall_now() - start < timeout) {
        // The bucket's lock is taken and released inside this call and is not held over the
        // co_await below, so other users of the bucket can proceed meanwhile. The native function
        // is called directly, so a subclass's own consume() plays no part here.
        if (bucket_consume(bucket_of(self), n)) co_return true;
        // Follows the shortfall: at 100 tokens a minute, half a missing token needs about 0.3
        // seconds. Another coroutine or thread may take the token during that sleep, hence the
        // loop.
        double pause = bucket_wait_seconds(bucket_of(self), n);
        if (pause <= 0.0) continue;  // the tokens arrived meanwhile
        nb::object sleeping = sleep_for(nb::float_(pause));
        co_await rt::await(std::move(sleeping));
    }
    co_return false;
}

static nb::object wait_for_token(nb::handle self, nb::handle tokens, nb::handle timeout) {
    // Called for its type check alone, so a wrong self raises at the call and not when the
    // coroutine is first awaited. The two conversions below stand outside the coroutine for the
    // same reason.
    bucket_of(self);
    double n = token_count(tokens);
    double limit = checked_finite("timeout", timeout);
    // The borrowed reference keeps the bucket alive for as long as the coroutine is suspended,
    // even if the caller drops its own.
    return named(wait_for_token_body(nb::borrow(self), n, limit), "wait_for_token", "TokenBucket.wait_for_token");
}

// ---------------------------------------------------------------- PriceUpdate

static nb::object update_to_dict(nb::handle self) {
    // Keys go in by field order, and the values are the same objects the update holds; only the
    // timestamp is converted.
    nb::dict d;
    d["symbol"] = self.attr("symbol");
    d["price"] = self.attr("price");
    d["timestamp"] = self.attr("timestamp").attr("isoformat")();
    for (const char *name : {"change", "change_percent", "volume", "bid", "ask"}) d[name] = self.attr(name);
    return d;
}

// ---------------------------------------------------------------- PriceFetcherQueue helpers

static nb::object upper(nb::handle symbol) { return symbol.attr("upper")(); }

static void check_priority(nb::handle priority) {
    // A plain int such as 1 is refused although HIGH has that value: pass_order later reads
    // `.value` from whatever is stored in priority_map.
    int r = PyObject_IsInstance(priority.ptr(), S.priority);
    if (r < 0) rt::throw_current();
    if (!r) rt::raise_arg_type("priority", "FetchPriority", priority);
}

// self.stats[name] += 1
static void bump(nb::handle self, const char *name) {
    // Uses the generic item protocol, so `stats` may be any mapping that already holds the
    // counter. A missing name raises KeyError and does not start at zero.
    nb::object stats = self.attr("stats");
    nb::object key = nb::str(name);
    nb::object value = nb::steal(PyObject_GetItem(stats.ptr(), key.ptr()));
    if (!value.is_valid()) rt::throw_current();
    nb::object one = nb::int_(1);
    nb::object next = nb::steal(PyNumber_InPlaceAdd(value.ptr(), one.ptr()));
    if (!next.is_valid() || PyObject_SetItem(stats.ptr(), key.ptr(), next.ptr()) < 0) rt::throw_current();
}

// mapping.pop(key, None) on a dict or anything with pop().
static void discard_key(nb::handle mapping, nb::handle key) { mapping.attr("pop")(key, nb::none()); }

static nb::object local_now() { return G.get("datetime").attr("now")(); }

// ---------------------------------------------------------------- PriceFetcherQueue

static void queue_init(nb::handle self, nb::handle data_service, nb::handle max_rpm_arg, nb::handle buffer_arg,
                       nb::handle batch_arg, nb::handle ttl_arg, nb::handle batching_arg) {
    // All settings are converted and range-checked before the first attribute is set, so a
    // rejected argument leaves the instance without half of its state.
    long long max_rpm = int_setting("max_rpm", max_rpm_arg);
    double buffer = rt::arg_float("safety_buffer", buffer_arg);
    long long batch_size = int_setting("batch_size", batch_arg);
    long long ttl = int_setting("cache_ttl_seconds", ttl_arg);
    bool batching = truthy(batching_arg);
    if (max_rpm < 1) rt::raise_value_error("max_rpm must be at least 1, got " + std::to_string(max_rpm));
    if (!std::isfinite(buffer) || buffer <= 0.0)
        rt::raise_value_error("safety_buffer must be a finite number greater than 0, got " + str_of(buffer_arg));
    if (batch_size < 1) rt::raise_value_error("batch_size must be at least 1, got " + std::to_string(batch_size));
    if (ttl < 0) rt::raise_value_error("cache_ttl_seconds must not be negative, got " + std::to_string(ttl));

    nb::setattr(self, "data_service", data_service);
    nb::setattr(self, "max_rpm", nb::int_(max_rpm));
    nb::setattr(self, "safety_buffer", nb::float_(buffer));
    // With batching off the given size is still validated but 1 is stored, so batch_size=10 alone
    // changes nothing. A stored size above 1 affects only the interval computation: the loop still
    // asks for one symbol per request.
    long long stored_batch = batching ? batch_size : 1;
    nb::setattr(self, "batch_size", nb::int_(stored_batch));
    nb::setattr(self, "cache_ttl", G.get("timedelta")("seconds"_a = ttl));
    nb::setattr(self, "enable_batching", nb::bool_(batching));
    // Capacity and refill rate are the same number, so after an idle spell the queue can burst by
    // at most one minute's budget. The class is looked up as a module global, which lets a test
    // supply another bucket.
    nb::setattr(self, "token_bucket", G.get("TokenBucket")("capacity"_a = max_rpm, "refill_rate"_a = max_rpm));
    nb::object threading = G.get("threading");
    nb::setattr(self, "tickers", nb::set());
    nb::setattr(self, "priority_map", nb::dict());
    // Guards tickers and priority_map, while _cache_lock guards price_cache and cache_timestamps.
    // The methods here hold one of the two at a time and so impose no lock order; keep it that way
    // when adding a method that needs both.
    nb::setattr(self, "_ticker_lock", threading.attr("Lock")());
    nb::setattr(self, "price_cache", nb::dict());
    nb::setattr(self, "cache_timestamps", nb::dict());
    nb::setattr(self, "_cache_lock", threading.attr("Lock")());
    nb::setattr(self, "is_running", nb::bool_(false));
    nb::setattr(self, "_fetch_task", nb::none());
    // 600 ms is only a starting value. The first ticker change recomputes it, and with no tickers
    // the loop sleeps its idle pause instead of reading it.
    nb::setattr(self, "_current_interval_ms", nb::float_(600.0));
    nb::setattr(self, "update_callbacks", nb::list());
    nb::dict stats;
    for (const char *name : {"total_requests", "cache_hits", "cache_misses", "rate_limit_hits", "errors"})
        stats[name] = 0;
    nb::setattr(self, "stats", stats);
    log("info", "PriceFetcherQueue initialized: max_rpm=" + std::to_string(max_rpm) +
                    ", batch_size=" + std::to_string(stored_batch));
}

static void add_ticker(nb::handle self, nb::handle symbol, nb::handle priority) {
    // Type checks come before any change, so a bad symbol or priority leaves the queue as it was.
    rt::arg_str("symbol", symbol);
    check_priority(priority);
    nb::object key = upper(symbol);
    {
        // The guard's block must end before _update_fetch_interval is called: that method takes
        // the same lock, and a threading.Lock taken twice by one thread blocks for good.
        rt::PyLockGuard guard(self.attr("_ticker_lock"));
        // Adding "hbl" and then "HBL" leaves one ticker, with the later priority. Set and map
        // change under one lock so that pass_order copies a matching pair.
        self.attr("tickers").attr("add")(key);
        self.attr("priority_map")[key] = priority;
    }
    self.attr("_update_fetch_interval")();
    // 10 is the value of logging.DEBUG.
    if (log_enabled(10))
        log("debug", "Added ticker " + str_of(symbol) + " (priority=" + str_of(priority.attr("name")) +
                         "), total=" + std::to_string(size_of(self.attr("tickers"))));
}

static void remove_ticker(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    nb::object key = upper(symbol);
    {
        // The ticker lock is released before the cache lock is taken, and both before the interval
        // is recomputed. The discard and the pops with a default make an unknown symbol harmless.
        rt::PyLockGuard guard(self.attr("_ticker_lock"));
        self.attr("tickers").attr("discard")(key);
        discard_key(self.attr("priority_map"), key);
    }
    {
        rt::PyLockGuard guard(self.attr("_cache_lock"));
        discard_key(self.attr("price_cache"), key);
        discard_key(self.attr("cache_timestamps"), key);
    }
    self.attr("_update_fetch_interval")();
    if (log_enabled(10))
        log("debug",
            "Removed ticker " + str_of(symbol) + ", total=" + std::to_string(size_of(self.attr("tickers"))));
}

static void set_tickers(nb::handle self, nb::handle symbols, nb::handle priority) {
    rt::check_list("symbols", symbols);
    check_priority(priority);
    // The new set and map are built completely before the lock is taken, so a bad entry halfway
    // through the list raises with the old tickers still in place.
    nb::set keys;
    for (nb::handle entry : nb::borrow<nb::list>(symbols)) {
        // Exact str only: an instance of a str subclass in the list is refused too.
        if (!PyUnicode_CheckExact(entry.ptr()))
            rt::raise_type_error("Argument 'symbols' has incorrect type (expected list of str, got list holding " +
                                 rt::py_type_name(entry) + ")");
        keys.add(upper(entry));
    }
    nb::dict priorities;
    for (nb::handle key : keys) priorities[key] = priority;
    // Counts the list as given, not the merged set: ["hbl", "HBL"] is logged as 2 tickers although
    // one is polled.
    size_t count = nb::len(symbols);
    {
        rt::PyLockGuard guard(self.attr("_ticker_lock"));
        // Both attributes are replaced by new objects instead of being edited. A pass already
        // under way works from its own copy and finishes with the old tickers; the next pass sees
        // the new ones.
        nb::setattr(self, "tickers", keys);
        nb::setattr(self, "priority_map", priorities);
    }
    self.attr("_update_fetch_interval")();
    log("info", "Set " + std::to_string(count) + " tickers for fetching");
}

// The pause after each poll: every ticker refreshed once per minute times the
// safety buffer, no closer than 100 ms; max_rpm is left to the bucket.
static void update_fetch_interval(nb::handle self) {
    size_t num_tickers;
    {
        // Held only for the count. The rest of the method sets attributes and logs, and needs no
        // hold on the ticker set.
        rt::PyLockGuard guard(self.attr("_ticker_lock"));
        num_tickers = size_of(self.attr("tickers"));
    }
    if (num_tickers == 0) {
        nb::setattr(self, "_current_interval_ms", nb::float_(600.0));
        return;
    }
    // Both settings are read from the instance again, so a value assigned after construction takes
    // effect at the next ticker change or direct call, not at once.
    double batch = rt::arg_float("batch_size", self.attr("batch_size"));
    double buffer = rt::arg_float("safety_buffer", self.attr("safety_buffer"));
    double effective = (double)num_tickers;
    if (batch != 1.0) {
        // The constructor refuses sizes below 1, but the attribute can be reassigned later. C++
        // would quietly divide to infinity, so Python's exception is raised by hand.
        if (batch == 0.0) rt::raise(PyExc_ZeroDivisionError, "division by zero");
        effective = (double)num_tickers / batch;
    }
    // Fewer tickers than the batch size count as one full batch: 3 tickers with a batch of 10 give
    // 0.3, raised to 1, hence 66000 ms with a buffer of 1.1.
    if (effective <= 1.0) effective = 1.0;
    // Ten tickers with batch size 1 and a buffer of 1.1 give 60000 / 10 * 1.1 = 6600 ms between
    // polls, so a full pass takes about 66 seconds.
    double interval = (60000.0 / effective) * buffer;
    // A thousand tickers would give 66 ms, which is raised to 100. That still allows up to 600
    // polls a minute, so with a smaller max_rpm the bucket sets the real pace.
    if (interval <= 100.0) interval = 100.0;
    nb::object value = nb::float_(interval);
    nb::setattr(self, "_current_interval_ms", value);
    if (log_enabled(10))
        log("debug", "Updated fetch interval: " + format(value, ".0f") + "ms for " + std::to_string(num_tickers) +
                         " tickers");
}

static nb::object get_cached_price(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    nb::object key = upper(symbol);
    // Held to the end of the method: the test, the age and the removal must refer to the same
    // entry, which a concurrent request_quote could otherwise replace in between.
    rt::PyLockGuard guard(self.attr("_cache_lock"));
    nb::object cache = self.attr("price_cache");
    int present = PySequence_Contains(cache.ptr(), key.ptr());
    if (present < 0) rt::throw_current();
    if (!present) return nb::none();
    nb::object stamps = self.attr("cache_timestamps");
    nb::object stored_at = stamps.attr("get")(key);
    // An update without a stored time has no known age and counts as absent.
    if (stored_at.is_none()) return nb::none();
    nb::object age = local_now() - stored_at;
    // Strictly greater, so an entry exactly as old as cache_ttl is still served. With a lifetime
    // of 0, an entry goes stale as soon as the clock shows a later time.
    int stale = PyObject_RichCompareBool(age.ptr(), self.attr("cache_ttl").ptr(), Py_GT);
    if (stale < 0) rt::throw_current();
    if (stale) {
        // Both maps lose the key together, so no time is left behind for an update that is gone.
        discard_key(cache, key);
        discard_key(stamps, key);
        return nb::none();
    }
    // Hits are counted here, so direct calls to get_cached_price add to them. Misses are counted
    // in fetch_price_body instead.
    bump(self, "cache_hits");
    return cache[key];
}

// The awaitable of one token from the queue's bucket.
static nb::object token_request(nb::handle self) {
    // Resolves to False when the time runs out. The bucket is reached through the instance, so any
    // object with a compatible wait_for_token can stand in.
    return self.attr("token_bucket").attr("wait_for_token")(1, "timeout"_a = kTokenTimeout);
}

// The update built from a quote, read with get(key, default) in field order.
static nb::object build_update(nb::handle key, nb::handle quote) {
    // A field absent from the quote becomes 0 instead of failing, so an update with price 0.0 may
    // simply mean that the service sent no price.
    nb::object zero = nb::float_(0.0);
    nb::object price = rt::mapping_get(quote, "price", zero);
    // The local time at which the quote was received; a time contained in the quote itself is not
    // consulted.
    nb::object timestamp = local_now();
    nb::object change = rt::mapping_get(quote, "change", zero);
    nb::object change_percent = rt::mapping_get(quote, "change_percent", zero);
    nb::object volume = rt::mapping_get(quote, "volume", nb::int_(0));
    nb::object bid = rt::mapping_get(quote, "bid", zero);
    nb::object ask = rt::mapping_get(quote, "ask", zero);
    return G.get("PriceUpdate")("symbol"_a = key, "price"_a = price, "timestamp"_a = timestamp, "change"_a = change,
                                "change_percent"_a = change_percent, "volume"_a = volume, "bid"_a = bid,
                                "ask"_a = ask);
}

// Every registered callback with the update, each in its own guard.
static void publish(nb::handle self, nb::handle update) {
    nb::object callbacks = self.attr("update_callbacks");
    // The length is read again on each round, so a callback registered by another callback during
    // this update is called for it as well.
    for (size_t i = 0; i < nb::len(callbacks); ++i) {
        nb::object callback = callbacks[i];
        try {
            // Called synchronously with the result discarded. A slow callback delays the ones
            // after it and the poll loop, and a coroutine function would only create a coroutine
            // that nobody awaits.
            callback(update);
        } catch (nb::python_error &e) {
            // Ordinary errors are logged and the next callback still runs. Exceptions that
            // is_error does not count as such leave the function and skip the remaining callbacks.
            if (!rt::is_error(e)) throw;
            log("error", "Callback error: " + str_of(e.value()));
        }
    }
}

// Request, cache and publish one quote; none when the service has nothing.
static nb::object request_quote(nb::handle self, nb::handle key) {
    // Counted before the call, so requests that fail or come back empty are included in the total.
    bump(self, "total_requests");
    // The return value is used as it is, not awaited, so get_price must be a plain function. The
    // event loop stands still until it returns.
    nb::object quote = self.attr("data_service").attr("get_price")(key);
    // None and an empty dict both end here. Nothing is stored or published, and an earlier cached
    // update of the symbol stays in place.
    if (!truthy(quote)) return nb::none();
    nb::object update = build_update(key, quote);
    {
        rt::PyLockGuard guard(self.attr("_cache_lock"));
        self.attr("price_cache")[key] = update;
        self.attr("cache_timestamps")[key] = local_now();
    }
    // Done after the cache lock is released so that a callback can call get_cached_price or
    // remove_ticker, which take that lock themselves. The update is already cached by then.
    publish(self, update);
    return update;
}

static rt::Coro fetch_price_body(nb::object self, nb::object symbol, bool use_cache) {
    rt::Local key = upper(symbol);
    if (use_cache) {
        nb::object cached = self.attr("get_cached_price")(key);
        if (!cached.is_none()) co_return cached;
    }
    // Also counted when use_cache is false, so each poll of the loop adds a miss.
    bump(self, "cache_misses");
    nb::object waiting = token_request(self);
    // This await is outside the try below: an error or cancellation while waiting for the token
    // goes to the caller and is not counted in `errors`.
    nb::object granted = co_await rt::await(std::move(waiting));
    if (!truthy(granted)) {
        bump(self, "rate_limit_hits");
        log("warning", "Rate limit reached, could not fetch " + str_of(key));
        co_return nb::none();
    }
    try {
        // The request is evaluated inside the try, so what the service raises is caught here.
        // Callback errors have mostly been dealt with in publish already.
        co_return request_quote(self, key);
    } catch (nb::python_error &e) {
        if (!rt::is_error(e)) throw;
        bump(self, "errors");
        log("error", "Error fetching price for " + str_of(key) + ": " + str_of(e.value()));
    }
    // Reached after a logged error, which the caller therefore sees as None, the same result as an
    // empty quote or a missing token.
    co_return nb::none();
}

static nb::object fetch_price(nb::handle self, nb::handle symbol, nb::handle use_cache) {
    // Checked here and not in the coroutine body, so a wrong symbol raises at the call itself
    // instead of at the first await.
    rt::arg_str("symbol", symbol);
    return queue_coro(fetch_price_body(nb::borrow(self), nb::borrow(symbol), truthy(use_cache)), "fetch_price");
}

// One pass's tickers, highest priority first (a ticker without a priority
// counts as LOW); the sort is stable over the copied set's order.
static nb::list pass_order(nb::handle self) {
    nb::list tickers;
    nb::object priorities;
    {
        // Tickers and priorities are copied under one lock, so they match each other and the pass
        // can await between polls while other threads change the originals.
        rt::PyLockGuard guard(self.attr("_ticker_lock"));
        tickers = nb::steal<nb::list>(PySequence_List(self.attr("tickers").ptr()));
        priorities = nb::steal(PyDict_New());
        if (!tickers.is_valid() || !priorities.is_valid() ||
            PyDict_Update(priorities.ptr(), self.attr("priority_map").ptr()) < 0)
            rt::throw_current();
    }
    size_t n = nb::len(tickers);
    nb::object low = nb::borrow(S.priority).attr("LOW");
    std::vector<long long> rank(n);
    for (size_t i = 0; i < n; ++i) {
        // Ranks are read once into native integers. The sort then compares plain numbers and
        // cannot run Python code or fail halfway.
        nb::object value = priorities.attr("get")(tickers[i], low).attr("value");
        rank[i] = PyLong_AsLongLong(value.ptr());
        if (rank[i] == -1 && PyErr_Occurred()) rt::throw_current();
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // Indexes are sorted instead of the tickers, lowest value first. Ranks 3, 1, 3 give the order
    // 1, 0, 2: the HIGH ticker leads and the two LOW ones keep their relative places.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
    nb::list sorted;
    for (size_t i : order) sorted.append(tickers[i]);
    return sorted;
}

static nb::object pause_after_poll(nb::handle self) {
    // The interval is read anew after each poll, so a ticker change takes effect at the next pause
    // without restarting the loop. 6600 ms becomes a sleep of 6.6 seconds.
    nb::object seconds = nb::steal(PyNumber_TrueDivide(self.attr("_current_interval_ms").ptr(),
                                                       nb::float_(1000.0).ptr()));
    if (!seconds.is_valid()) rt::throw_current();
    return sleep_for(seconds);
}

static nb::object fetch_call(nb::handle self, nb::handle symbol) {
    // The loop bypasses the cache on reading but still fills it, which is how get_cached_price
    // finds recent updates while the queue runs.
    return self.attr("fetch_price")(symbol, "use_cache"_a = false);
}

static void log_loop_error(nb::handle error) {
    // The exception is passed explicitly because this runs after the catch block has ended, when
    // logging could no longer find a current exception by itself.
    G.get("logger").attr("error")(text("Error in fetch loop: " + str_of(error)), "exc_info"_a = error);
}

// The poll loop: passes over a copy of the tickers while is_running; an error
// drops the rest of its pass and pauses a second; a cancellation ends it.
static rt::CoroNone fetch_loop_body(nb::object self) {
    log("info", "Starting price fetch loop");
    while (truthy(self.attr("is_running"))) {
        bool cancelled = false;
        // C++ does not allow co_await inside a catch handler. The handler therefore only records
        // what happened, and the pause after an error is awaited further down.
        rt::Outcome failure;
        try {
            rt::Local tickers = pass_order(self);
            size_t n = nb::len(tickers);
            if (n == 0) {
                nb::object idle = sleep_for(nb::float_(kIdlePause));
                co_await rt::await(std::move(idle));
                // Goes back to the while test, so an empty queue notices a cleared is_running
                // after at most one idle pause.
                continue;
            }
            for (size_t i = 0; i < n; ++i) {
                // Tested before each poll as well as before each pass, so clearing the flag ends
                // the loop without polling the remaining tickers.
                if (!truthy(self.attr("is_running"))) break;
                nb::object fetch = fetch_call(self, nb::borrow<nb::list>(tickers)[i]);
                co_await rt::await(std::move(fetch));
                nb::object pause = pause_after_poll(self);
                // The pause also follows the last ticker of a pass, which keeps the spacing even
                // when the next pass begins.
                co_await rt::await(std::move(pause));
            }
        } catch (nb::python_error &e) {
            if (rt::is_cancelled(e))
                cancelled = true;
            else if (rt::is_error(e))
                failure = rt::Outcome::caught();
            else
                throw;
        }
        // The cancellation is absorbed: the coroutine logs its end and returns normally, so a
        // stop() waiting on the task usually sees it finish without an exception.
        if (cancelled) break;
        if (failure.failed()) {
            log_loop_error(failure.error());
            nb::object pause = sleep_for(nb::float_(kIdlePause));
            // The outcome is taken as a value so that a cancellation arriving during this pause
            // ends the loop like one during a poll; any other failure is raised again.
            rt::Outcome slept = co_await rt::try_await(std::move(pause));
            if (slept.cancelled()) break;
            if (slept.failed()) slept.rethrow();
        }
    }
    log("info", "Price fetch loop stopped");
}

static nb::object fetch_loop(nb::handle self) { return queue_coro(fetch_loop_body(nb::borrow(self)), "_fetch_loop"); }

static rt::CoroNone start_body(nb::object self) {
    if (truthy(self.attr("is_running"))) {
        log("warning", "Fetch queue already running");
        co_return;
    }
    // There is no await between the test above and this line, so two start() calls on the same
    // event loop cannot both get past the test. The flag must be set before the loop runs, since
    // the loop returns at once when it is false.
    nb::setattr(self, "is_running", nb::bool_(true));
    nb::object loop = self.attr("_fetch_loop")();
    // The task must be kept: asyncio itself holds only a weak reference to it, and stop() needs it
    // to cancel and await.
    nb::setattr(self, "_fetch_task", G.get("asyncio").attr("create_task")(loop));
    log("info", "Price fetch queue started");
}

static nb::object start(nb::handle self) { return queue_coro(start_body(nb::borrow(self)), "start"); }

static rt::CoroNone stop_body(nb::object self) {
    // A queue that is not running is left alone, so a repeated stop() is harmless.
    if (!truthy(self.attr("is_running"))) co_return;
    // Cleared before the await below, so a second stop() made during the wait returns immediately
    // and does not cancel the task again.
    nb::setattr(self, "is_running", nb::bool_(false));
    rt::Local task = self.attr("_fetch_task");
    if (!task.is_none()) {
        // Interrupts the loop's current sleep. Relying on the flag alone would mean waiting out
        // the interval, 6.6 seconds for ten tickers at the default settings.
        task.attr("cancel")();
        // Waiting for the task guarantees that no poll is still in progress when stop() returns
        // normally. A task that ends as cancelled is the expected result; other failures are
        // passed on by the next line.
        rt::Outcome ended = co_await rt::try_await(task);
        ended.rethrow_unless_task_cancelled(task);
    }
    log("info", "Price fetch queue stopped");
}

static nb::object stop(nb::handle self) { return queue_coro(stop_body(nb::borrow(self)), "stop"); }

static void register_callback(nb::handle self, nb::handle callback) {
    // Nothing filters duplicates: a callback registered twice is called twice for each update.
    self.attr("update_callbacks").attr("append")(callback);
}

static nb::object get_stats(nb::handle self) {
    nb::dict stats;
    // Copying the counters first gives the caller a dict of its own, and puts them ahead of the
    // live figures added below.
    if (PyDict_Update(stats.ptr(), self.attr("stats").ptr()) < 0) rt::throw_current();
    stats["active_tickers"] = size_of(self.attr("tickers"));
    stats["cached_prices"] = size_of(self.attr("price_cache"));
    stats["current_interval_ms"] = self.attr("_current_interval_ms");
    // This call refills the bucket as a side effect and returns a fraction, so the figure can
    // differ between two calls with no request in between.
    stats["available_tokens"] = self.attr("token_bucket").attr("available_tokens")();
    return stats;
}

// ---------------------------------------------------------------- demonstration

constexpr const char *kPortfolio[] = {"OGDC", "HBL", "UBL", "MCB", "PPL", "LUCK", "FFC", "EFERT", "PSO", "HUBC"};

// Goes through Python's print so that the output follows sys.stdout, including when Python code
// has redirected it.
static void print_line(const nb::object &line) { rt::import("builtins").attr("print")(line); }

static void on_price_update(nb::handle update) {
    // The plus sign in the format forces a sign on gains: a price of 123.4 with a change of 1.5
    // prints as Rs. 123.40 (+1.50%).
    nb::object line = nb::str("\xF0\x9F\x93\x8A {}: Rs. {:.2f} ({:+.2f}%)")
                          .attr("format")(update.attr("symbol"), update.attr("price"), update.attr("change_percent"));
    print_line(line);
}

// `from talvex.data.quotedesk import PSXTerminalService`
static nb::object import_terminal_service() {
    // Imported when the demonstration runs, so loading this module does not require quotedesk.
    nb::object desk = rt::import("talvex.data.quotedesk");
    nb::object cls = rt::getattr_opt(desk, "PSXTerminalService");
    if (!cls.is_valid())
        rt::raise(PyExc_ImportError,
                  "cannot import name 'PSXTerminalService' from 'talvex.data.quotedesk'");
    return cls;
}

static nb::object build_demo_queue() {
    nb::object client = import_terminal_service()();
    // Ten tickers with this buffer are polled about 6.6 seconds apart, so the minute is enough for
    // roughly one poll of each.
    nb::object queue = G.get("PriceFetcherQueue")(client, "max_rpm"_a = 100, "safety_buffer"_a = 1.1,
                                                   "batch_size"_a = 1, "cache_ttl_seconds"_a = 30);
    // Wrapped with a signature and a qualified name so that Python sees what a function defined
    // inside main() would show.
    nb::object callback = rt::signed_function(nb::cpp_function(&on_price_update, nb::name("on_price_update")),
                                              "main.<locals>.on_price_update", {"update"}, 1, nb::tuple(), kModule,
                                              "Print one price update line.");
    queue.attr("register_callback")(callback);
    nb::list portfolio;
    for (const char *symbol : kPortfolio) portfolio.append(nb::str(symbol));
    queue.attr("set_tickers")(portfolio, "priority"_a = nb::borrow(S.priority).attr("HIGH"));
    return queue;
}

static void print_stats(nb::handle queue) {
    print_line(nb::str("\n\xF0\x9F\x93\x88 Statistics:"));
    // Taken while the queue is still running, since demo_body stops it only afterwards; the
    // counters come first, then the live figures.
    nb::object stats = queue.attr("get_stats")();
    for (nb::handle item : stats.attr("items")()) {
        nb::object line = nb::str("  {}: {}").attr("format")(item[0], item[1]);
        print_line(line);
    }
}

// Poll ten tickers at high priority for a minute, printing each update, then
// print the queue's statistics and stop it.
static rt::CoroNone demo_body() {
    rt::Local queue = build_demo_queue();
    nb::object starting = queue.attr("start")();
    co_await rt::await(std::move(starting));
    // Read from the module at run time, so a test can shorten the demonstration by rebinding
    // _DEMO_SECONDS.
    nb::object waiting = sleep_for(G.get("_DEMO_SECONDS"));
    co_await rt::await(std::move(waiting));
    print_stats(queue);
    nb::object stopping = queue.attr("stop")();
    co_await rt::await(std::move(stopping));
}

static nb::object demo_main() { return named(demo_body(), "main", "main"); }

// The console script: run the demonstration to completion on a new event loop.
static void console_main() { G.get("asyncio").attr("run")(G.get("main")()); }

}  // namespace talvex::quotepump

// The module body binds the globals first, then adds the imports, the classes and the
// demonstration. Later steps use earlier ones: the queue's default priority, for one, comes from
// the enum made before it.
TALVEX_MODULE(quotepump, m) {
    using namespace talvex;
    using namespace talvex::quotepump;
    m.doc() = "Rate-limited price polling: a per-minute request budget (TokenBucket), a priority polling queue "
              "over any data service's get_price (PriceFetcherQueue) with its records (PriceUpdate, "
              "FetchPriority), and a one-minute polling demonstration (main, run by talvex-poll).";
    // Must precede anything that calls G.get, which includes the logging done by both
    // constructors.
    G.bind(m);

    for (const char *name : {"asyncio", "logging", "threading", "time"}) m.attr(name) = rt::import(name);
    nb::object dt = rt::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timedelta") = dt.attr("timedelta");
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    m.attr("_DEMO_SECONDS") = kDemoSeconds;
    // The released references keep these objects alive, so Clock can compare addresses without the
    // risk that a freed object's address is reused. They are taken at load time so that a later
    // replacement is recognised.
    S.time_module = nb::object(m.attr("time")).release().ptr();
    S.time_time = nb::object(m.attr("time").attr("time")).release().ptr();
    S.time_name = PyUnicode_InternFromString("time");

    // ---- TokenBucket
    if (!nb::type<Bucket>().is_valid()) {
        // The native types are registered once per process, so a second run of the module body
        // takes the else branch and reuses TokenBucket. The lock view is registered first because
        // the `_lock` property of TokenBucket returns it.
        nb::class_<LockView>(m, "_BucketLock", "The lock of a TokenBucket, used like a threading.Lock.")
            .def("acquire", &LockView::acquire, "blocking"_a = true, "timeout"_a = -1.0,
                 "Take the lock; waits (without the GIL) unless blocking is false, at most timeout seconds "
                 "when one is given. True when taken.")
            .def("release", &LockView::release, "Release the lock (taken by any thread).")
            .def("locked", [](LockView &v) { return v.lock->locked(); }, "Whether the lock is held.")
            .def("__enter__", [](LockView &v) { return v.acquire(true, -1.0); })
            .def("__exit__", [](LockView &v, nb::args) { v.release(); });

        // dynamic_attr gives instances a __dict__, so Python code can set attributes on a bucket,
        // as it could on a plain Python object.
        nb::class_<Bucket> bucket(m, "TokenBucket", nb::dynamic_attr(),
                                  "Thread-safe token bucket: at most `capacity` tokens, refilled continuously "
                                  "at `refill_rate` tokens per minute from the wall clock, one token per "
                                  "request. A new bucket is full.");
        // Arguments marked none() let None through to the native functions, whose own checks then
        // raise the TypeError naming the argument.
        bucket
            .def("__init__", &bucket_init, "capacity"_a.none() = 100, "refill_rate"_a.none() = 100.0,
                 nb::sig("def __init__(self, capacity: int = 100, refill_rate: float = 100.0) -> None"),
                 "Build a full bucket of `capacity` tokens (an int) earning `refill_rate` tokens per minute.")
            .def("_refill", [](Bucket &b) { bucket_refill(b); },
                 "Add the tokens earned since last_refill (internal; callers hold _lock).")
            .def("consume", [](Bucket &b, nb::handle tokens) { return bucket_consume(b, token_count(tokens)); },
                 "tokens"_a.none() = 1, nb::sig("def consume(self, tokens: int = 1) -> bool"),
                 "Take `tokens` tokens when that many are available now (all or nothing).")
            .def("wait_for_token", &wait_for_token, "tokens"_a.none() = 1, "timeout"_a.none() = 30.0,
                 nb::sig("def wait_for_token(self, tokens: int = 1, timeout: float = 30.0) -> "
                         "collections.abc.Coroutine[typing.Any, typing.Any, bool]"),
                 "Coroutine: wait until `tokens` tokens could be taken (True) or `timeout` seconds have passed "
                 "(False), sleeping while they refill.")
            .def("available_tokens", [](Bucket &b) { return bucket_available(b); },
                 "Tokens available now, refilled first (fractional).")
            .def_prop_rw(
                "capacity", [](Bucket &b) { return b.capacity; },
                [](Bucket &b, nb::handle v) {
                    // Validated before locking, then both copies of the capacity are written in
                    // one hold of the lock. The current token balance is not touched here.
                    long long capacity = checked_capacity(v);
                    Held held(*b.lock);
                    b.capacity = capacity;
                    b.state.capacity = (double)capacity;
                },
                nb::for_getter(nb::sig("def capacity(self, /) -> int")),
                nb::for_setter(nb::sig("def capacity(self, value: int, /) -> None")),
                "The most tokens the bucket holds.")
            .def_prop_ro(
                "_lock", [](Bucket &b) { return LockView{b.lock}; }, "The lock guarding tokens and last_refill.");
        def_state_field<&core::TokenBucket::refill_rate, checked_rate>(
            bucket, "refill_rate", "def refill_rate(self, /) -> float",
            "def refill_rate(self, value: float, /) -> None", "Tokens earned per minute.");
        def_state_field<&core::TokenBucket::tokens, checked_tokens>(
            bucket, "tokens", "def tokens(self, /) -> float", "def tokens(self, value: float, /) -> None",
            "Tokens available at the last refill.");
        def_state_field<&core::TokenBucket::last_refill, checked_last_refill>(
            bucket, "last_refill", "def last_refill(self, /) -> float",
            "def last_refill(self, value: float, /) -> None",
            "Wall-clock time of the last refill, in seconds since the Unix epoch.");
    } else {
        m.attr("TokenBucket") = nb::type<Bucket>();
    }

    // ---- FetchPriority, PriceUpdate
    nb::object priority = rt::make_enum(kModule, "FetchPriority", {{"HIGH", nb::int_(1)},
                                                                   {"MEDIUM", nb::int_(2)},
                                                                   {"LOW", nb::int_(3)}});
    priority.attr("__doc__") = "Polling priority of a ticker: HIGH (1) before MEDIUM (2) before LOW (3).";
    m.attr("FetchPriority") = priority;
    // Needed before the first add_ticker or set_tickers call, since check_priority tests against
    // this pointer.
    S.priority = nb::object(priority).release().ptr();

    nb::dict ns;
    ns["__doc__"] = "One quote of one symbol as the polling queue delivers it.";
    ns["to_dict"] = rt::signed_method(kModule, "PriceUpdate", "to_dict",
                                      "The fields as a new dict, the timestamp as ISO 8601 text.", {"self"}, 1,
                                      nb::tuple(), update_to_dict, "self"_a);
    nb::handle str_t = (PyObject *)&PyUnicode_Type, float_t = (PyObject *)&PyFloat_Type,
               int_t = (PyObject *)&PyLong_Type;
    // One float object serves as the default of several fields, which is harmless because floats
    // are immutable.
    nb::object zero = nb::float_(0.0);
    // The field order is also the positional argument order of the constructor. The three fields
    // without a default have to come first, and to_dict lists the fields in the same order.
    m.attr("PriceUpdate") = rt::make_dataclass(
        kModule, "PriceUpdate",
        {rt::field("symbol", str_t), rt::field("price", float_t), rt::field("timestamp", dt.attr("datetime")),
         rt::field("change", float_t, zero), rt::field("change_percent", float_t, zero),
         rt::field("volume", int_t, nb::int_(0)), rt::field("bid", float_t, zero), rt::field("ask", float_t, zero)},
        ns);

    // ---- PriceFetcherQueue
    const char *cls = kQueue;
    nb::object medium = priority.attr("MEDIUM");
    // The default priority is given twice, in this tuple for the wrapper and on the native
    // argument; the two must be changed together. The same holds for the settings of __init__
    // below.
    nb::tuple medium1 = nb::make_tuple(medium);
    nb::dict c;
    c["__doc__"] =
        "Polls the quotes of a prioritised ticker set, one request at a time through "
        "`data_service.get_price(symbol)`, paced by the ticker count and within `max_rpm` requests a minute; "
        "keeps the latest update per symbol for `cache_ttl_seconds` and hands each new one to the registered "
        "callbacks.";
    c["__init__"] = rt::signed_method_kw(
        kModule, cls, "__init__",
        "Build a stopped queue over `data_service`; the settings are keyword-only.",
        {"self", "data_service", "max_rpm", "safety_buffer", "batch_size", "cache_ttl_seconds", "enable_batching"},
        2, 2, nb::make_tuple(100, 1.1, 1, 30, false), queue_init, "self"_a, "data_service"_a.none(),
        "max_rpm"_a.none() = 100, "safety_buffer"_a.none() = 1.1, "batch_size"_a.none() = 1,
        "cache_ttl_seconds"_a.none() = 30, "enable_batching"_a.none() = false);
    c["add_ticker"] = rt::signed_method(kModule, cls, "add_ticker",
                                        "Poll `symbol` (upper-cased) at `priority`, replacing an earlier priority.",
                                        {"self", "symbol", "priority"}, 2, medium1, add_ticker, "self"_a,
                                        "symbol"_a.none(), "priority"_a.none() = medium);
    // Methods of `self` alone, and of `self` and one argument.
    auto plain = [&](const char *name, const char *doc, auto f) {
        // Stores into the class namespace captured by reference, so the calls must come before
        // make_class turns that namespace into the class.
        c[name] = rt::signed_method(kModule, cls, name, doc, {"self"}, 1, nb::tuple(), f, "self"_a);
    };
    auto unary = [&](const char *name, const char *arg, const char *doc, auto f) {
        c[name] = rt::signed_method(kModule, cls, name, doc, {"self", arg}, 2, nb::tuple(), f, "self"_a,
                                    nb::arg(arg).none());
    };
    unary("remove_ticker", "symbol", "Stop polling `symbol` and drop its cached update (absent is no error).",
          remove_ticker);
    c["set_tickers"] = rt::signed_method(kModule, cls, "set_tickers",
                                         "Poll exactly `symbols` (a list; upper-cased), all at `priority`. The "
                                         "cache is kept.",
                                         {"self", "symbols", "priority"}, 2, medium1, set_tickers, "self"_a,
                                         "symbols"_a.none(), "priority"_a.none() = medium);
    plain("_update_fetch_interval",
          "Recompute the pause after each poll (ms) from the ticker count, batch size and safety buffer.",
          update_fetch_interval);
    unary("get_cached_price", "symbol",
          "The cached update of `symbol` while it is no older than the cache lifetime, else None (a stale "
          "entry is dropped).",
          get_cached_price);
    c["fetch_price"] = rt::signed_method(
        kModule, cls, "fetch_price",
        "Coroutine: the update of `symbol`, from the cache when `use_cache` and fresh, else requested with one "
        "token (cached and handed to the callbacks); None when no token came, the service had nothing or failed.",
        {"self", "symbol", "use_cache"}, 2, nb::make_tuple(true), fetch_price, "self"_a, "symbol"_a.none(),
        "use_cache"_a.none() = true);
    plain("_fetch_loop", "Coroutine: the poll loop, run as the queue's task while is_running.", fetch_loop);
    plain("start", "Coroutine: start the poll loop as a task on the running event loop.", start);
    plain("stop", "Coroutine: stop the poll loop and wait for it to end.", stop);
    unary("register_callback", "callback", "Call `callback(update)` with every new update.", register_callback);
    plain("get_stats",
          "A new dict: the counters, then active_tickers, cached_prices, current_interval_ms and "
          "available_tokens.",
          get_stats);
    // Built as a plain Python class on object, so instances carry a __dict__ for the attributes
    // queue_init sets, and subclasses can override methods that native code calls through self.
    m.attr(cls) = rt::make_class(kModule, cls, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), c);

    // ---- demonstration
    m.attr("main") = rt::signed_function(nb::cpp_function(&demo_main, nb::name("main")), "main", {}, 0, nb::tuple(),
                                         kModule,
                                         "Coroutine: poll ten PSX tickers through PSXTerminalService for a minute, "
                                         "printing every update, then print the queue's statistics.");
    // A synchronous entry point, since a console script calls a plain function; it looks `main` up
    // as a module global and runs the coroutine that returns.
    m.attr("_run_main") =
        rt::signed_function(nb::cpp_function(&console_main, nb::name("_run_main")), "_run_main", {}, 0,
                            nb::tuple(), kModule, "Run main() to completion on a new event loop (talvex-poll).");

    m.attr("__all__") = nb::make_tuple("TokenBucket", "FetchPriority", "PriceUpdate", "PriceFetcherQueue", "main");
}
