// Client of the backend market WebSocket (/ws/market): PSXWebSocketClient keeps
// the latest TickData of every symbol the stream carries, calls tick and
// connection callbacks, answers the server's pings, reconnects with a doubling
// delay after a lost connection and, for a symbol without a tick, falls back on
// one REST quote of the PSX Terminal client.
//
// The client is an ordinary Python class whose methods are C++ functions; its
// coroutines (connect, start, stop, the receive loop, message handling) run on
// the coroutine bridge. Methods reach one another through the instance, and
// everything the module imports (websockets, asyncio, json, the fill-price
// helper, the REST client) is a module global looked up at use.
#include "core/epochtext.hpp"
#include "core/fillmath.hpp"
#include "core/iso8601.hpp"
#include "core/jsondoc.hpp"
#include "core/redact.hpp"
#include "rt/ascii_text.hpp"
#include "rt/global_name.hpp"
#include "rt/lookup.hpp"
#include "rt/mapget.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyco.hpp"
#include "rt/redacting_logger.hpp"
#include "rt/rt.hpp"

#include <datetime.h>
#include <time.h>

#include <array>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::tickwire {
namespace jdoc = core::jsondoc;
constexpr const char *kModule = "talvex.data.tickwire";
constexpr const char *kTick = "TickData";
constexpr const char *kClient = "PSXWebSocketClient";
// Seconds that one recv() may stay silent before the receive loop logs a warning and waits again.
// That warning spells out "60s" as fixed text, so the two have to be changed together.
constexpr double kReceiveTimeout = 60.0;
// Used by price_lifetime() when the REST client module cannot be imported or does not define its
// own lifetime.
constexpr double kDefaultPriceLifetime = 30.0;

rt::Globals G;
// Each name is resolved through G when it is used, so rebinding the module attribute changes what
// the C++ code calls. The names must match the attributes that the module set-up assigns.
static rt::GlobalName kTickData("TickData"), kSynthetic("synthetic_bid_ask_from_last"), kDatetime("datetime"),
    kLogger("logger"), kJson("json"), kAsyncio("asyncio");

// Objects as first bound at load: while a global still holds its original,
// the direct C++ path runs; a replacement (a test's patch) is called instead.
struct Own {
    PyObject *tick_type = nullptr;  // the TickData class
    PyObject *synthetic = nullptr;  // fillskew.synthetic_bid_ask_from_last
    PyObject *datetime = nullptr;   // datetime.datetime
};
// Filled during module set-up and compared by pointer identity afterwards. The references are
// owned, so an address recorded here cannot be reused by another object after the global is
// rebound.
static Own own;  // deliberately leaked references: they live as long as the module

// ---------------------------------------------------------------- interned names

constexpr std::array<const char *, 14> kFieldNames = {
    "symbol", "price", "change", "change_percent", "volume", "trades", "high",
    "low", "bid", "ask", "bid_volume", "ask_volume", "timestamp", "market_state"};
// Index of each field in a 14-value record array. The order must agree with kFieldNames, with the
// field list given to make_dataclass, with the short wire keys in from_websocket and with the
// positional array in rest_tick; a shift in one of them would put values under the wrong field.
enum F { kSymbol, kPrice, kChange, kChangePct, kVolume, kTrades, kHigh, kLow, kBid, kAsk, kBidVol, kAskVol, kTs, kState };

struct Names {
    std::array<PyObject *, 14> fields;
    PyObject *kwnames;  // the field names as a tuple, for keyword calls
    PyObject *last, *current, *market_state, *st, *type, *ticks, *prices, *kline, *close, *timestamp, *acquire,
        *release, *tick_cache, *tick_callbacks, *cache_lock, *now, *unknown, *empty;
};
// Built once, on first use, by the static initialiser. Interned names let dictionary and attribute
// look-ups on the per-tick path reuse one string object with its stored hash instead of creating a
// new string for each access.
static const Names &names() {
    static const Names n = [] {
        Names k{};
        for (size_t i = 0; i < kFieldNames.size(); ++i) k.fields[i] = PyUnicode_InternFromString(kFieldNames[i]);
        k.kwnames = PyTuple_New((Py_ssize_t)kFieldNames.size());
        // PyTuple_SET_ITEM steals a reference, so the tuple receives a new one and `fields` keeps
        // its own.
        for (size_t i = 0; i < kFieldNames.size(); ++i) PyTuple_SET_ITEM(k.kwnames, i, Py_NewRef(k.fields[i]));
        auto in = [](const char *s) { return PyUnicode_InternFromString(s); };
        k.last = in("last");
        k.current = in("current");
        k.market_state = in("market_state");
        k.st = in("st");
        k.type = in("type");
        k.ticks = in("ticks");
        k.prices = in("prices");
        k.kline = in("kline");
        k.close = in("close");
        k.timestamp = in("timestamp");
        k.acquire = in("acquire");
        k.release = in("release");
        k.tick_cache = in("tick_cache");
        k.tick_callbacks = in("tick_callbacks");
        k.cache_lock = in("_cache_lock");
        k.now = in("now");
        k.unknown = in("UNKNOWN");
        k.empty = in("");
        return k;
    }();  // deliberately leaked: interned for the life of the process
    return n;
}

// ---------------------------------------------------------------- small helpers

using rt::text;
using rt::str_of;
using rt::truthy;
using rt::error_text;

static std::string redacted(const std::string &s, nb::handle owner = nb::handle()) {
    return rt::mask_for(owner, s);
}

// Log through the module's `logger` global; a token in the text never reaches
// the log: no "token=" value, and, for a line about a client (`owner`), not
// that client's token wherever it stands (a server may echo it back).
static void log(const char *level, const std::string &message, nb::handle owner = nb::handle()) {
    // The finished message is passed as the sole argument, so logging does no %-formatting on it
    // and a percent sign in server text stays as it is. `level` is the name of the logger method,
    // such as "error".
    kLogger.get(G).attr(level)(text(redacted(message, owner)));
}

// The value under `key` of a JSON object, or null when absent (borrowed).
static PyObject *member(PyObject *obj, PyObject *key) {
    // PyDict_GetItemWithError returns null both for a missing key and for a failed look-up; the
    // error indicator tells them apart, so a failure is raised instead of being read as "absent".
    // `obj` must be a dict, which callers check first.
    PyObject *v = PyDict_GetItemWithError(obj, key);
    if (!v && PyErr_Occurred()) rt::throw_current();
    return v;
}

// A JSON value is "set" when present and truthy (not null, false, 0, "", {} or []).
static bool is_set(PyObject *v) {
    if (!v) return false;
    // IsTrue gives -1 on error, which must be raised here; otherwise a Python error would stay
    // pending while further API calls run.
    int r = PyObject_IsTrue(v);
    if (r < 0) rt::throw_current();
    return r == 1;
}

// ---------------------------------------------------------------- conversions

// To real: numbers keep their value (booleans 1.0 / 0.0), text is parsed as a
// decimal real with blanks allowed; anything else fails as float() does.
static double to_real_value(PyObject *v) {
    // Float subclasses are accepted here as well. to_real() hands back the same object only for an
    // exact float, so a subclass instance does not end up inside a record.
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    if (PyLong_Check(v)) {
        double d = PyLong_AsDouble(v);
        // -1.0 is also a legitimate result, so the error indicator decides. An integer too large
        // for a double raises OverflowError rather than turning into infinity.
        if (d == -1.0 && PyErr_Occurred()) rt::throw_current();
        return d;
    }
    if (PyUnicode_Check(v)) {
        // Python's own text parser is used, so " 12.5 " gives 12.5 and "abc" raises ValueError. It
        // also accepts "nan" and "inf", which is why prices get a separate finiteness check
        // afterwards.
        nb::object f = nb::steal(PyFloat_FromString(v));
        if (!f.is_valid()) rt::throw_current();
        return PyFloat_AS_DOUBLE(f.ptr());
    }
    PyErr_Format(PyExc_TypeError, "float() argument must be a string or a real number, not '%.200s'",
                 Py_TYPE(v)->tp_name);
    rt::throw_current();
}

static nb::object to_real(PyObject *v) {
    if (PyFloat_CheckExact(v)) return nb::borrow(v);
    return nb::steal(PyFloat_FromDouble(to_real_value(v)));
}

// To integer: integers keep their value, reals are cut toward zero, text is a
// decimal integer with an optional sign; anything else fails as int() does.
static nb::object to_int(PyObject *v) {
    // An exact int is returned as the same object. A bool is an int subclass and falls through to
    // PyNumber_Long, so True becomes 1. A real is truncated, 12.9 to 12 and -12.9 to -12, while
    // the text "12.9" raises ValueError because it is parsed as a base-10 integer.
    if (PyLong_CheckExact(v)) return nb::borrow(v);
    PyObject *r = nullptr;
    if (PyLong_Check(v) || PyFloat_Check(v))
        r = PyNumber_Long(v);
    else if (PyUnicode_Check(v))
        r = PyLong_FromUnicodeObject(v, 10);
    else
        PyErr_Format(PyExc_TypeError,
                     "int() argument must be a string, a bytes-like object or a real number, not '%.200s'",
                     Py_TYPE(v)->tp_name);
    if (!r) rt::throw_current();
    return nb::steal(r);
}

static nb::object zero_float() { return nb::steal(PyFloat_FromDouble(0.0)); }
static nb::object zero_int() { return nb::steal(PyLong_FromLong(0)); }

// datetime.now() read natively: the system clock floored to microseconds and
// the zone offset of that second. localtime() depends on the whole second and
// the host's zone setting only, so the offset is looked up again for a new
// second and for every message (the zone may have been changed in between).
static thread_local time_t offset_second = -1;
// Seconds to add to UTC for the second held in offset_second. Both variables are per thread, so
// threads do not overwrite each other's pair and no lock is needed.
static thread_local long offset = 0;
static void forget_zone_offset() { offset_second = -1; }

// Returns an empty object when the zone look-up fails, and now_local() then asks the Python class
// instead. The arithmetic is done by hand so that a burst of ticks within one second and one
// message costs a single localtime_r call.
static nb::object native_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != offset_second) {
        struct tm local;
        if (!localtime_r(&ts.tv_sec, &local)) return nb::object();
        offset = local.tm_gmtoff;
        offset_second = ts.tv_sec;
    }
    int64_t wall = (int64_t)ts.tv_sec + offset;
    // Days since the epoch and second of the day. With an offset of 18000 and a clock at second 0,
    // wall is 18000, which gives day 0 and 05:00:00.
    int64_t days = wall / 86400, sod = wall % 86400;
    // C++ division rounds toward zero, so a negative wall time needs a correction: -1 gives day 0
    // and second -1, which becomes day -1 and second 86399, that is 23:59:59 of the day before.
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    core::epochtext::Civil c = core::epochtext::civil_from_days(days);
    // Needs the datetime C API that the module set-up imports. Nanoseconds are cut to microseconds
    // by the integer division, so 1999 ns becomes 1 microsecond.
    PyObject *dt = PyDateTime_FromDateAndTime((int)c.year, (int)c.month, (int)c.day, (int)(sod / 3600),
                                              (int)(sod / 60 % 60), (int)(sod % 60), (int)(ts.tv_nsec / 1000));
    if (!dt) rt::throw_current();
    return nb::steal(dt);
}

// datetime.now(): a local date-time without zone.
static nb::object now_local() {
    nb::object cls = kDatetime.get(G);
    // The native clock stands in only for the original datetime class. Once the module's
    // `datetime` is replaced, the replacement's now() is called, so a fixed test clock takes
    // effect.
    if (cls.ptr() == own.datetime) {
        nb::object now = native_now();
        if (now.is_valid()) return now;
    }
    PyObject *r = PyObject_CallMethodNoArgs(cls.ptr(), names().now);
    if (!r) rt::throw_current();
    return nb::steal(r);
}

// Epoch milliseconds as a local date-time (the current time when absent).
static nb::object local_from_millis(PyObject *millis) {
    // A present value is used even if it is null or text; the division below then raises
    // TypeError. Only an absent key, passed as a null pointer, selects the current time.
    nb::object ms;
    if (millis) {
        ms = nb::borrow(millis);
    } else {
        nb::object now = rt::import("time").attr("time")();
        nb::object scaled = nb::steal(PyNumber_Multiply(now.ptr(), nb::int_(1000).ptr()));
        if (!scaled.is_valid()) rt::throw_current();
        // Cuts the scaled clock to whole milliseconds, so the fallback has the same resolution as
        // a time stamp taken from the wire.
        ms = nb::steal(PyNumber_Long(scaled.ptr()));
        if (!ms.is_valid()) rt::throw_current();
    }
    // True division keeps the milliseconds: 1500 becomes 1.5 seconds, and fromtimestamp turns that
    // into half a second past the whole one, in the host's zone.
    nb::object seconds = nb::steal(PyNumber_TrueDivide(ms.ptr(), nb::int_(1000).ptr()));
    if (!seconds.is_valid()) rt::throw_current();
    return kDatetime.get(G).attr("fromtimestamp")(seconds);
}

// ---------------------------------------------------------------- records

// A TickData from its 14 values in field order. The module's own class is
// filled directly (what its dataclass __init__ does); a replacement global is
// called with keywords.
static nb::object make_tick(nb::handle cls, std::array<nb::object, 14> &values) {
    // `values` must be complete and in the order of enum F. Neither path converts or checks types,
    // so callers supply final objects; an empty slot would hand a null pointer to Python.
    const Names &n = names();
    if (cls.ptr() == own.tick_type) {
        // object.__new__ (not a bare allocation): it lays out the instance
        // dict the way the class's own instances share their keys.
        auto *tp = (PyTypeObject *)cls.ptr();
        static PyObject *no_args = PyTuple_New(0);  // deliberately leaked
        nb::object inst = nb::steal(tp->tp_new(tp, no_args, nullptr));
        if (!inst.is_valid()) rt::throw_current();
        // The generic setter stores straight into the instance and bypasses any __setattr__
        // defined on the class. That is acceptable here because the identity test above has
        // established that this is the module's own dataclass.
        for (size_t i = 0; i < values.size(); ++i)
            if (PyObject_GenericSetAttr(inst.ptr(), n.fields[i], values[i].ptr()) < 0) rt::throw_current();
        return inst;
    }
    std::array<PyObject *, 14> args;
    for (size_t i = 0; i < values.size(); ++i) args[i] = values[i].ptr();
    // Zero positional arguments plus the names tuple makes all 14 values keyword arguments, so a
    // replacement class may declare its parameters in another order but must accept these names.
    PyObject *r = PyObject_Vectorcall(cls.ptr(), args.data(), 0, n.kwnames);
    if (!r) rt::throw_current();
    return nb::steal(r);
}

static nb::object tick_class() { return kTickData.get(G); }

// TickData.from_websocket(data): the compact form under data["tick"].
static nb::object from_websocket(nb::handle cls, nb::handle data) {
    // Unlike the stream handlers, this conversion reports problems to its caller: a wrong type or
    // an unconvertible value raises. A missing "tick" gives an empty record with symbol "", zeros,
    // state "UNKNOWN" and the current time.
    if (!PyDict_Check(data.ptr())) rt::raise_arg_type("data", "dict", data);
    nb::object tick = rt::mapping_get(data, "tick", nb::dict());
    static const std::array<const char *, 14> keys = {"s", "c", "ch", "pch", "v", "tr", "h",
                                                      "l", "bp", "ap", "bv", "av", "t", "st"};
    if (!PyDict_Check(tick.ptr()))
        rt::raise(PyExc_AttributeError, "'" + rt::py_type_name(tick) + "' object has no attribute 'get'");
    // Values are tested for presence, not for truth, so an explicit null is passed to the
    // converters and raises TypeError instead of becoming 0.
    std::array<nb::object, 14> values;
    for (size_t i = 0; i < keys.size(); ++i) {
        PyObject *v = PyDict_GetItemString(tick.ptr(), keys[i]);
        switch (i) {
            // The case labels are enum F indices, so position i in `keys` has to describe field i.
            case kSymbol: values[i] = v ? nb::borrow(v) : nb::object(nb::str("")); break;
            case kChangePct:
                // The wire carries a fraction while the record holds percent: 0.0125 becomes 1.25.
                values[i] = v ? nb::steal(PyFloat_FromDouble(to_real_value(v) * 100.0)) : zero_float();
                break;
            case kVolume: case kTrades: case kBidVol: case kAskVol: values[i] = v ? to_int(v) : zero_int(); break;
            case kTs: values[i] = local_from_millis(v); break;
            case kState: values[i] = v ? nb::borrow(v) : nb::object(nb::str("UNKNOWN")); break;
            default: values[i] = v ? to_real(v) : zero_float(); break;
        }
    }
    return make_tick(cls, values);
}

// ---------------------------------------------------------------- locks

// Holds one of the client's threading.Lock objects; acquire() gives up the
// GIL while it waits, so another thread holding the lock is never deadlocked.
class LockGuard {
  public:
    // Keeps its own reference to the lock, so the object survives until release even if the
    // client's attribute is replaced meanwhile. If acquire raises, the constructor throws and the
    // destructor does not run, so a lock that was not obtained is not released. threading.Lock is
    // not re-entrant: taking the same one twice on one thread blocks for good.
    explicit LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) {
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), names().acquire);
        if (!r) rt::throw_current();
        Py_DECREF(r);
    }
    // A destructor must not throw, least of all while another exception is unwinding, so a failing
    // release is reported as unraisable instead.
    ~LockGuard() {
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), names().release);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
    }
    // A copy would release the same lock a second time, which raises RuntimeError in Python or
    // frees a lock that another thread has since taken.
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

  private:
    nb::object lock_;
};

// ---------------------------------------------------------------- callbacks

// Call every callable of the list, in order, with `arg`; an Exception raised
// by one is logged with `what` and the next one still runs. Read by index like
// Python's list iterator, so a registration during the calls is harmless.
static void call_each(nb::handle callbacks, nb::handle arg, const char *what, nb::handle owner) {
    // A replacement container that is not a list is walked with the ordinary iterator, under the
    // same error rule as the list path below.
    PyObject *list = callbacks.ptr();
    if (!PyList_Check(list)) {
        for (nb::handle cb : callbacks) {
            try {
                cb(arg);
            } catch (nb::python_error &e) {
                // Errors outside the rt::is_error test are passed on and end the round, so the
                // remaining callbacks are not called in that case.
                if (!rt::is_error(e)) throw;
                log("error", std::string(what) + error_text(e), owner);
            }
        }
        return;
    }
    // The size is read again on each pass: a callback appended during the round is still called in
    // it, and a list that shrinks ends the loop early instead of reading past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        // The callable is owned for the duration of the call, since the callback may remove itself
        // from the list and drop the list's reference.
        nb::object cb = nb::borrow(PyList_GET_ITEM(list, i));
        PyObject *r = PyObject_CallOneArg(cb.ptr(), arg.ptr());
        if (r) {
            Py_DECREF(r);
            continue;
        }
        // Constructing python_error takes the pending exception out of the interpreter, so the
        // logging calls that follow run without an error set.
        nb::python_error e;
        if (!rt::is_error(e)) throw e;
        log("error", std::string(what) + error_text(e), owner);
    }
}

static void notify_connection(nb::handle self, bool connected) {
    // Callbacks run synchronously on the calling coroutine's thread, so a slow one holds up the
    // event loop.
    nb::object callbacks = self.attr("connection_callbacks");
    call_each(callbacks, connected ? Py_True : Py_False, "Connection callback error: ", self);
}

// Store a record under its key and hand it to the tick callbacks (after the
// lock is released).
static void store_and_dispatch(nb::handle self, nb::handle key, nb::handle tick) {
    {
        // Scope of the cache lock: it covers the single store and nothing that could call user
        // code through the callbacks.
        nb::object lock = nb::steal(PyObject_GetAttr(self.ptr(), names().cache_lock));
        if (!lock.is_valid()) rt::throw_current();
        LockGuard guard(lock);
        nb::object cache = nb::steal(PyObject_GetAttr(self.ptr(), names().tick_cache));
        if (!cache.is_valid()) rt::throw_current();
        if (PyObject_SetItem(cache.ptr(), key.ptr(), tick.ptr()) < 0) rt::throw_current();
    }
    // Dispatch must stay outside the lock. A callback may call get_tick or get_cached_prices,
    // which take the same non-re-entrant lock and would otherwise wait for themselves. By this
    // time the cache already holds the new record.
    nb::object callbacks = nb::steal(PyObject_GetAttr(self.ptr(), names().tick_callbacks));
    if (!callbacks.is_valid()) rt::throw_current();
    call_each(callbacks, tick, "Tick callback error: ", self);
}

// ---------------------------------------------------------------- inbound messages

// Replace an unusable bid/ask pair by the synthetic pair around the price.
static void complete_pair(double price, nb::object &bid, nb::object &ask, double b, double a) {
    // Both sides must be finite and above zero, or both are replaced. A bid of 100.5 with no ask
    // arrives as b = 100.5 and a = 0.0, so the quoted bid is dropped too; mixing a real side with
    // a synthetic one could produce a crossed pair.
    bool usable = b > 0.0 && a > 0.0 && std::isfinite(b) && std::isfinite(a);
    if (usable) return;
    nb::object fn = kSynthetic.get(G);
    // While the helper is the original, its C++ counterpart computes the pair without a Python
    // call. rt::round_to is supplied as the rounding routine.
    if (fn.ptr() == own.synthetic) {
        core::fill::BidAsk p = core::fill::synthetic_pair(price, rt::round_to);
        bid = nb::steal(PyFloat_FromDouble(p.bid));
        ask = nb::steal(PyFloat_FromDouble(p.ask));
        return;
    }
    // A replacement helper may return any iterable of two items. The steps below mirror `bid, ask
    // = fn(price)`: fewer than two or more than two items raise ValueError, and an error raised by
    // the iterator itself is passed on.
    nb::object pair = fn(nb::float_(price));
    nb::object it = nb::steal(PyObject_GetIter(pair.ptr()));
    if (!it.is_valid()) rt::throw_current();
    std::array<nb::object, 2> two;
    for (auto &slot : two) {
        slot = nb::steal(PyIter_Next(it.ptr()));
        if (!slot.is_valid()) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected 2)");
            rt::throw_current();
        }
    }
    // One further step is needed to detect a third item. A null result means either a normal end
    // or an iterator error, hence the error check after it.
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid()) rt::raise_value_error("too many values to unpack (expected 2)");
    if (PyErr_Occurred()) rt::throw_current();
    bid = two[0];
    ask = two[1];
}

// A price of the stream: a finite positive real, else nothing (the entry is skipped).
static std::optional<double> usable_price(PyObject *v) {
    double p;
    try {
        p = to_real_value(v);
    } catch (nb::python_error &e) {
        // Text that is no number, or an object of the wrong type, counts as "no price", so one odd
        // entry does not disturb the rest of the message.
        if (!rt::is_error(e)) throw;
        return std::nullopt;
    }
    // Written as !(p > 0.0) because comparisons with NaN are false: p <= 0.0 would let NaN
    // through. Infinity passes the first test and is caught by the second.
    if (!(p > 0.0) || !std::isfinite(p)) return std::nullopt;
    return p;
}

// A high or low of the stream must be a finite number.
static nb::object finite_price(nb::object converted) {
    // The macro reads the object as a float without checking, so the argument has to come from
    // to_real() or a source's real(). The ValueError makes the caller give up on the whole record.
    if (!std::isfinite(PyFloat_AS_DOUBLE(converted.ptr())))
        rt::raise_value_error("non-finite price: " + str_of(nb::repr(converted)));
    return converted;
}

// A member name both as an interned text (dict look-ups) and as bytes
// (look-ups in a read document).
struct Key {
    // Borrowed from the leaked Names table, so the pointer stays valid for the life of the
    // process.
    PyObject *py;
    std::string_view name;
};
static Key key_of(PyObject *interned) {
    Py_ssize_t n = 0;
    // The bytes belong to the string object, which caches its UTF-8 form, so the view remains
    // valid as long as the interned string lives.
    const char *s = PyUnicode_AsUTF8AndSize(interned, &n);
    return {interned, std::string_view(s, (size_t)n)};
}
// DocSource treats these members as an array of 16 keys starting at `symbol`. The struct must
// therefore hold nothing but Key members, their number must equal the size of DocSource::slots,
// and the initialiser in tick_keys() must list them in the same order.
struct TickKeys {
    Key symbol, last, price, current, bid, ask, change, change_percent, volume, trades, high, low, bid_volume,
        ask_volume, market_state, st;
};
static const TickKeys &tick_keys() {
    static const TickKeys k = [] {
        const Names &n = names();
        return TickKeys{key_of(n.fields[kSymbol]), key_of(n.last), key_of(n.fields[kPrice]), key_of(n.current),
                        key_of(n.fields[kBid]), key_of(n.fields[kAsk]), key_of(n.fields[kChange]),
                        key_of(n.fields[kChangePct]), key_of(n.fields[kVolume]), key_of(n.fields[kTrades]),
                        key_of(n.fields[kHigh]), key_of(n.fields[kLow]), key_of(n.fields[kBidVol]),
                        key_of(n.fields[kAskVol]), key_of(n.market_state), key_of(n.st)};
    }();
    return k;
}

// A tick object held as a Python dict.
struct DictSource {
    using Value = PyObject *;  // borrowed; null when absent
    // Borrowed: the caller keeps the dict alive, in handle_ticks through the items snapshot, for
    // as long as this source is used. DictSource and DocSource offer the same set of functions, so
    // handle_tick_entry is written once for both.
    PyObject *obj;
    Value get(const Key &k) const { return member(obj, k.py); }
    bool set(Value v) const { return is_set(v); }
    nb::object object(Value v) const { return nb::borrow(v); }
    std::optional<double> price(Value v) const { return usable_price(v); }
    double real_value(Value v) const { return to_real_value(v); }
    nb::object real(Value v) const { return to_real(v); }
    nb::object integer(Value v) const { return to_int(v); }
    // The float object of a converted value (the value itself when it is one).
    nb::object float_of(Value v, double d) const {
        return PyFloat_CheckExact(v) ? nb::borrow(v) : nb::steal(PyFloat_FromDouble(d));
    }
};

// A text of the read document as a Python str.
static nb::object doc_text(const jdoc::Doc &doc, const jdoc::Str &s) {
    // Python stores a pure ASCII string as one byte per character, so marked text can be copied
    // directly. Other text goes through the strict decoder, which raises on invalid UTF-8.
    std::string_view bytes = doc.str(s);
    if (s.ascii) {
        PyObject *o = PyUnicode_New((Py_ssize_t)bytes.size(), 127);
        if (!o) rt::throw_current();
        std::memcpy(PyUnicode_DATA(o), bytes.data(), bytes.size());
        return nb::steal(o);
    }
    PyObject *o = PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict");
    if (!o) rt::throw_current();
    return nb::steal(o);
}

// A value of the read document as the object json.loads makes of it.
static nb::object doc_object(const jdoc::Doc &doc, uint32_t index) {
    // Arrays and objects are built recursively. In an object, a repeated key overwrites the
    // earlier value, as it does in json.loads.
    const jdoc::Node &n = doc.node(index);
    switch (n.kind) {
        case jdoc::Kind::Null: return nb::none();
        case jdoc::Kind::False: return nb::bool_(false);
        case jdoc::Kind::True: return nb::bool_(true);
        case jdoc::Kind::Int: return nb::steal(PyLong_FromLongLong(n.i));
        case jdoc::Kind::Float: return nb::steal(PyFloat_FromDouble(n.d));
        case jdoc::Kind::String: return doc_text(doc, n.s);
        case jdoc::Kind::Array: {
            nb::list out;
            for (uint32_t k = 0; k < n.count; ++k) out.append(doc_object(doc, doc.item_at(n, k)));
            return out;
        }
        case jdoc::Kind::Object: {
            nb::dict out;
            for (uint32_t k = 0; k < n.count; ++k) {
                const jdoc::Member &m = doc.member_at(n, k);
                out[doc_text(doc, m.key)] = doc_object(doc, m.value);
            }
            return out;
        }
    }
    return nb::none();
}

// A tick object held in a read document: numbers are taken directly, other
// values go through the same conversions as their Python objects. The
// members the handler reads are found in one pass over the object.
struct DocSource {
    using Value = uint32_t;  // jdoc::kNone when absent
    // Both pointers are borrowed, so the document must be neither parsed again nor destroyed while
    // this source is in use. handle_ticks_natively ensures that with its busy flag.
    const jdoc::Doc *doc;
    const jdoc::Node *obj;
    std::array<uint32_t, 16> slots;

    DocSource(const jdoc::Doc *d, const jdoc::Node *o) : doc(d), obj(o) {
        // A slot that keeps kNone means "absent", and set() reads it as not set.
        slots.fill(jdoc::kNone);
        const TickKeys &k = tick_keys();
        // Walks the TickKeys members as an array: keys[0] is symbol, keys[1] last, keys[2] price,
        // and so on up to keys[15], st.
        const Key *keys = &k.symbol;
        for (uint32_t m = 0; m < o->count; ++m) {
            const jdoc::Member &member = d->member_at(*o, m);
            std::string_view name = d->str(member.key);
            // The names looked for run from 2 bytes ("st") to 14 ("change_percent"), so others are
            // passed over without a comparison. A new key outside that range needs these bounds
            // widened. The lower bound also makes reading the first byte below valid.
            if (name.size() < 2 || name.size() > 14) continue;
            for (size_t i = 0; i < slots.size(); ++i)
                if (keys[i].name.size() == name.size() && keys[i].name[0] == name[0] && keys[i].name == name) {
                    slots[i] = member.value;  // a repeated key: the last one, as in a dict
                    break;
                }
        }
    }
    // The key's distance from `symbol` is its slot number, so k.price reads slot 2. The argument
    // must be a member of the object returned by tick_keys(); a copied Key would give a
    // meaningless index.
    Value get(const Key &k) const { return slots[(size_t)(&k - &tick_keys().symbol)]; }
    // Mirrors Python truth for the node kinds, so that both sources pick the same fallbacks: 0,
    // 0.0, "", [] and {} count as not set, while the text "0" counts as set.
    bool set(Value v) const {
        if (v == jdoc::kNone) return false;
        const jdoc::Node &n = doc->node(v);
        switch (n.kind) {
            case jdoc::Kind::Null:
            case jdoc::Kind::False: return false;
            case jdoc::Kind::True: return true;
            case jdoc::Kind::Int: return n.i != 0;
            case jdoc::Kind::Float: return n.d != 0.0;  // NaN is true, as in Python
            case jdoc::Kind::String: return n.s.length > 0;
            default: return n.count > 0;
        }
    }
    nb::object object(Value v) const { return doc_object(*doc, v); }
    // Booleans are deliberately not numbers here. They go through their Python object, where
    // to_real gives 1.0 for true, the same as on the dict path.
    const jdoc::Node *number(Value v) const {
        const jdoc::Node &n = doc->node(v);
        return n.kind == jdoc::Kind::Int || n.kind == jdoc::Kind::Float ? &n : nullptr;
    }
    static double as_double(const jdoc::Node &n) { return n.kind == jdoc::Kind::Int ? (double)n.i : n.d; }
    std::optional<double> price(Value v) const {
        if (const jdoc::Node *n = number(v)) {
            double p = as_double(*n);
            // Same test as in usable_price, repeated for numbers taken straight from the document.
            if (!(p > 0.0) || !std::isfinite(p)) return std::nullopt;
            return p;
        }
        return usable_price(object(v).ptr());
    }
    double real_value(Value v) const {
        if (const jdoc::Node *n = number(v)) return as_double(*n);
        return to_real_value(object(v).ptr());
    }
    nb::object real(Value v) const {
        if (const jdoc::Node *n = number(v)) return nb::steal(PyFloat_FromDouble(as_double(*n)));
        return to_real(object(v).ptr());
    }
    // An integer node is converted directly. A real goes through to_int and is cut toward zero, so
    // a volume of 1200.7 is stored as 1200.
    nb::object integer(Value v) const {
        const jdoc::Node &n = doc->node(v);
        if (n.kind == jdoc::Kind::Int) return nb::steal(PyLong_FromLongLong(n.i));
        return to_int(object(v).ptr());
    }
    // The document holds no Python float to reuse, so the value is ignored and a new object is
    // made from d; DictSource returns the existing float where it can.
    nb::object float_of(Value, double d) const { return nb::steal(PyFloat_FromDouble(d)); }
};

// One entry of "market_ticks". Entries that are not objects, lack a symbol or
// a usable price are skipped silently; a value that fails its conversion
// drops this entry with a log line, and the message goes on.
template <typename Source, typename KeyText>
static void handle_tick_entry(nb::handle self, nb::handle cls, KeyText key_text, const Source &src) {
    // Control flow shared by both readers: settle the symbol, find a price, fill the 14 values,
    // then cache and dispatch. Nothing is stored until all conversions have succeeded, so a
    // failing entry leaves the symbol's previous record in place.
    const TickKeys &k = tick_keys();
    auto sym_v = src.get(k.symbol);
    nb::object sym;
    // The entry's own "symbol" wins over its key in the map. The key is produced through a
    // callable so that the document path creates that string only when it is needed.
    if (src.set(sym_v)) {
        sym = src.object(sym_v);
    } else {
        sym = key_text();  // the entry's key
        if (!is_set(sym.ptr())) return;
    }
    // A symbol that is not exact text is passed through str() first, so a numeric 786 is stored as
    // "786". Upper-casing gives the cache one spelling, the same one get_tick looks up.
    nb::object symbol = rt::upper_text(PyUnicode_CheckExact(sym.ptr()) ? sym : nb::object(nb::str(sym)));
    if (PyUnicode_GET_LENGTH(symbol.ptr()) == 0) return;

    // The first set value among last, price and current is chosen. {"last": 0, "price": 101.5}
    // uses 101.5, but {"last": "abc", "price": 101.5} is skipped: "abc" is set, so price is not
    // consulted, and then it fails the price test.
    auto price_v = src.get(k.last);
    if (!src.set(price_v)) price_v = src.get(k.price);
    if (!src.set(price_v)) price_v = src.get(k.current);
    if (!src.set(price_v)) return;  // 0.0: not a price
    std::optional<double> price = src.price(price_v);
    if (!price) return;

    try {
        std::array<nb::object, 14> values;
        values[kSymbol] = symbol;
        values[kPrice] = src.float_of(price_v, *price);
        auto bid_v = src.get(k.bid), ask_v = src.get(k.ask);
        bool has_bid = src.set(bid_v), has_ask = src.set(ask_v);
        // The doubles serve the usability test and the objects go into the record. A missing side
        // counts as 0.0, which makes complete_pair replace the pair.
        double bid = has_bid ? src.real_value(bid_v) : 0.0, ask = has_ask ? src.real_value(ask_v) : 0.0;
        values[kBid] = has_bid ? src.float_of(bid_v, bid) : zero_float();
        values[kAsk] = has_ask ? src.float_of(ask_v, ask) : zero_float();
        complete_pair(*price, values[kBid], values[kAsk], bid, ask);

        // Not-set values, null included, become zero here, in contrast to from_websocket, where a
        // null raises.
        auto real_or_zero = [&](const Key &key) {
            auto v = src.get(key);
            return src.set(v) ? src.real(v) : zero_float();
        };
        auto int_or_zero = [&](const Key &key) {
            auto v = src.get(key);
            return src.set(v) ? src.integer(v) : zero_int();
        };
        auto price_or_last = [&](const Key &key) {
            auto v = src.get(key);
            // Without a high or low the current price is used, so an entry with price 101.5 alone
            // reports 101.5 for both. A present but infinite value raises instead and the entry is
            // dropped.
            return src.set(v) ? finite_price(src.real(v)) : values[kPrice];
        };
        values[kChange] = real_or_zero(k.change);
        values[kChangePct] = real_or_zero(k.change_percent);
        values[kVolume] = int_or_zero(k.volume);
        values[kTrades] = int_or_zero(k.trades);
        values[kHigh] = price_or_last(k.high);
        values[kLow] = price_or_last(k.low);
        values[kBidVol] = int_or_zero(k.bid_volume);
        values[kAskVol] = int_or_zero(k.ask_volume);
        // The record carries the local time of arrival; a time stamp inside the entry is not read.
        values[kTs] = now_local();
        auto state_v = src.get(k.market_state);
        if (!src.set(state_v)) state_v = src.get(k.st);
        if (!src.set(state_v)) {
            values[kState] = nb::borrow(names().unknown);
        } else {
            nb::object state = src.object(state_v);
            values[kState] = PyUnicode_CheckExact(state.ptr()) ? state : nb::object(nb::str(state));
        }
        nb::object record = make_tick(cls, values);
        // Called inside the try, so a failing cache store is logged for this entry and the next
        // one continues. Callback errors are already logged one by one in call_each.
        store_and_dispatch(self, symbol, record);
    } catch (nb::python_error &e) {
        // Errors that rt::is_error does not accept leave the function and end the whole message.
        if (!rt::is_error(e)) throw;
        log("error", "Error handling message: " + error_text(e), self);
    }
}

static void handle_ticks(nb::handle self, nb::handle data) {
    PyObject *ticks = member(data.ptr(), names().ticks);
    // Message parts of an unexpected shape are ignored without a log line, matching what the
    // native reader does for a missing, empty or non-object "ticks".
    if (!is_set(ticks) || !PyDict_Check(ticks)) return;
    nb::object cls = tick_class();
    // A snapshot of the entries: callbacks run between them.
    nb::object items = nb::steal(PyDict_Items(ticks));
    if (!items.is_valid()) rt::throw_current();
    // The item pointers below are borrowed from the snapshot list, which owns the tuples until the
    // loop has finished, even if a callback changes the message's dict.
    for (Py_ssize_t i = 0, k = PyList_GET_SIZE(items.ptr()); i < k; ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        PyObject *tick = PyTuple_GET_ITEM(item, 1);
        if (!PyDict_Check(tick)) continue;
        nb::handle key = PyTuple_GET_ITEM(item, 0);
        handle_tick_entry(self, cls, [key] { return nb::borrow(key); }, DictSource{tick});
    }
}

// A "market_ticks" frame read natively, without building the decoded
// message; false when the text is left to json.loads (another type, or
// anything the reader does not take, such as a repeated symbol key).
static bool handle_ticks_natively(nb::handle self, nb::handle message) {
    // Returning false promises that nothing has been dispatched, because the caller then decodes
    // the same text with json.loads and handles it again. The checks that can refuse a frame
    // therefore come before the first handle_tick_entry call.
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(message.ptr(), &size);
    if (!utf8) {
        // Text that cannot be encoded as UTF-8, such as a lone surrogate, leaves an error pending.
        // It is cleared so that json.loads decides what becomes of the message.
        PyErr_Clear();
        return false;
    }
    // One document per thread is reused (its buffers keep their size); a
    // message handled from inside a callback gets a document of its own.
    static thread_local jdoc::Doc reused;
    static thread_local bool reused_busy = false;
    std::optional<jdoc::Doc> own_doc;
    // True when this call takes the shared document. A nested call finds the flag set and uses
    // own_doc; parsing into the shared one would overwrite the nodes the outer call is still
    // walking.
    bool borrowed = !reused_busy;
    if (!borrowed) own_doc.emplace();
    jdoc::Doc &doc = borrowed ? reused : *own_doc;
    // Clears the flag on the ways out of this function, exceptions included. Without that the
    // thread would allocate a fresh document for each later message. A nested call holds active =
    // false and leaves the outer call's flag alone.
    struct Release {
        bool active;
        ~Release() {
            if (active) reused_busy = false;
        }
    } release{borrowed};
    if (borrowed) reused_busy = true;
    if (!doc.parse(std::string_view(utf8, (size_t)size))) return false;
    const jdoc::Node &root = doc.node(doc.root());
    if (root.kind != jdoc::Kind::Object) return false;
    uint32_t type = doc.find(root, "type");
    if (type == jdoc::kNone || doc.node(type).kind != jdoc::Kind::String ||
        doc.str(doc.node(type).s) != "market_ticks")
        return false;
    uint32_t ticks_at = doc.find(root, "ticks");
    // True here means "recognised, nothing to do", so the text is not decoded a second time.
    if (ticks_at == jdoc::kNone) return true;
    const jdoc::Node &ticks = doc.node(ticks_at);
    if (ticks.kind != jdoc::Kind::Object || ticks.count == 0) return true;
    // json.loads would keep just the last value of a repeated symbol, while this loop would
    // dispatch both. Two "HBL" keys therefore send the frame to the Python path. The views point
    // into the document, which outlives the set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(ticks.count);
    for (uint32_t i = 0; i < ticks.count; ++i)
        if (!seen.insert(doc.str(doc.member_at(ticks, i).key)).second) return false;
    nb::object cls = tick_class();
    for (uint32_t i = 0; i < ticks.count; ++i) {
        const jdoc::Member &m = doc.member_at(ticks, i);
        const jdoc::Node &tick = doc.node(m.value);
        if (tick.kind != jdoc::Kind::Object) continue;
        // The key callable captures references into the document. It is called, if at all, within
        // handle_tick_entry, so they are still valid.
        handle_tick_entry(self, cls, [&doc, &m] { return doc_text(doc, m.key); }, DocSource(&doc, &tick));
    }
    return true;
}

// The bid (or ask) map's value for an entry: under the key as spelled, else
// under the upper-cased symbol.
static PyObject *side_value(PyObject *side, PyObject *key, PyObject *symbol) {
    // Zero counts as missing: for key "hbl" with {"hbl": 0, "HBL": 120.5} the result is 120.5.
    // Null is returned when neither spelling has a set value. The result is borrowed from the map.
    PyObject *v = member(side, key);
    if (is_set(v)) return v;
    v = member(side, symbol);
    return is_set(v) ? v : nullptr;
}

// _emit_ticks_from_price_maps(data): "market_prices" and "hb".
static void emit_ticks_from_price_maps(nb::handle self, nb::handle data) {
    if (!PyDict_Check(data.ptr())) rt::raise_arg_type("data", "dict", data);
    const Names &n = names();
    PyObject *prices = member(data.ptr(), n.prices);
    // The prices map drives the loop, so a symbol that appears only among the bids or asks yields
    // no record.
    if (!is_set(prices) || !PyDict_Check(prices)) return;
    // These are maps from symbol to value, not single quotes. Anything that is not a dict is
    // replaced by an empty map, which leads to synthetic pairs.
    PyObject *b = member(data.ptr(), n.fields[kBid]), *a = member(data.ptr(), n.fields[kAsk]);
    nb::object bids = b && PyDict_Check(b) ? nb::borrow(b) : nb::object(nb::dict());
    nb::object asks = a && PyDict_Check(a) ? nb::borrow(a) : nb::object(nb::dict());
    nb::object cls = tick_class();
    nb::object items = nb::steal(PyDict_Items(prices));
    if (!items.is_valid()) rt::throw_current();
    for (Py_ssize_t i = 0, k = PyList_GET_SIZE(items.ptr()); i < k; ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(item, 0), *value = PyTuple_GET_ITEM(item, 1);
        // An empty key is skipped. The upper-cased text is the cache key, while the original
        // spelling is kept for the first look-up in the side maps.
        nb::object symbol = rt::upper_text(nb::handle(key));
        if (PyUnicode_GET_LENGTH(symbol.ptr()) == 0) continue;
        std::optional<double> price = usable_price(value);
        if (!price) continue;
        try {
            std::array<nb::object, 14> values;
            values[kSymbol] = symbol;
            values[kPrice] = PyFloat_CheckExact(value) ? nb::borrow(value) : nb::object(nb::float_(*price));
            PyObject *bid_v = side_value(bids.ptr(), key, symbol.ptr());
            PyObject *ask_v = side_value(asks.ptr(), key, symbol.ptr());
            // Conversion happens inside the try: an unreadable bid such as "abc" drops this symbol
            // with a log line, and the loop moves on to the next.
            double bid = bid_v ? to_real_value(bid_v) : 0.0, ask = ask_v ? to_real_value(ask_v) : 0.0;
            values[kBid] = nb::float_(bid);
            values[kAsk] = nb::float_(ask);
            // For {"HBL": 150} with a bid of 149.9 and no ask, ask is 0.0 and both sides are
            // recomputed from 150.
            complete_pair(*price, values[kBid], values[kAsk], bid, ask);
            values[kChange] = zero_float();
            values[kChangePct] = zero_float();
            values[kVolume] = zero_int();
            values[kTrades] = zero_int();
            // This message form carries nothing but prices, so high and low take the price and the
            // counts and change figures are zero.
            values[kHigh] = values[kPrice];
            values[kLow] = values[kPrice];
            values[kBidVol] = zero_int();
            values[kAskVol] = zero_int();
            values[kTs] = now_local();
            values[kState] = nb::borrow(n.unknown);
            nb::object record = make_tick(cls, values);
            store_and_dispatch(self, symbol, record);
        } catch (nb::python_error &e) {
            if (!rt::is_error(e)) throw;
            log("error", "Error handling message: " + error_text(e), self);
        }
    }
}

// The older "kline" message: one record, carrying over the change figures of
// the symbol's cached record.
static void handle_kline(nb::handle self, nb::handle data) {
    const Names &n = names();
    PyObject *k = member(data.ptr(), n.kline);
    // The bar may be nested under "kline" or be the message itself. The symbol is taken from the
    // outer object first and from the bar second; without one the message is ignored.
    nb::object bar = k ? nb::borrow(k) : nb::borrow(data);
    nb::object symbol = rt::mapping_get(data, "symbol", nb::none());
    if (!truthy(symbol)) symbol = rt::mapping_get(bar, "symbol", nb::str(""));
    if (!truthy(symbol)) return;
    symbol = symbol.attr("upper")();

    auto field = [&](const char *key) -> nb::object {
        // A fresh object() serves as the default, so an absent key can be told from an explicit
        // null. Absent gives an empty handle and a zero later; null reaches the converter and
        // raises, and handle_message logs it.
        nb::object missing = nb::steal(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
        nb::object v = rt::mapping_get(bar, key, missing);
        return v.is(missing) ? nb::object() : v;
    };
    std::array<nb::object, 14> values;
    values[kSymbol] = symbol;
    nb::object close = field("close");
    values[kPrice] = close.is_valid() ? to_real(close.ptr()) : zero_float();
    // a value that is not finite is no price (as on the tick path): the bar is
    // dropped; a missing close stays 0.0, as a kline without one has always given
    if (!std::isfinite(PyFloat_AS_DOUBLE(values[kPrice].ptr()))) return;
    values[kChange] = zero_float();
    values[kChangePct] = zero_float();
    nb::object volume = field("volume");
    values[kVolume] = volume.is_valid() ? to_int(volume.ptr()) : zero_int();
    values[kTrades] = zero_int();
    nb::object high = field("high"), low = field("low");
    // A missing high or low stays 0.0 here, not the price as on the tick path. A non-finite one
    // raises, so the whole bar is dropped.
    values[kHigh] = high.is_valid() ? finite_price(to_real(high.ptr())) : zero_float();
    values[kLow] = low.is_valid() ? finite_price(to_real(low.ptr())) : zero_float();
    // No synthetic pair is made for a bar: bid and ask remain 0.0.
    values[kBid] = zero_float();
    values[kAsk] = zero_float();
    values[kBidVol] = zero_int();
    values[kAskVol] = zero_int();
    nb::object ts = field("timestamp");
    values[kTs] = local_from_millis(ts.is_valid() ? ts.ptr() : nullptr);
    values[kState] = nb::borrow(n.unknown);
    nb::object record = make_tick(tick_class(), values);
    {
        nb::object lock = self.attr("_cache_lock");
        // Reading the previous record, copying its change figures and storing the new one happen
        // under one hold of the lock, so no other writer can slip a record in between. The new
        // record is completed before it becomes visible in the cache.
        LockGuard guard(lock);
        nb::object cache = self.attr("tick_cache");
        nb::object previous = cache.attr("get")(symbol);
        if (truthy(previous)) {
            nb::setattr(record, "change", previous.attr("change"));
            nb::setattr(record, "change_percent", previous.attr("change_percent"));
        }
        cache[symbol] = record;
    }
    nb::object callbacks = self.attr("tick_callbacks");
    // Outside the lock for the same reason as in store_and_dispatch: callbacks may read the cache.
    call_each(callbacks, record, "Tick callback error: ", self);
}

// _handle_message(message): decode one text frame and dispatch on its type.
static rt::CoroNone handle_message(nb::object self, nb::object message) {
    if (!PyUnicode_Check(message.ptr())) rt::raise_arg_type("message", "str", message);
    forget_zone_offset();
    try {
        // True ends the handling. An error in here also ends it instead of trying the Python
        // decoder, since some entries may already have been delivered and would be dispatched
        // twice.
        if (handle_ticks_natively(self, message)) co_return;
    } catch (nb::python_error &e) {
        if (!rt::is_error(e)) throw;
        log("error", "Error handling message: " + error_text(e), self);
        co_return;
    } catch (const std::exception &e) {
        log("error", std::string("Error handling message: ") + rt::cpp_error_text(e), self);
        co_return;
    }
    rt::Local data;
    try {
        data = kJson.get(G).attr("loads")(message);
    } catch (nb::python_error &e) {
        if (!rt::is_error(e)) throw;
        // nesting deeper than the decoder can follow is as undecodable as a syntax error
        if (e.matches(kJson.get(G).attr("JSONDecodeError")) || e.matches(PyExc_RecursionError)) {
            // Quotes at most the first 100 characters, so a huge broken frame does not flood the
            // log.
            nb::object head = nb::steal(PySequence_GetSlice(message.ptr(), 0, 100));
            log("error", "Invalid JSON message: " + str_of(head), self);
        } else {
            log("error", "Error handling message: " + error_text(e), self);
        }
        co_return;
    }
    try {
        rt::Local type = rt::mapping_get(data, "type", nb::none());
        // A type that is missing or is not text matches no word and ends in the last branch, where
        // it is reported at debug level.
        auto is = [&](const char *word) {
            return PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), word) == 0;
        };
        if (is("ping")) {
            nb::object ts = rt::mapping_get(data, "timestamp", nb::none());
            // Called through the instance, so an override or a test's replacement of _send_pong is
            // honoured; the price-map call below works the same way.
            nb::object pong = self.attr("_send_pong")(ts);
            co_await rt::await(std::move(pong));
        } else if (is("market_ticks")) {
            handle_ticks(self, data);
        } else if (is("market_prices") || is("hb")) {
            self.attr("_emit_ticks_from_price_maps")(data);
        } else if (is("kline")) {
            handle_kline(self, data);
        } else if (is("subscribeResponse")) {
            nb::object request_id = rt::mapping_get(data, "requestId", nb::none());
            nb::object status = rt::mapping_get(data, "status", nb::none());
            nb::object key = rt::mapping_get(data, "subscriptionKey", nb::none());
            // Only the exact text "success" records the key in subscription_keys. Any other
            // status, a missing one included, is logged as a failure with the request id.
            if (status.equal(nb::str("success"))) {
                self.attr("subscription_keys").attr("append")(key);
                log("info", "✅ Subscribed: " + str_of(key), self);
            } else {
                log("error", "❌ Subscription failed: " + str_of(request_id), self);
            }
        } else if (is("error")) {
            log("error", "WebSocket error message: " + str_of(rt::mapping_get(data, "message", nb::none())), self);
        } else {
            nb::object logger = kLogger.get(G);
            // 10 is logging.DEBUG. Asking first avoids building and masking the text for each
            // unknown message while debug output is off.
            if (truthy(logger.attr("isEnabledFor")(10))) log("debug", "Unknown message type: " + str_of(type), self);
        }
    } catch (nb::python_error &e) {
        if (!rt::is_error(e)) throw;
        log("error", "Error handling message: " + error_text(e), self);
    } catch (const std::exception &e) {
        // one message's failure of any kind is logged; the loop goes on with the next
        log("error", std::string("Error handling message: ") + rt::cpp_error_text(e), self);
    }
}

// _send_pong(timestamp): {"type": "pong", "timestamp": <int>} on the open connection.
static rt::CoroNone send_pong(nb::object self, nb::object timestamp) {
    nb::object sending;
    {
        nb::object ts = rt::arg_int_object("timestamp", timestamp);
        nb::object ws = self.attr("ws");
        // Without a connection object there is nothing to answer on, and the ping is dropped
        // quietly.
        if (ws.is_none()) co_return;
        nb::dict pong;
        pong["type"] = "pong";
        pong["timestamp"] = ts;
        nb::object frame = kJson.get(G).attr("dumps")(pong);
        // Creates the awaitable inside the block, so the temporary objects are released before the
        // coroutine suspends. A send failure is not caught here; when called from handle_message
        // it is logged there.
        sending = ws.attr("send")(frame);
    }
    co_await rt::await(std::move(sending));
}

static rt::CoroNone subscribe_market_data(nb::object self) { co_return; }

// ---------------------------------------------------------------- connection

// ws_url plus "token=<percent-encoded token>" when a token is set.
static nb::object connection_url(nb::handle self) {
    nb::object url = self.attr("ws_url");
    nb::object token = self.attr("token");
    if (token.is_none()) return url;
    nb::object trimmed = token.attr("strip")();
    // A token that is None, empty or blank adds no parameter, and the URL is returned unchanged.
    if (!truthy(trimmed)) return url;
    // The empty `safe` set makes quote() encode the slash too, which it would otherwise leave
    // alone. A token " a/b " on a path /ws/market gives /ws/market?token=a%2Fb, and "&token=" is
    // used when the URL already has a query.
    nb::object encoded = rt::import("urllib.parse").attr("quote")(trimmed, "safe"_a = "");
    int has_query = PySequence_Contains(url.ptr(), nb::str("?").ptr());
    if (has_query < 0) rt::throw_current();
    return url + nb::str(has_query ? "&token=" : "?token=") + encoded;
}

// connect(): open a connection to the URL with the token; true on success.
static rt::Coro connect(nb::object self) {
    bool failed = false;
    std::string failure;
    try {
        nb::object opening;
        {
            nb::object ws_url = self.attr("ws_url");
            log("info", "Connecting to " + str_of(ws_url) + "...");
            nb::object token = self.attr("token");
            nb::object url = connection_url(self);
            // The library's own keep-alive pings are switched off with None. Keeping the link
            // alive rests on the server's JSON pings, which handle_message answers. The library
            // logs the URL it opens, hence a logger that masks the token.
            opening = G.get("websockets").attr("connect")(url, "ping_interval"_a = nb::none(),
                                                          "ping_timeout"_a = nb::none(),
                                                          "logger"_a = rt::redacting_logger(kModule, token));
        }
        rt::Local ws = co_await rt::await(std::move(opening));
        nb::setattr(self, "ws", ws);
        nb::setattr(self, "is_connected", nb::bool_(true));
        // Back to the shortest delay, so the next loss of connection starts the doubling from one
        // second again.
        nb::setattr(self, "reconnect_delay", nb::float_(1.0));
        log("info", "✅ WebSocket connected");
    } catch (nb::python_error &e) {
        // A cancellation or similar exception is not a failed attempt and is passed on to the
        // caller.
        if (!rt::is_error(e)) throw;
        failed = true;
        failure = error_text(e);
    } catch (const std::exception &e) {
        failed = true;
        failure = rt::cpp_error_text(e);
    }
    if (failed) {
        log("error", "WebSocket connection failed: " + failure, self);
        nb::setattr(self, "is_connected", nb::bool_(false));
        co_return nb::bool_(false);
    }
    // Runs after the try block: a problem while notifying is not reported as a failed connection,
    // and callbacks see is_connected already True.
    notify_connection(self, true);
    co_return nb::bool_(true);
}

// disconnect(): close the connection (errors ignored) and tell the callbacks.
static rt::CoroNone disconnect(nb::object self) {
    rt::Local ws = self.attr("ws");
    if (!ws.is_none()) {
        rt::Outcome closed;
        try {
            nb::object closing = ws.attr("close")();
            // try_await keeps the result or the exception as a value, so an ordinary failure of
            // close() can be dropped and an exceptional one examined below.
            closed = co_await rt::try_await(std::move(closing));
        } catch (nb::python_error &e) {
            if (!rt::is_error(e)) throw;
        }
        // Errors derived from Exception are ignored, since the connection is being given up
        // anyway. CancelledError is not derived from Exception, so it is raised again and the
        // task's cancellation is not swallowed.
        if (closed.failed() && !closed.matches(PyExc_Exception)) closed.rethrow();
    }
    // State first, callbacks second, so a callback that looks at is_connected sees False. The `ws`
    // attribute keeps the closed connection until connect() replaces it.
    nb::setattr(self, "is_connected", nb::bool_(false));
    notify_connection(self, false);
    log("info", "WebSocket disconnected");
}

static nb::object new_receive_task(nb::handle self) {
    // The loop is fetched through the instance and create_task needs a running event loop, so this
    // must be called from a coroutine. The caller stores the task: stop() needs it, and asyncio
    // itself holds only weak references to tasks.
    nb::object body = self.attr("_receive_loop")();
    return kAsyncio.get(G).attr("create_task")(body);
}

// start(symbols=None): connect and start the receive task; true when streaming.
static rt::Coro start(nb::object self, nb::object symbols) {
    // Arguments are checked before any state changes, so a bad list leaves the client as it was.
    if (!symbols.is_none()) rt::check_str_list("symbols", symbols);
    if (truthy(self.attr("is_running"))) {
        log("warning", "WebSocket client already running");
        co_return nb::bool_(false);
    }
    // Set before the first await. A second start() that runs while this one is still connecting
    // sees the flag and returns False, so two receive loops are not created.
    nb::setattr(self, "is_running", nb::bool_(true));
    if (!symbols.is_none() && nb::len(symbols) > 0) {
        // The set is complete before the lock is taken and then replaces the old one; symbols from
        // an earlier run are not merged. With None or an empty list the existing set stays.
        nb::object wanted = nb::steal(PySet_New(nullptr));
        for (nb::handle s : symbols)
            if (PySet_Add(wanted.ptr(), rt::upper_text(s).ptr()) < 0) rt::throw_current();
        nb::object lock = self.attr("_subscription_lock");
        // The guard ends with this block, before the await below. A threading.Lock held across a
        // suspension could block the event loop's own thread.
        LockGuard guard(lock);
        nb::setattr(self, "subscribed_symbols", wanted);
    }
    nb::object connecting = self.attr("connect")();
    rt::Local ok = co_await rt::await(std::move(connecting));
    if (!truthy(ok)) {
        // Undo the flag, or a later start() would be refused as "already running".
        nb::setattr(self, "is_running", nb::bool_(false));
        co_return nb::bool_(false);
    }
    nb::setattr(self, "_receive_task", new_receive_task(self));
    log("info", "WebSocket client started");
    co_return nb::bool_(true);
}

// stop(): end the receive task, disconnect; a client that is not running is left alone.
static rt::CoroNone stop(nb::object self) {
    if (!truthy(self.attr("is_running"))) co_return;
    // Must come before the cancellation: the receive loop checks this flag in its reconnect loop,
    // and while it is still True the cancelled task would try to connect again.
    nb::setattr(self, "is_running", nb::bool_(false));
    rt::Local task = self.attr("_receive_task");
    if (!task.is_none()) {
        task.attr("cancel")();
        // Waits until the task has really ended, including its own disconnect, before the client
        // disconnects here.
        rt::Outcome ended = co_await rt::try_await(task);
        // The task's cancellation is the expected outcome of the cancel() above and is absorbed.
        // Other failures, such as a cancellation aimed at the caller of stop(), are not meant to
        // be hidden.
        ended.rethrow_unless_task_cancelled(task);
    }
    nb::object leaving = self.attr("disconnect")();
    co_await rt::await(std::move(leaving));
    log("info", "WebSocket client stopped");
}

// _receive_loop(): read and handle messages until the connection ends, then
// disconnect and reconnect with a doubling delay while allowed.
static rt::CoroNone receive_loop(nb::object self) {
    // However this task ends (a C++ failure, a cancellation inside the
    // disconnect, the coroutine closed), the client no longer counts as
    // connected unless a successor task has taken over.
    struct Disconnected {
        // Borrowed. The coroutine's own `self` parameter outlives this local object, so no extra
        // reference is needed.
        PyObject *client;
        bool handed_over = false;
        ~Disconnected() {
            if (handed_over) return;
            // The destructor may run while a Python error is pending; setting an attribute in that
            // state could lose or confuse it, so the error is put aside and restored afterwards.
            rt::coro_detail::SavedError saved;
            if (PyObject_SetAttrString(client, "is_connected", Py_False) < 0) PyErr_WriteUnraisable(client);
            saved.restore();
        }
    } at_exit{self.ptr()};
    bool cancelled = false;
    rt::Outcome cancellation;
    try {
        // Both conditions are read again before each receive, so clearing is_running or setting ws
        // to None ends the loop after the current message.
        while (truthy(self.attr("is_running")) && !self.attr("ws").is_none()) {
            rt::Local ws = self.attr("ws");
            rt::Local asyncio = kAsyncio.get(G);
            nb::object waiting;
            {
                nb::object receiving = ws.attr("recv")();
                // wait_for cancels the pending recv() when the time is up, so a new recv() can be
                // started on the next pass.
                waiting = asyncio.attr("wait_for")(receiving, kReceiveTimeout);
            }
            rt::Outcome got = co_await rt::try_await(std::move(waiting));
            if (got.failed()) {
                if (got.matches(asyncio.attr("TimeoutError"))) {
                    log("warning", "WebSocket receive timeout (60s)");
                    // Silence alone does not count as a lost connection: the loop goes on with the
                    // same socket and no reconnect is triggered.
                    continue;
                }
                got.rethrow();
            }
            rt::Local message = got.value();
            nb::object handling = self.attr("_handle_message")(message);
            // Messages are handled strictly one after another; the next receive starts once this
            // one's callbacks and any pong are done.
            co_await rt::await(std::move(handling));
        }
    } catch (nb::python_error &e) {
        if (rt::is_cancelled(e)) {
            cancelled = true;
            // C++ does not allow co_await inside a catch handler. The cancellation is therefore
            // stored, the clean-up awaited below, and the exception raised again at the very end.
            cancellation = rt::Outcome::caught();
        } else if (!rt::is_error(e)) {
            throw;
        } else if (e.matches(G.get("websockets").attr("exceptions").attr("ConnectionClosed"))) {
            log("warning", "WebSocket connection closed", self);
        } else {
            log("error", "Error in receive loop: " + error_text(e), self);
        }
    } catch (const std::exception &e) {
        log("error", std::string("Error in receive loop: ") + rt::cpp_error_text(e), self);
    }
    // Reached after a normal end, a closed connection, a logged error and a cancellation alike.
    // The close and the False notification come before any new attempt.
    nb::object leaving = self.attr("disconnect")();
    co_await rt::await(std::move(leaving));

    // After a cancellation that did not come from stop(): one attempt only.
    bool one_attempt = cancelled;
    while (truthy(self.attr("auto_reconnect")) && truthy(self.attr("is_running"))) {
        double delay = nb::cast<double>(nb::float_(self.attr("reconnect_delay")));
        log("info", "Attempting reconnection in " + str_of(nb::repr(nb::float_(delay))) + "s...");
        nb::object sleeping = kAsyncio.get(G).attr("sleep")(delay);
        // The wait precedes the attempt, so a server that has just dropped the connection is not
        // contacted again at once.
        co_await rt::await(std::move(sleeping));
        double ceiling = nb::cast<double>(nb::float_(self.attr("max_reconnect_delay")));
        // With the initial values the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds, since
        // min(64, 60) is 60. The doubled value has to be stored before connect(), which resets it
        // to 1.0 on success; storing it afterwards would undo that reset.
        nb::setattr(self, "reconnect_delay", nb::float_(std::min(delay * 2.0, ceiling)));
        nb::object connecting = self.attr("connect")();
        rt::Local ok = co_await rt::await(std::move(connecting));
        if (truthy(ok)) {
            // A new task continues the stream and this one ends, so the stored task is the one
            // stop() can cancel.
            nb::setattr(self, "_receive_task", new_receive_task(self));
            // From here the connection belongs to the successor. Without this flag the destructor
            // above would mark the fresh connection as down.
            at_exit.handed_over = true;
            break;
        }
        if (one_attempt) break;
    }
    // A cancelled task has to end as cancelled, even when its one attempt succeeded and a
    // successor is already running.
    if (cancelled) cancellation.rethrow();
}

// ---------------------------------------------------------------- construction

static void init(nb::handle self, nb::handle ws_url, nb::handle token, nb::handle auto_reconnect,
                 nb::handle market_type, nb::handle heartbeat_interval) {
    std::optional<std::string> url = rt::arg_opt_str("ws_url", ws_url);
    rt::arg_opt_str("token", token);
    nb::object endpoint;
    // Both None and "" select the configured endpoint. The configuration module is imported only
    // in that case, so a client with an explicit URL does not need it.
    if (url && !url->empty()) {
        endpoint = nb::borrow(ws_url);
    } else {
        nb::object base = rt::import("talvex.config").attr("settings").attr("resolve_backend_ws_base")("paper"_a = true);
        endpoint = nb::str(base) + nb::str("/ws/market");
    }
    nb::object threading = rt::import("threading");
    nb::setattr(self, "ws_url", endpoint);
    nb::setattr(self, "token", token);
    nb::setattr(self, "auto_reconnect", auto_reconnect);
    nb::setattr(self, "market_type", market_type);
    nb::setattr(self, "heartbeat_interval", heartbeat_interval);
    nb::setattr(self, "ws", nb::none());
    nb::setattr(self, "is_connected", nb::bool_(false));
    nb::setattr(self, "is_running", nb::bool_(false));
    nb::setattr(self, "subscribed_symbols", nb::steal(PySet_New(nullptr)));
    nb::setattr(self, "subscription_keys", nb::list());
    // Two separate locks: this one guards the symbol set, _cache_lock guards tick_cache and
    // _rest_fetched. No function here holds both at once, so there is no lock order to respect.
    nb::setattr(self, "_subscription_lock", threading.attr("Lock")());
    nb::setattr(self, "tick_cache", nb::dict());
    nb::setattr(self, "_cache_lock", threading.attr("Lock")());
    nb::setattr(self, "tick_callbacks", nb::list());
    nb::setattr(self, "connection_callbacks", nb::list());
    // Current wait before a reconnect, in seconds. receive_loop doubles it up to
    // max_reconnect_delay and connect() sets it back to 1.0.
    nb::setattr(self, "reconnect_delay", nb::float_(1.0));
    nb::setattr(self, "max_reconnect_delay", nb::float_(60.0));
    nb::setattr(self, "_receive_task", nb::none());
    // When each REST fallback record was fetched: symbol -> (record, monotonic time).
    nb::setattr(self, "_rest_fetched", nb::dict());
    kLogger.get(G).attr("info")("PSXWebSocketClient initialized: %s", text(redacted(str_of(endpoint))));
}

static nb::object repr_client(nb::handle self) {
    // The URL is masked before it is shown, since ws_url may itself carry a token parameter.
    return text("<PSXWebSocketClient ws_url=" + str_of(nb::repr(text(redacted(str_of(self.attr("ws_url")))))) +
                " running=" + str_of(self.attr("is_running")) + " connected=" + str_of(self.attr("is_connected")) +
                ">");
}

// ---------------------------------------------------------------- symbols, cache, callbacks

static void add_symbol(nb::handle self, nb::handle symbol) {
    rt::check_str("symbol", symbol);
    {
        nb::object lock = self.attr("_subscription_lock");
        LockGuard guard(lock);
        // Stored in upper case, so adding "hbl" and "HBL" leaves one entry. The set takes care of
        // repeats.
        self.attr("subscribed_symbols").attr("add")(rt::upper_text(symbol));
    }
    log("debug", "Added symbol: " + str_of(symbol));
}

static void remove_symbol(nb::handle self, nb::handle symbol) {
    rt::check_str("symbol", symbol);
    nb::object key = rt::upper_text(symbol);
    {
        nb::object lock = self.attr("_subscription_lock");
        LockGuard guard(lock);
        // discard() and the pop() calls below with a default accept a symbol that is not there, so
        // removing one twice is no error.
        self.attr("subscribed_symbols").attr("discard")(key);
    }
    {
        nb::object lock = self.attr("_cache_lock");
        LockGuard guard(lock);
        // The record and its fetch time are removed under the same lock, so get_tick cannot see
        // one without the other. A later message from the stream puts the symbol back into the
        // cache, because the handlers do not consult subscribed_symbols.
        self.attr("tick_cache").attr("pop")(key, nb::none());
        nb::object fetched = rt::getattr_opt(self, "_rest_fetched");
        if (fetched.is_valid()) fetched.attr("pop")(key, nb::none());
    }
    log("debug", "Removed symbol: " + str_of(symbol));
}

// "last_updated" of a quote as a date-time without zone: an offset is dropped
// and the wall-clock time kept; anything unreadable gives the current time.
static nb::object quote_time(nb::handle quote) {
    nb::object v = rt::mapping_get(quote, "last_updated", nb::none());
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        // Text without a UTF-8 form leaves an error pending, which has to be cleared before
        // further Python calls; the function then falls back to the current time.
        if (!s) PyErr_Clear();
        std::optional<core::iso8601::DateTime> dt;
        if (s) dt = core::iso8601::parse(std::string_view(s, (size_t)n));
        if (dt)
            return kDatetime.get(G)(dt->year, dt->month, dt->day, dt->hour, dt->minute, dt->second, dt->microsecond);
    }
    return now_local();
}

// The lifetime of a REST price: the PSX Terminal client's price lifetime.
static double price_lifetime() {
    try {
        nb::object quotedesk = rt::import("talvex.data.quotedesk");
        // Read at each call rather than once at load, so a changed lifetime takes effect
        // immediately and importing this module does not import the REST client.
        nb::object ttl = rt::getattr_opt(quotedesk, "PRICE_TTL_SECONDS");
        if (ttl.is_valid()) return nb::cast<double>(nb::float_(ttl));
    } catch (nb::python_error &e) {
        if (!rt::is_error(e)) throw;
    }
    return kDefaultPriceLifetime;
}

// The monotonic clock measures ages correctly when the system clock is adjusted. Its values have
// meaning only relative to each other.
static double monotonic() { return nb::cast<double>(rt::import("time").attr("monotonic")()); }

// The REST client class: the module global when one is bound, else the PSX
// Terminal client imported now.
static nb::object rest_client_class() {
    nb::object bound = G.get_or_none("PSXTerminalService");
    // The module set-up binds None to this name, so the import below is the usual route, and a
    // class assigned to the module attribute takes precedence.
    if (!bound.is_none()) return bound;
    return rt::import("talvex.data.quotedesk").attr("PSXTerminalService");
}

static nb::object rest_tick(nb::handle self, nb::handle symbol, nb::handle key) {
    // The REST client is created at the first fallback and then kept on the instance, so a client
    // whose symbols all arrive by stream does not create one.
    nb::object service = rt::getattr_opt(self, "_rest_service");
    if (!service.is_valid()) {
        // Constructing the service runs Python code and may let another thread in, which is why
        // the attribute is looked up again before storing.
        nb::object made = rest_client_class()();
        // Two threads may get here together: the first one stored wins.
        service = rt::getattr_opt(self, "_rest_service");
        if (!service.is_valid()) {
            nb::setattr(self, "_rest_service", made);
            service = made;
        }
    }
    // The request runs without any lock held. A slow reply therefore does not stop the stream from
    // storing ticks or other threads from reading the cache.
    nb::object quote = service.attr("get_price")(key);
    if (!PyDict_Check(quote.ptr()))
        rt::raise_type_error("PSX Terminal quote is not a dict: " + rt::py_type_name(quote));
    auto get = [&](const char *k, nb::handle dflt) {
        PyObject *v = PyDict_GetItemString(quote.ptr(), k);
        // The default applies to a missing key only; a key present with None keeps None in the
        // record, which get_price passes on as None.
        return v ? nb::borrow(v) : nb::borrow(dflt);
    };
    nb::object zero = nb::float_(0.0), zi = nb::int_(0);
    std::array<nb::object, 14> values = {get("symbol", key),
                                         get("price", zero),
                                         get("change", zero),
                                         get("change_percent", zero),
                                         get("volume", zi),
                                         zi,
                                         get("high", zero),
                                         get("low", zero),
                                         get("bid", zero),
                                         get("ask", zero),
                                         zi,
                                         zi,
                                         quote_time(quote),
                                         get("market_state", nb::str("UNKNOWN"))};
    // The array above is positional and follows enum F. Trades and both book volumes are fixed at
    // 0 because they are not read from the quote.
    nb::object record = make_tick(tick_class(), values);
    double fetched_at = monotonic();
    {
        nb::object lock = self.attr("_cache_lock");
        LockGuard guard(lock);
        // Cached under the requested upper-case key, even if the quote names its symbol
        // differently, so the next get_tick finds it. Tick callbacks are not called for REST
        // records.
        self.attr("tick_cache")[key] = record;
        nb::object fetched = rt::getattr_opt(self, "_rest_fetched");
        // Keeps the record itself beside the time. get_tick compares identities, so an entry stops
        // mattering as soon as a stream tick replaces the cached record.
        if (fetched.is_valid()) fetched[key] = nb::make_tuple(record, fetched_at);
    }
    return record;
}

static nb::object get_tick(nb::handle self, nb::handle symbol) {
    rt::check_str("symbol", symbol);
    nb::object key = rt::upper_text(symbol);
    nb::object cached, fetched_entry;
    {
        nb::object lock = self.attr("_cache_lock");
        LockGuard guard(lock);
        // The record and its fetch entry are read under one hold of the lock, so they belong
        // together. The age test and a possible request follow after it is released.
        cached = self.attr("tick_cache").attr("get")(key);
        nb::object fetched = rt::getattr_opt(self, "_rest_fetched");
        if (fetched.is_valid() && !cached.is_none()) fetched_entry = fetched.attr("get")(key);
    }
    if (!cached.is_none()) {
        // A REST record is refreshed once older than the price lifetime; a
        // stream record (or a newer one) is served as it is.
        bool stale = fetched_entry.is_valid() && !fetched_entry.is_none() && nb::object(fetched_entry[0]).is(cached) &&
                     monotonic() - nb::cast<double>(nb::float_(fetched_entry[1])) > price_lifetime();
        // Example with a lifetime of 30: a REST record fetched at 100.0 is served at 130.0, since
        // 30 is not greater than 30, and fetched again at 131.0. For a stream record the identity
        // test fails and its age is not looked at.
        if (!stale) return cached;
    }
    try {
        return rest_tick(self, symbol, key);
    } catch (nb::python_error &e) {
        if (!rt::is_error(e)) throw;
        log("error", "Fallback get_tick failed for " + str_of(symbol) + ": " + error_text(e), self);
        // The answer is None also when a stale REST record was being refreshed; the old record
        // stays in the cache but is not returned.
        return nb::none();
    }
}

static nb::object get_price(nb::handle self, nb::handle symbol) {
    // Goes through the instance's get_tick, so this call may make a REST request and block the
    // calling thread for that long.
    nb::object tick = self.attr("get_tick")(symbol);
    if (tick.is_none()) return tick;
    nb::object price = tick.attr("price");
    if (price.is_none()) return price;
    // Converts whatever the record holds, so an integer price from a REST quote also comes back as
    // a float.
    return nb::float_(price);
}

static nb::object get_cached_prices(nb::handle self) {
    nb::object items;
    {
        nb::object lock = self.attr("_cache_lock");
        LockGuard guard(lock);
        // The items are copied to a list under the lock; iterating the live dict while the stream
        // adds a symbol would raise RuntimeError. Prices are read from the copy afterwards.
        items = nb::list(self.attr("tick_cache").attr("items")());
    }
    nb::dict out;
    for (nb::handle item : items) out[item[0]] = item[1].attr("price");
    return out;
}

static void register_tick_callback(nb::handle self, nb::handle callback) {
    // Appending needs no lock, because call_each tolerates a list that grows during a round.
    // Registering the same callback twice makes it run twice per tick.
    self.attr("tick_callbacks").attr("append")(callback);
}

static void register_connection_callback(nb::handle self, nb::handle callback) {
    self.attr("connection_callbacks").attr("append")(callback);
}

// ---------------------------------------------------------------- demonstration

static void print_line(const std::string &line) {
    rt::import("sys").attr("stdout").attr("write")(text(line + "\n"));
}

static std::string two_decimals(nb::handle v, const char *spec = ".2f") {
    // Uses Python's format(), so 1234.5 becomes "1234.50", and the spec "+.2f" used for the change
    // shows the sign: 1.5 becomes "+1.50".
    nb::object f = nb::steal(PyObject_Format(v.ptr(), nb::str(spec).ptr()));
    if (!f.is_valid()) rt::throw_current();
    return rt::shown_text(f);
}

static void on_tick(nb::handle tick) {
    print_line("📊 " + str_of(tick.attr("symbol")) + ": Rs. " + two_decimals(tick.attr("price")) + " (" +
               two_decimals(tick.attr("change_percent"), "+.2f") + "%) [Bid: " + two_decimals(tick.attr("bid")) +
               ", Ask: " + two_decimals(tick.attr("ask")) + "]");
}

static void on_connection(nb::handle connected) {
    print_line(std::string("🔌 ") + (truthy(connected) ? "Connected" : "Disconnected"));
}

// main(): one minute of the stream on standard output, then the cached prices.
static rt::CoroNone demo_main() {
    // Looked up as a module global, so the demonstration uses whatever class is bound to that
    // name. Callbacks are registered before start() so that the first "Connected" is printed as
    // well.
    rt::Local client = G.get(kClient)();
    client.attr("register_tick_callback")(nb::cpp_function(on_tick, nb::name("on_tick"), "tick"_a.none()));
    client.attr("register_connection_callback")(
        nb::cpp_function(on_connection, nb::name("on_connection"), "connected"_a.none()));
    nb::object starting;
    {
        nb::list symbols;
        for (const char *s : {"OGDC", "HBL", "UBL", "MCB", "PPL"}) symbols.append(s);
        starting = client.attr("start")(symbols);
    }
    co_await rt::await(std::move(starting));
    // While this coroutine sleeps, the receive task runs on the same event loop and the callbacks
    // print the ticks.
    nb::object sleeping = kAsyncio.get(G).attr("sleep")(60);
    co_await rt::await(std::move(sleeping));
    print_line("");
    print_line("📈 Cached Prices:");
    nb::object prices = client.attr("get_cached_prices")();
    for (nb::handle item : prices.attr("items")())
        print_line("  " + str_of(item[0]) + ": Rs. " + two_decimals(item[1]));
    nb::object stopping = client.attr("stop")();
    co_await rt::await(std::move(stopping));
}

static rt::Coro main_coroutine() {
    rt::Coro coro = demo_main();
    // Gives the coroutine the name Python code sees, "main", instead of one derived from the C++
    // function.
    coro.named("main");
    return coro;
}

// The console script talvex-ticks: main() on a new event loop.
static void run_main() {
    // Calling main() just creates the coroutine object; asyncio.run then creates the loop, runs it
    // to its end and closes the loop.
    nb::object coro = G.get("main")();
    kAsyncio.get(G).attr("run")(coro);
}

}  // namespace talvex::tickwire

TALVEX_MODULE(tickwire, m) {
    using namespace talvex;
    using namespace talvex::tickwire;
    m.doc() =
        "Client of the backend market WebSocket: PSXWebSocketClient keeps the latest TickData per symbol, "
        "calls tick and connection callbacks, answers pings, reconnects after a lost connection and falls "
        "back on one PSX Terminal REST quote for a symbol without a tick.";
    // Ties G to this module. The cached global names above resolve through it, so it comes before
    // any code that looks a global up.
    G.bind(m);

    m.attr("asyncio") = rt::import("asyncio");
    m.attr("json") = rt::import("json");
    m.attr("websockets") = rt::import("websockets");
    {
        nb::object exceptions = rt::import("websockets.exceptions");  // loads websockets.exceptions for look-ups
        (void)exceptions;
    }
    m.attr("datetime") = rt::import("datetime").attr("datetime");
    // release() gives up ownership without dropping the reference, which is how the object stays
    // alive for the identity checks. The same pattern is used for the other two members of Own.
    own.datetime = nb::object(m.attr("datetime")).release().ptr();
    // Loads the C API table that native_now() calls through. The macro returns nothing, so the
    // pointer is tested afterwards and a failed import is raised.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) rt::throw_current();
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    m.attr("synthetic_bid_ask_from_last") = rt::import("talvex.data.fillskew").attr("synthetic_bid_ask_from_last");
    // Recorded right after binding, while the global is certain to be the original; complete_pair
    // compares against it.
    own.synthetic = nb::object(m.attr("synthetic_bid_ask_from_last")).release().ptr();
    // The PSX Terminal client is imported at its first use (a REST fallback);
    // a class bound here instead is used in its place.
    m.attr("PSXTerminalService") = nb::none();

    const char *mod = kModule;
    nb::handle str_t = (PyObject *)&PyUnicode_Type, float_t = (PyObject *)&PyFloat_Type,
               int_t = (PyObject *)&PyLong_Type;
    // Taken from the module attribute set above, so the datetime import has to come before the
    // TickData class is built.
    nb::object dt_t = m.attr("datetime");
    nb::dict tns;
    tns["__doc__"] = "Real-time tick data from WebSocket";
    tns["from_websocket"] = rt::classmethod(rt::signed_method(mod, kTick, "from_websocket",
                                                              "Create TickData from WebSocket tick update",
                                                              {"cls", "data"}, 2, nb::tuple(), from_websocket,
                                                              "cls"_a, "data"_a.none()));
    // The field order here is the positional order of TickData's constructor and must match
    // kFieldNames and enum F.
    m.attr(kTick) = rt::make_dataclass(
        mod, kTick,
        {rt::field("symbol", str_t), rt::field("price", float_t), rt::field("change", float_t),
         rt::field("change_percent", float_t), rt::field("volume", int_t), rt::field("trades", int_t),
         rt::field("high", float_t), rt::field("low", float_t), rt::field("bid", float_t), rt::field("ask", float_t),
         rt::field("bid_volume", int_t), rt::field("ask_volume", int_t), rt::field("timestamp", dt_t),
         rt::field("market_state", str_t)},
        tns);
    own.tick_type = nb::object(m.attr(kTick)).release().ptr();

    auto self_only = [&](nb::dict &ns, const char *name, const char *doc, auto fn) {
        // The name list and the count describe the Python signature, while the trailing nanobind
        // arguments describe the C++ one; both have to list the same parameters.
        ns[name] = rt::signed_method(mod, kClient, name, doc, {"self"}, 1, nb::tuple(), fn, "self"_a);
    };
    auto one_arg = [&](nb::dict &ns, const char *name, const char *arg, const char *doc, auto fn) {
        // none() lets None through to the C++ function, whose own argument check then decides, so
        // the error text comes from one place.
        ns[name] = rt::signed_method(mod, kClient, name, doc, {"self", arg}, 2, nb::tuple(), fn, "self"_a,
                                     nb::arg(arg).none());
    };

    nb::dict ns;
    ns["__doc__"] =
        "Client of the backend market WebSocket /ws/market with a latest-tick cache and callbacks. "
        "Coroutines (connect, disconnect, start, stop) run on the caller's event loop; the symbol set and the "
        "tick cache may be read from any thread.";
    // kw_only() makes the parameters after self keyword-only, so a call such as
    // PSXWebSocketClient("x") is rejected instead of taking the text as the URL.
    ns["__init__"] = rt::method_doc(
        mod, kClient, "__init__",
        "Endpoint ws_url (default: the configured backend WebSocket base + '/ws/market'), API token sent as "
        "the query parameter 'token', automatic reconnection; market_type and heartbeat_interval are kept.",
        init, "self"_a, nb::kw_only(), "ws_url"_a.none() = nb::none(), "token"_a.none() = nb::none(),
        "auto_reconnect"_a.none() = true, "market_type"_a.none() = "REG", "heartbeat_interval"_a.none() = 30.0);
    ns["__repr__"] = rt::method(mod, kClient, "__repr__", repr_client, "self"_a);
    self_only(ns, "connect", "Open a new connection; True on success, False (logged) on any failure.", connect);
    self_only(ns, "disconnect", "Close the connection (errors ignored) and call the connection callbacks with False.",
              disconnect);
    // Registered without the helpers because `symbols` is optional: one required name, then a
    // default tuple whose single None must agree with the nanobind default.
    ns["start"] = rt::signed_method(mod, kClient, "start",
                                    "Start streaming: track the symbols (upper case), connect and start the receive "
                                    "task. False when already running or when the connection fails.",
                                    {"self", "symbols"}, 1, nb::make_tuple(nb::none()), start, "self"_a,
                                    "symbols"_a.none() = nb::none());
    self_only(ns, "stop", "Stop the receive task and disconnect; nothing when not running.", stop);
    self_only(ns, "_receive_loop", "Read and handle messages; disconnect and reconnect when the connection ends.",
              receive_loop);
    one_arg(ns, "_handle_message", "message", "Handle incoming WebSocket message", handle_message);
    one_arg(ns, "_emit_ticks_from_price_maps", "data",
            "Turn backend `market_prices` / `hb` payloads into TickData (mid + synthetic or explicit bid/ask).",
            emit_ticks_from_price_maps);
    one_arg(ns, "_send_pong", "timestamp", "Send pong response to ping", send_pong);
    self_only(ns, "_subscribe_market_data", "Does nothing: the stream needs no subscription request.",
              subscribe_market_data);
    one_arg(ns, "add_symbol", "symbol", "Track a symbol (upper case); nothing is sent to the server.", add_symbol);
    one_arg(ns, "remove_symbol", "symbol", "Stop tracking a symbol and drop its cached tick.", remove_symbol);
    one_arg(ns, "get_tick", "symbol",
            "The cached TickData of a symbol, else one PSX Terminal REST quote turned into a record (None on failure).",
            get_tick);
    one_arg(ns, "get_price", "symbol", "The price of get_tick(symbol) as a float, or None.", get_price);
    one_arg(ns, "register_tick_callback", "callback", "Call callback(tick) for every record taken from the stream.",
            register_tick_callback);
    one_arg(ns, "register_connection_callback", "callback",
            "Call callback(True) after every connect and callback(False) at every disconnect.",
            register_connection_callback);
    self_only(ns, "get_cached_prices", "A new dict: cached symbol -> price of its latest record.", get_cached_prices);
    // Built after the namespace is complete. Being an ordinary class derived from object, it lets
    // subclasses and tests override methods, which the C++ code reaches through self.attr.
    m.attr(kClient) = rt::make_class(mod, kClient, nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), ns);

    m.def("main", &main_coroutine,
          "Demonstration: stream OGDC, HBL, UBL, MCB and PPL for 60 seconds, printing every tick and connection "
          "change, then list the cached prices and stop (a coroutine).");
    m.def("_run_main", &run_main, "Run main() on a new event loop (the talvex-ticks command).");
    m.attr("__all__") = nb::make_tuple(kTick, kClient, "main");
}
