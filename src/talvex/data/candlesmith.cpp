// Tick and bar records of the market stream, and the bar aggregator that turns
// ticks into interval bars per symbol.
//
// `TickData` and `AggregatedBar` are real dataclasses. `BarAggregator` keeps
// one open bar per symbol (a plain dict that callers may read live) and a
// bounded deque of closed and seeded bars per symbol; a tick of a later
// interval of the clock hour closes the open bar, a late tick joins it. The
// per-tick path runs here without entering Python code: exact datetimes are
// aligned and compared field by field, and exact floats and ints are merged
// directly; anything else goes through the interpreter's own operators, so
// odd values behave (and fail) as they would in Python.
#include "core/bargrid.hpp"
#include "rt/frames.hpp"
#include "rt/attrs.hpp"
#include "rt/global_name.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

#include <datetime.h>

#include <unordered_map>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::candlesmith {
namespace grid = core::bargrid;
constexpr const char *kModule = "talvex.data.candlesmith";
constexpr const char *kAgg = "BarAggregator";
// get_history reads these by index: entries 1 to 4 name the float columns it fills in a loop, so
// they must keep the same order as its attribute name list.
constexpr const char *kColumns[6] = {"timestamp", "open", "high", "low", "close", "volume"};

rt::Globals G;
static rt::GlobalName kBarGlobal("AggregatedBar");

// Interpreter objects used on every tick; deliberately leaked (they live as
// long as the module).
struct State {
    // The s_ names are used as attribute names on ticks, bars and date-times, the k_ names as keys
    // of the open-bar dicts. Where both spell the same word, as with volume, they share one
    // object.
    PyObject *s_symbol, *s_price, *s_volume, *s_timestamp, *s_minute, *s_replace, *s_append, *s_upper;
    PyObject *k_ts, *k_open, *k_high, *k_low, *k_close, *k_volume, *k_trades;
    PyObject *k_second, *k_microsecond, *s_timestamp_field;
    PyObject *one = nullptr, *zero = nullptr, *empty_tuple = nullptr, *debug_level = nullptr;
    PyObject *s_cache = nullptr, *s_is_enabled_for = nullptr;
    PyObject *deque_append = nullptr;  // deque.append
    // make_bar compares the module global with this by identity to choose between filling a bar
    // directly and calling a replacement.
    PyObject *bar_cls = nullptr;   // AggregatedBar as defined here
    PyObject *deque = nullptr;     // collections.deque
    PyObject *logger = nullptr;    // logging.getLogger("talvex.data.candlesmith")
    PyObject *kwnames_replace = nullptr;  // ("minute", "second", "microsecond")
    // our own step methods, to tell a subclass override apart
    PyObject *own_align = nullptr, *own_reset = nullptr, *own_update = nullptr, *own_close = nullptr;
    // In the order of the values array that close_bar builds; make_bar pairs the two by index, so
    // a field added to one must be added to the other.
    PyObject *bar_fields[8] = {};
};
static State S;

using rt::checked;
using rt::intern;
static nb::object getattr_fast(nb::handle obj, PyObject *name) { return rt::getattr_interned(obj, name); }

using rt::item;  // the open-bar entry is a dict unless a caller put something else there

// An exact dict is written directly. Any other mapping goes through the general protocol, so its
// own __setitem__ runs.
static void set_item(nb::handle mapping, PyObject *key, nb::handle value) {
    int r = PyDict_CheckExact(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key, value.ptr())
                                             : PyObject_SetItem(mapping.ptr(), key, value.ptr());
    if (r < 0) rt::throw_current();
}

// Handles only Py_GT and Py_LT: the float path takes every op other than Py_GT as less-than. A NaN
// on either side answers false both ways, so a NaN price leaves high and low alone although it
// still becomes the close.
static bool compare(nb::handle a, nb::handle b, int op) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
        double p = PyFloat_AS_DOUBLE(x), q = PyFloat_AS_DOUBLE(y);
        return op == Py_GT ? p > q : p < q;
    }
    int r = PyObject_RichCompareBool(x, y, op);
    if (r < 0) rt::throw_current();
    return r != 0;
}

// a + b, natively for two small exact ints.
static nb::object add(nb::handle a, nb::handle b) {
    // Both values must fit 64 bits and so must their sum, otherwise Python's own addition gives
    // the unbounded result. For example, 100 and 50 take the native path to 150, while a total
    // past 2**63 - 1 falls through to the call below.
    if (PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr())) {
        int oa = 0, ob = 0;
        long long x = PyLong_AsLongLongAndOverflow(a.ptr(), &oa);
        long long y = PyLong_AsLongLongAndOverflow(b.ptr(), &ob);
        long long sum;
        if (!oa && !ob && !__builtin_add_overflow(x, y, &sum)) {
            PyObject *r = PyLong_FromLongLong(sum);
            if (!r) rt::throw_current();
            return nb::steal(r);
        }
        PyErr_Clear();
    }
    // In-place addition, as in `a += b`: a mutable left operand may be changed and returned
    // itself, which is why callers always store the result back.
    PyObject *r = PyNumber_InPlaceAdd(a.ptr(), b.ptr());
    if (!r) rt::throw_current();
    return nb::steal(r);
}

static void check_symbol(nb::handle symbol) {
    // Subclasses of str are refused too. The check matters before dict lookups, where a look-alike
    // with equal hash and value would otherwise match an existing symbol.
    if (!PyUnicode_CheckExact(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
}

// Reads the fields as they stand, with no zone conversion. The macros check nothing, so callers
// must have established that dt is a datetime.
static grid::WallTime wall_time(PyObject *dt) {
    return {PyDateTime_GET_YEAR(dt),
            PyDateTime_GET_MONTH(dt),
            PyDateTime_GET_DAY(dt),
            PyDateTime_DATE_GET_HOUR(dt),
            PyDateTime_DATE_GET_MINUTE(dt),
            PyDateTime_DATE_GET_SECOND(dt),
            PyDateTime_DATE_GET_MICROSECOND(dt)};
}

static PyObject *tzinfo_of(PyObject *dt) {
    // Borrowed reference, with Py_None standing for a naive value so that callers can compare
    // zones by pointer. The flag has to be tested first, because a naive datetime is allocated
    // without room for the tzinfo member.
    return ((_PyDateTime_BaseTZInfo *)dt)->hastzinfo ? ((PyDateTime_DateTime *)dt)->tzinfo : Py_None;
}

// A dict's version tag: it changes on every modification of the dict. 0 when
// the interpreter keeps none (then nothing is ever taken as unchanged).
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static inline uint64_t dict_version(PyObject *d) {
    // The tag covers only the dict's own entries. Editing a bar dict does not move the tag of the
    // dict that holds it, so add_tick checks the outer dicts and each bar separately.
    return PyDict_CheckExact(d) ? ((PyDictObject *)d)->ma_version_tag : 0;
}
#pragma GCC diagnostic pop
#else
// With a constant 0, add_tick forgets its records on every call and always reads the open bar back
// from its dict.
static inline uint64_t dict_version(PyObject *) { return 0; }
#endif

// ---------------------------------------------------------------- the aggregator

// What add_tick last wrote into an open-bar dict. While the dict's version
// tag is the one recorded after that write, nobody else has touched it and
// the next tick merges without reading the dict back.
struct OpenBar {
    nb::object dict;  // held, so that its address stays unique while it is known
    uint64_t version = 0;
    // Copies of what the dict holds under these keys. Open and close are absent because a merge
    // never reads them: open stays as it was set, and close is overwritten by every tick.
    nb::object ts, high, low, volume, trades;
    // The fields of ts, split once so that later ticks compare integers. This and tz are filled
    // only when ts_exact is true.
    grid::WallTime wall{};
    PyObject *tz = nullptr;  // borrowed from ts
    bool ts_exact = false;
};

struct Aggregator {
    long long interval = 15;  // > 0; values of 60 and more act alike
    // The interval as a Python int. The generic alignment computes with it, and the property
    // returns it, so it keeps the full value even where `interval` is capped.
    nb::object interval_obj, max_history_obj;
    // current_bars maps a symbol to its open-bar dict, and bar_history maps a symbol to its queue
    // of bars. A symbol can have a history and no open bar, for instance after seeding.
    nb::object current_bars, bar_history;  // dicts
    // Versions of the two dicts after add_tick's own last change; a mismatch
    // means someone else changed them, and every OpenBar is forgotten.
    uint64_t bars_version = 0, history_version = 0;
    // Keyed by the address of the bar dict, not by symbol, so a bar that a caller swapped for
    // another dict under the same symbol is simply not found.
    std::unordered_map<PyObject *, OpenBar> open;

    nb::handle bars() const {
        // agg_clear moves both dicts out, so code that reaches the object during collection gets
        // an exception here instead of a null pointer.
        if (!current_bars.is_valid()) rt::raise_runtime_error("BarAggregator is not initialised");
        return current_bars;
    }
    nb::handle history() const {
        if (!bar_history.is_valid()) rt::raise_runtime_error("BarAggregator is not initialised");
        return bar_history;
    }
    void forget() {
        open.clear();
        // Zero never counts as a match in add_tick, so the next tick takes the full path and
        // records fresh versions.
        bars_version = history_version = 0;
    }
};

static PyTypeObject *agg_type = nullptr;  // BarAggregator, set at load

static Aggregator &agg(nb::handle self) {
    // The exact type is tested first, so that the usual case skips the subtype walk.
    if (Py_TYPE(self.ptr()) != agg_type && !PyType_IsSubtype(Py_TYPE(self.ptr()), agg_type))
        rt::raise_arg_type("self", kAgg, self);
    // The C++ object exists only once __init__ has run. A subclass that defines its own __init__
    // and does not call this one ends up here.
    if (!nb::inst_ready(self)) rt::raise_runtime_error("BarAggregator.__init__() was not called");
    return *nb::inst_ptr<Aggregator>(self);
}

// interval_minutes: any number, truncated; refused when not positive (the
// grid divides by it).
static void set_interval(Aggregator &a, nb::handle value) {
    nb::object v = rt::arg_int_object("interval_minutes", value);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is both the error result and a legal conversion of the number -1, so only a pending
    // exception tells them apart.
    if (n == -1 && PyErr_Occurred()) rt::throw_current();
    if (overflow < 0 || (!overflow && n <= 0))
        rt::raise_value_error("interval_minutes must be a positive number of minutes, got " +
                              rt::str_of(v));
    // Any interval of 60 or more floors every minute to 0, so 60 can stand for a number too large
    // for 64 bits: 2**70 gives interval 60 while interval_obj keeps 2**70. Both members are set
    // only after validation, so a refused value leaves the aggregator as it was.
    a.interval = overflow > 0 ? 60 : n;
    a.interval_obj = std::move(v);
}

static nb::object max_history_value(nb::handle value) {
    nb::object v = rt::arg_int_object("max_history", value);
    // Compared as Python objects, so the size of the number does not matter. Zero passes, and a
    // deque with maxlen 0 keeps nothing.
    int r = PyObject_RichCompareBool(v.ptr(), S.zero, Py_LT);
    if (r < 0) rt::throw_current();
    if (r) rt::raise_value_error("max_history must not be negative, got " + rt::str_of(v));
    return v;
}

static void init(Aggregator *self, nb::handle interval_minutes, nb::handle max_history) {
    // Both conversions run before any check of their values.
    nb::object iv = rt::arg_int_object("interval_minutes", interval_minutes);
    nb::object mh = rt::arg_int_object("max_history", max_history);
    // Everything that can refuse the arguments happens on this temporary. The instance memory is
    // constructed only afterwards, so a bad argument never leaves a half-built aggregator behind.
    Aggregator tmp;
    set_interval(tmp, iv);
    tmp.max_history_obj = max_history_value(mh);
    tmp.current_bars = nb::dict();
    tmp.bar_history = nb::dict();
    Aggregator *a = new (self) Aggregator(std::move(tmp));
    rt::log(kModule, rt::Level::Info,
            "BarAggregator initialized: interval=" + rt::str_of(a->interval_obj) +
                "m, max_history=" + rt::str_of(a->max_history_obj));
}

// ---------------------------------------------------------------- steps

// The interval start of a date-time: its minute floored to the grid, seconds
// and microseconds zero, date, hour, zone and fold unchanged.
static nb::object align_generic(const Aggregator &a, nb::handle ts) {
    // With an interval of 15, 10:37:42 becomes 10:30:00. The grid restarts each hour: with 25,
    // minute 55 gives 55 // 25 * 25 = 50, and 11:00 starts a new interval, so the last bar of an
    // hour covers only ten minutes.
    if (PyDateTime_CheckExact(ts.ptr())) {
        PyObject *dt = ts.ptr();
        grid::WallTime w = grid::interval_start(wall_time(dt), a.interval);
        PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            w.year, w.month, w.day, w.hour, w.minute, 0, 0, tzinfo_of(dt), PyDateTime_DATE_GET_FOLD(dt),
            PyDateTimeAPI->DateTimeType);
        if (!r) rt::throw_current();
        return nb::steal(r);
    }
    // Subclasses of datetime and other objects come here, so that their own `minute` and `replace`
    // decide the result and its type.
    nb::object minute = getattr_fast(ts, S.s_minute);
    nb::object floored = nb::steal(PyNumber_FloorDivide(minute.ptr(), a.interval_obj.ptr()));
    if (!floored.is_valid()) rt::throw_current();
    nb::object m = nb::steal(PyNumber_Multiply(floored.ptr(), a.interval_obj.ptr()));
    if (!m.is_valid()) rt::throw_current();
    nb::object replace = getattr_fast(ts, S.s_replace);
    // All three go by keyword, since the positional count in the call is 0. Their order must match
    // S.kwnames_replace: minute, second, microsecond.
    PyObject *args[3] = {m.ptr(), S.zero, S.zero};
    PyObject *r = PyObject_Vectorcall(replace.ptr(), args, 0, S.kwnames_replace);
    if (!r) rt::throw_current();
    return nb::steal(r);
}

// Note what an open-bar dict holds now, for the next tick's merge.
static void remember(Aggregator &a, nb::handle bar) {
    // An entry that is no exact dict has no version tag to check, so it is never recorded and each
    // tick reads it anew.
    if (!PyDict_CheckExact(bar.ptr())) return;
    // The sweep runs only when records far outnumber open bars: with 10 open bars, from the 85th
    // record on. That keeps its cost off ordinary ticks while still bounding the memory held for
    // abandoned bars.
    if (a.open.size() > 2 * (size_t)PyDict_GET_SIZE(a.bars().ptr()) + 64) {
        // Bars dropped from _current_bars by someone else: forget the ones only we hold.
        for (auto it = a.open.begin(); it != a.open.end();)
            it = Py_REFCNT(it->first) <= 1 ? a.open.erase(it) : std::next(it);
    }
    OpenBar m;
    m.dict = nb::borrow(bar);
    m.ts = item(bar, S.k_ts);
    m.high = item(bar, S.k_high);
    m.low = item(bar, S.k_low);
    m.volume = item(bar, S.k_volume);
    m.trades = item(bar, S.k_trades);
    m.ts_exact = PyDateTime_CheckExact(m.ts.ptr());
    if (m.ts_exact) {
        m.wall = wall_time(m.ts.ptr());
        m.tz = tzinfo_of(m.ts.ptr());
    }
    // Taken together with the values above. If the tag were older than the values, the record
    // would never match; if it were newer, a change could go unnoticed.
    m.version = dict_version(bar.ptr());
    a.open.insert_or_assign(bar.ptr(), std::move(m));
}

// A step method replaced by a subclass: the bound override, else invalid.
static nb::object override_of(nb::handle self, PyObject *name, PyObject *own) {
    // The common case, an instance of BarAggregator itself, costs one pointer comparison and no
    // lookup.
    if (Py_TYPE(self.ptr()) == agg_type) return nb::object();
    // Looks along the class hierarchy without binding. A subclass that merely inherits the step
    // finds our own descriptor and is treated as having no override; only a different object is
    // then fetched through the instance, which binds it.
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), name);
    if (!found || found == own) return nb::object();
    return getattr_fast(self, name);
}

static nb::object align(nb::handle self, const Aggregator &a, nb::handle ts) {
    static PyObject *name = intern("_align_to_interval");
    if (nb::object f = override_of(self, name, S.own_align); f.is_valid()) return f(ts);
    return align_generic(a, ts);
}

static nb::object reset_bar(Aggregator &a, nb::handle symbol, nb::handle tick, nb::handle bar_ts) {
    check_symbol(symbol);
    nb::object price = getattr_fast(tick, S.s_price);
    nb::object volume = getattr_fast(tick, S.s_volume);
    // The dict is filled completely before it is stored under the symbol, so a failure on the way
    // leaves the previous open bar in place.
    PyObject *d = _PyDict_NewPresized(7);
    if (!d) rt::throw_current();
    nb::object bar = nb::steal(d);
    PyObject *keys[7] = {S.k_ts, S.k_open, S.k_high, S.k_low, S.k_close, S.k_volume, S.k_trades};
    // The first tick sets all four prices, and the trade count starts at 1 because that tick is
    // already included. A tick of 100.5 with volume 20 gives open, high, low and close 100.5,
    // volume 20, trades 1.
    PyObject *vals[7] = {bar_ts.ptr(), price.ptr(), price.ptr(), price.ptr(), price.ptr(), volume.ptr(), S.one};
    for (int k = 0; k < 7; ++k)
        if (PyDict_SetItem(d, keys[k], vals[k]) < 0) rt::throw_current();
    // Fetched after the tick's attributes were read, because a property on the tick can run Python
    // code that replaces the dict.
    nb::handle bars = a.bars();
    if (PyDict_SetItem(bars.ptr(), symbol.ptr(), d) < 0) rt::throw_current();
    return bar;
}

static void update_bar(Aggregator &a, nb::handle symbol, nb::handle tick) {
    check_symbol(symbol);
    // The version that reads everything back from the dict, for bars that add_tick has no valid
    // record of and for direct calls of _update_bar. merge_known makes the same writes in the same
    // order, so a change to the merge rules belongs in both.
    nb::object bar = item(a.bars(), symbol.ptr());
    nb::object price = getattr_fast(tick, S.s_price);
    // Strict comparisons: a price equal to the high or low leaves the stored object alone. With
    // high 101 and low 99, a tick at 102 moves the high and the close only.
    if (compare(price, item(bar, S.k_high), Py_GT)) set_item(bar, S.k_high, price);
    if (compare(price, item(bar, S.k_low), Py_LT)) set_item(bar, S.k_low, price);
    set_item(bar, S.k_close, price);
    nb::object volume = item(bar, S.k_volume);
    nb::object added = getattr_fast(tick, S.s_volume);
    set_item(bar, S.k_volume, add(volume, added));
    nb::object trades = item(bar, S.k_trades);
    set_item(bar, S.k_trades, add(trades, S.one));
}

// An AggregatedBar from the given field values (in field order). While the
// module global is the class defined here it is filled directly; a
// replacement is called by field name, as the Python code would call it.
static nb::object make_bar(PyObject *const values[8]) {
    // Looked up on every close, so rebinding AggregatedBar in the module takes effect from the
    // next closed bar.
    nb::object cls = kBarGlobal.get(G);
    if (cls.ptr() == S.bar_cls) {
        PyTypeObject *tp = (PyTypeObject *)cls.ptr();
        PyObject *o = tp->tp_new(tp, S.empty_tuple, nullptr);  // object.__new__: no __init__ run
        if (!o) rt::throw_current();
        nb::object bar = nb::steal(o);
        // The generic setter stores straight into the instance and passes by any __setattr__ of
        // the class. As __init__ did not run, all eight fields must be set here, including those
        // with defaults.
        for (int k = 0; k < 8; ++k)
            if (PyObject_GenericSetAttr(o, S.bar_fields[k], values[k]) < 0) rt::throw_current();
        return bar;
    }
    nb::object names = nb::steal(PyTuple_New(8));
    // PyTuple_SET_ITEM takes over a reference, hence the new one for each shared name.
    for (int k = 0; k < 8; ++k) PyTuple_SET_ITEM(names.ptr(), k, Py_NewRef(S.bar_fields[k]));
    PyObject *r = PyObject_Vectorcall(cls.ptr(), values, 0, names.ptr());
    if (!r) rt::throw_current();
    return nb::steal(r);
}

static nb::object fmt(nb::handle v, const char *spec) {
    nb::object s = nb::str(spec);
    PyObject *r = PyObject_Format(v.ptr(), s.ptr());
    if (!r) rt::throw_current();
    return nb::steal(r);
}

// logger.isEnabledFor(DEBUG), answered from the logger's own cache of that
// answer when it holds one (logging empties it on every level change).
static bool debug_enabled() {
    // `_cache` is a private attribute of logging's Logger, so its absence is tolerated: the error
    // is cleared and the public method is asked instead.
    PyObject *cache = PyObject_GetAttr(S.logger, S.s_cache);
    if (cache) {
        PyObject *v = PyDict_CheckExact(cache) ? PyDict_GetItemWithError(cache, S.debug_level) : nullptr;
        Py_DECREF(cache);
        // v is borrowed and the cache may already be gone, so it is only compared by address with
        // the two singletons and never dereferenced.
        if (v == Py_True) return true;
        if (v == Py_False) return false;
        if (PyErr_Occurred()) rt::throw_current();
    } else {
        PyErr_Clear();
    }
    // On a miss, logging stores the answer in its cache, so the following closes are answered
    // above until a level changes.
    PyObject *r = PyObject_CallMethodOneArg(S.logger, S.s_is_enabled_for, S.debug_level);
    if (!r) rt::throw_current();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) rt::throw_current();
    return t != 0;
}

static nb::object close_bar(Aggregator &a, nb::handle symbol) {
    check_symbol(symbol);
    // Builds the finished bar and appends it, but leaves the open-bar dict in place. Removing it
    // is the caller's part: add_tick overwrites it through the reset step, and
    // force_close_all_bars clears the whole dict.
    nb::object cur = item(a.bars(), symbol.ptr());
    nb::object ts = item(cur, S.k_ts), open = item(cur, S.k_open), high = item(cur, S.k_high),
               low = item(cur, S.k_low), close = item(cur, S.k_close), volume = item(cur, S.k_volume),
               trades = item(cur, S.k_trades);
    PyObject *values[8] = {symbol.ptr(), ts.ptr(), open.ptr(), high.ptr(), low.ptr(), close.ptr(), volume.ptr(),
                           trades.ptr()};
    nb::object bar = make_bar(values);
    // The symbol needs a history entry by now. add_tick creates it before it opens a bar, but code
    // that puts bars into _current_bars itself has to provide one.
    nb::object queue = item(a.history(), symbol.ptr());
    PyObject *r;
    // For a plain deque the unbound append is called directly. When the deque is full, it drops
    // its oldest bar to take the new one. A queue of another type gets its own append method.
    if ((PyObject *)Py_TYPE(queue.ptr()) == S.deque) {
        PyObject *args[2] = {queue.ptr(), bar.ptr()};
        r = PyObject_Vectorcall(S.deque_append, args, 2, nullptr);
    } else {
        r = PyObject_CallMethodOneArg(queue.ptr(), S.s_append, bar.ptr());
    }
    if (!r) rt::throw_current();
    Py_DECREF(r);
    nb::handle logger = S.logger;
    // The message is assembled only when DEBUG is on, since formatting six values would cost far
    // more than the close itself.
    if (debug_enabled()) {
        nb::object stamp = getattr_fast(bar, S.s_timestamp_field);
        std::string msg = "Bar closed: " + rt::str_of(symbol) + " @ " +
                          rt::shown_text(fmt(stamp, "")) + " | O:" + rt::shown_text(fmt(open, ".2f")) +
                          " H:" + rt::shown_text(fmt(high, ".2f")) +
                          " L:" + rt::shown_text(fmt(low, ".2f")) +
                          " C:" + rt::shown_text(fmt(close, ".2f")) +
                          " V:" + rt::shown_text(fmt(volume, ""));
        logger.attr("debug")(msg);
    }
    return bar;
}

// Step dispatch: a subclass override through the instance, else directly.
static nb::object close_step(nb::handle self, Aggregator &a, nb::handle symbol) {
    static PyObject *name = intern("_close_bar");
    // Whatever an override returns is passed on unchanged, and so becomes the result of add_tick
    // or an element of the force_close_all_bars list.
    if (nb::object f = override_of(self, name, S.own_close); f.is_valid()) return f(symbol);
    return close_bar(a, symbol);
}
static void reset_step(nb::handle self, Aggregator &a, nb::handle symbol, nb::handle tick, nb::handle bar_ts) {
    static PyObject *name = intern("_reset_bar");
    if (nb::object f = override_of(self, name, S.own_reset); f.is_valid()) {
        f(symbol, tick, bar_ts);
        return;
    }
    nb::object bar = reset_bar(a, symbol, tick, bar_ts);
    // Subclass instances are never recorded: their overrides may keep bars in their own way, and
    // add_tick drops all records for them at the start of every call.
    if (Py_TYPE(self.ptr()) == agg_type) remember(a, bar);
}
static void update_step(nb::handle self, Aggregator &a, nb::handle symbol, nb::handle tick) {
    static PyObject *name = intern("_update_bar");
    if (nb::object f = override_of(self, name, S.own_update); f.is_valid()) {
        f(symbol, tick);
        return;
    }
    update_bar(a, symbol, tick);
}

// A new empty history bounded by the current max_history.
static nb::object new_history(const Aggregator &a) {
    // Equivalent to deque((), max_history). A deque's maxlen is fixed when it is made, so a later
    // change of max_history leaves existing histories with their old bound.
    PyObject *args[2] = {nullptr, nullptr};
    nb::object empty = nb::steal(PyTuple_New(0));
    args[0] = empty.ptr();
    args[1] = a.max_history_obj.ptr();
    PyObject *r = PyObject_Vectorcall(S.deque, args, 2, nullptr);
    if (!r) rt::throw_current();
    return nb::steal(r);
}

// ---------------------------------------------------------------- public operations

// Merge a tick into an open bar known from add_tick's last write.
static void merge_known(OpenBar &m, nb::handle tick) {
    // Each write goes to the dict and to the record alike. If a step raises after a write that
    // changed the dict, m.version is still the old tag, so the next tick sees a mismatch and reads
    // the bar back instead of trusting the record.
    nb::handle bar = m.dict;
    nb::object price = getattr_fast(tick, S.s_price);
    if (compare(price, m.high, Py_GT)) {
        set_item(bar, S.k_high, price);
        m.high = price;
    }
    if (compare(price, m.low, Py_LT)) {
        set_item(bar, S.k_low, price);
        m.low = price;
    }
    set_item(bar, S.k_close, price);
    nb::object added = getattr_fast(tick, S.s_volume);
    nb::object volume = add(m.volume, added);
    set_item(bar, S.k_volume, volume);
    m.volume = std::move(volume);
    nb::object trades = add(m.trades, S.one);
    set_item(bar, S.k_trades, trades);
    m.trades = std::move(trades);
    // Accepts our own writes as known; without this line the next tick would mistake them for
    // someone else's.
    m.version = dict_version(bar.ptr());
}

static nb::object add_tick(nb::handle self, nb::handle tick) {
    Aggregator &a = agg(self);
    nb::handle bars = a.bars(), history = a.history();
    bool exact = Py_TYPE(self.ptr()) == agg_type;
    // The records are usable only if neither outer dict has changed since the last full pass. The
    // test for 0 covers interpreters without tags, where 0 would otherwise equal 0.
    if (!exact || a.bars_version != dict_version(bars.ptr()) || a.history_version != dict_version(history.ptr()) ||
        a.bars_version == 0)
        a.forget();

    nb::object symbol = getattr_fast(tick, S.s_symbol);
    nb::object ts = getattr_fast(tick, S.s_timestamp);
    // On this path the interval start stays a plain struct, and the datetime object for it is
    // built only if a bar has to be opened or the generic comparison is needed. Most ticks merge
    // and never need it.
    bool native = exact && PyDateTime_CheckExact(ts.ptr());
    grid::WallTime start{};
    nb::object bar_ts;
    if (native)
        start = grid::interval_start(wall_time(ts.ptr()), a.interval);
    else
        bar_ts = align(self, a, ts);

    // A bar add_tick opened and nobody touched since: its symbol has a
    // history (made before the bar was opened) and its values are known.
    if (!a.open.empty()) {
        // The symbol leads to the dict, and the dict's address to the record. The bar's own tag
        // must match as well, because a caller who edits the live dict does not alter the tag of
        // `bars`.
        PyObject *cur = PyDict_GetItemWithError(bars.ptr(), symbol.ptr());
        if (!cur && PyErr_Occurred()) rt::throw_current();
        auto it = cur ? a.open.find(cur) : a.open.end();
        if (it != a.open.end() && it->second.version == dict_version(cur)) {
            OpenBar &m = it->second;
            bool later;
            // Python orders two datetimes sharing one tzinfo object by their fields alone, so
            // comparing the structs gives its answer. With different zones the offsets count, and
            // ordering a naive against an aware value raises, so those cases go through Python.
            if (native && m.ts_exact && m.tz == tzinfo_of(ts.ptr())) {
                later = start.compare(m.wall) > 0;
            } else {
                if (!bar_ts.is_valid()) bar_ts = align_generic(a, ts);
                later = compare(bar_ts, m.ts, Py_GT);
            }
            // With 15-minute bars and an open bar at 10:15, a tick at 10:29:59 aligns to 10:15 and
            // merges. One at 10:14 aligns to 10:00, is not later, and merges as well. One at
            // 10:30:00 is later and falls through to the closing code below.
            if (!later) {
                // merge_known never sees the symbol, so it is checked here; on the full path the
                // step functions check it.
                check_symbol(symbol);
                merge_known(m, tick);
                // Returning without refreshing the outer versions is right, as the merge wrote
                // only inside the bar's dict.
                return nb::none();
            }
        }
    }

    // The queue has to exist before the bar is opened, since closing the bar looks it up. An
    // existing one, perhaps already seeded, is kept.
    int has = PyDict_Contains(history.ptr(), symbol.ptr());
    if (has < 0) rt::throw_current();
    if (!has) {
        nb::object q = new_history(a);
        if (PyDict_SetItem(history.ptr(), symbol.ptr(), q.ptr()) < 0) rt::throw_current();
    }

    PyObject *cur = PyDict_GetItemWithError(bars.ptr(), symbol.ptr());
    if (!cur && PyErr_Occurred()) rt::throw_current();
    nb::object closed = nb::none();
    if (!cur) {
        if (!bar_ts.is_valid()) bar_ts = align_generic(a, ts);
        reset_step(self, a, symbol, tick, bar_ts);
    } else {
        // Held across the steps below: the reset removes the dict from `bars`, and its address is
        // still needed to find the record.
        nb::object current = nb::borrow(cur);
        nb::object cur_ts = item(current, S.k_ts);
        bool later;
        if (native && PyDateTime_CheckExact(cur_ts.ptr()) && tzinfo_of(cur_ts.ptr()) == tzinfo_of(ts.ptr())) {
            later = start.compare(wall_time(cur_ts.ptr())) > 0;
        } else {
            if (!bar_ts.is_valid()) bar_ts = align_generic(a, ts);
            later = compare(bar_ts, cur_ts, Py_GT);
        }
        if (!later) {
            update_step(self, a, symbol, tick);
            // Brings a bar that was unknown or changed by a caller back into the records, so the
            // next tick can take the short path.
            if (exact) remember(a, current);
        } else {
            // The order matters: closing reads the open bar from `bars`, and resetting replaces it
            // there. No bars are made for intervals without ticks, so a tick three intervals later
            // closes one bar and opens its own.
            closed = close_step(self, a, symbol);
            a.open.erase(current.ptr());
            if (!bar_ts.is_valid()) bar_ts = align_generic(a, ts);
            reset_step(self, a, symbol, tick, bar_ts);
        }
    }
    if (exact) {
        // Recorded last, after this call's own insertions. If a step raised, this is skipped, and
        // any change already made to the dicts shows up as a mismatch on the next call.
        a.bars_version = dict_version(bars.ptr());
        a.history_version = dict_version(history.ptr());
    }
    return closed;
}

// add_tick as a fast-call method descriptor: the per-tick call goes through
// the interpreter's own method-call path, with its argument errors.
static PyObject *add_tick_method(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // The count leaves out self, which is why the message below adds 1: calling with two ticks
    // reports 3 given, as a Python method would.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *tick = nargs == 1 ? args[0] : nullptr;
    if (nargs != 1 || kwnames) {
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs > 1) {
            PyErr_Format(PyExc_TypeError, "BarAggregator.add_tick() takes 2 positional arguments but %zd were given",
                         nargs + 1);
            return nullptr;
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_CompareWithASCIIString(kw, "tick") != 0) {
                PyErr_Format(PyExc_TypeError, "BarAggregator.add_tick() got an unexpected keyword argument '%U'", kw);
                return nullptr;
            }
            if (tick) {
                PyErr_SetString(PyExc_TypeError, "BarAggregator.add_tick() got multiple values for argument 'tick'");
                return nullptr;
            }
            // Keyword values follow the positional ones in args, in the order of kwnames.
            tick = args[nargs + k];
        }
        if (!tick) {
            PyErr_SetString(PyExc_TypeError, "BarAggregator.add_tick() missing 1 required positional argument: 'tick'");
            return nullptr;
        }
    }
    return rt::call_body([&] { return add_tick(self, tick); });
}

static nb::object get_current_bar(nb::handle self, nb::handle symbol) {
    Aggregator &a = agg(self);
    check_symbol(symbol);
    // The result is the live dict, not a copy. Writing to it is allowed: the write moves its
    // version tag, so the next tick reads the bar back before merging.
    PyObject *v = PyDict_GetItemWithError(a.bars().ptr(), symbol.ptr());
    if (!v && PyErr_Occurred()) rt::throw_current();
    return nb::borrow(v ? v : Py_None);
}

static void seed_history(nb::handle self, nb::handle symbol, nb::handle bars) {
    Aggregator &a = agg(self);
    check_symbol(symbol);
    rt::check_list("bars", bars);
    // Only seeding changes the case. Ticks and lookups use the symbol as given, so bars seeded for
    // "abc" land under "ABC" and are not joined by ticks that say "abc".
    nb::object upper = nb::steal(PyObject_CallMethodNoArgs(symbol.ptr(), S.s_upper));
    if (!upper.is_valid()) rt::throw_current();
    Py_ssize_t n = PyList_GET_SIZE(bars.ptr());
    // An empty list stops here, before a history entry would be created for the symbol.
    if (n == 0) return;
    nb::handle history = a.history();
    PyObject *q = PyDict_GetItemWithError(history.ptr(), upper.ptr());
    if (!q && PyErr_Occurred()) rt::throw_current();
    nb::object queue;
    if (q) {
        queue = nb::borrow(q);
    } else {
        queue = new_history(a);
        if (PyDict_SetItem(history.ptr(), upper.ptr(), queue.ptr()) < 0) rt::throw_current();
    }
    // extend gets a private copy, so changes to the caller's list while it runs have no effect.
    nb::object items = nb::steal(PyList_GetSlice(bars.ptr(), 0, n));  // the bars given, in order
    if (!items.is_valid()) rt::throw_current();
    queue.attr("extend")(items);
    // n counts the bars given, not those kept: seeding 600 into an empty history of at most 500
    // logs 600 and leaves the newest 500.
    rt::log(kModule, rt::Level::Info,
            "Seeded " + std::to_string((long long)n) + " historical bars for " + rt::str_of(upper));
}

static nb::list force_close_all_bars(nb::handle self) {
    Aggregator &a = agg(self);
    nb::handle bars = a.bars();
    // A separate list of the keys, because an overridden close step may add or remove open bars
    // while the loop runs.
    nb::object symbols = nb::steal(PyDict_Keys(bars.ptr()));
    if (!symbols.is_valid()) rt::throw_current();
    nb::list closed;
    for (nb::handle symbol : symbols) closed.append(close_step(self, a, symbol));
    // Cleared only after the loop, since each close reads its bar from this dict. The dict is
    // fetched again in case an override replaced it.
    PyDict_Clear(a.bars().ptr());
    a.forget();
    return closed;
}

// ---------------------------------------------------------------- the bar-history frame

static nb::object pandas() {
    static PyObject *pd = nullptr;
    // Imported on first use, so the module loads and aggregates ticks without pandas; only
    // get_history needs it.
    if (!pd) pd = rt::import("pandas").release().ptr();  // deliberately leaked
    return nb::borrow(pd);
}

static nb::object columns_list() {
    // Used for the frame of a symbol without bars, which thus has the same six columns as a filled
    // one.
    nb::list cols;
    for (const char *c : kColumns) cols.append(c);
    return cols;
}

// One column's values: a float64 or int64 array when every value is an exact
// float or an exact int that fits (what pandas would infer for them), else
// the values as a list for pandas to infer.
static nb::object numeric_column(const std::vector<nb::object> &vals, bool want_int) {
    size_t n = vals.size();
    bool ok = true;
    // One value of another type sends the whole column to the list. Exactness matters: a bool is
    // an int subclass and an int among floats is no float, and pandas has to decide what such a
    // mixture becomes.
    for (size_t i = 0; ok && i < n; ++i)
        ok = want_int ? PyLong_CheckExact(vals[i].ptr()) : PyFloat_CheckExact(vals[i].ptr());
    if (ok && want_int) {
        int64_t *out = nullptr;
        nb::object arr = rt::pd::new_i64(n, &out);
        for (size_t i = 0; i < n; ++i) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(vals[i].ptr(), &overflow);
            // An int beyond 64 bits abandons the partly filled array, and the list below takes all
            // the values again from the start.
            if (overflow) {
                ok = false;
                break;
            }
            out[i] = v;
        }
        if (ok) return arr;
    } else if (ok) {
        double *out = nullptr;
        nb::object arr = rt::pd::new_f64(n, &out);
        for (size_t i = 0; i < n; ++i) out[i] = PyFloat_AS_DOUBLE(vals[i].ptr());
        return arr;
    }
    nb::list l;
    for (const auto &v : vals) l.append(v);
    return l;
}

// pandas pieces for a datetime column built from nanoseconds; empty when this
// pandas lacks them (the column then goes to pandas as a list).
struct DatetimeApi {
    // Set before the attempt, so a pandas without these pieces is probed once and not on every
    // get_history call.
    bool tried = false;
    PyObject *simple_new = nullptr;  // DatetimeArray._simple_new
    PyObject *utc_dtype = nullptr;   // DatetimeTZDtype("ns", timezone.utc)
    PyObject *naive_dtype = nullptr; // numpy datetime64[ns]
};
static DatetimeApi &datetime_api() {
    static DatetimeApi d;
    if (d.tried) return d;
    d.tried = true;
    try {
        // All three objects are fetched before any is stored, so a failure at any point leaves
        // simple_new null, the one member that callers test.
        nb::object arrays = rt::import("pandas.core.arrays");
        nb::object simple_new = arrays.attr("DatetimeArray").attr("_simple_new");
        nb::object utc = pandas().attr("DatetimeTZDtype")("ns", nb::handle(PyDateTime_TimeZone_UTC));
        nb::object naive = rt::import("numpy").attr("dtype")("M8[ns]");
        d.simple_new = simple_new.release().ptr();
        d.utc_dtype = utc.release().ptr();
        d.naive_dtype = naive.release().ptr();
    } catch (nb::python_error &) {
        d.simple_new = nullptr;
    }
    return d;
}

// The timestamp column: when every value is an exact datetime in UTC (the
// timezone.utc object) or every one is naive, the datetime64[ns] column
// pandas would infer for them, built from the fields directly; else a list.
static nb::object timestamp_column(const std::vector<nb::object> &vals) {
    DatetimeApi &api = datetime_api();
    size_t n = vals.size();
    bool ok = api.simple_new && n > 0 && PyDateTime_CheckExact(vals[0].ptr());
    // The first value fixes the zone for the whole column; a naive value further down a UTC
    // column, or the reverse, sends everything to the list.
    PyObject *tz = ok ? tzinfo_of(vals[0].ptr()) : nullptr;
    ok = ok && (tz == Py_None || tz == PyDateTime_TimeZone_UTC);
    if (ok) {
        int64_t *out = nullptr;
        nb::object arr = rt::pd::new_i64(n, &out);
        for (size_t i = 0; ok && i < n; ++i) {
            PyObject *v = vals[i].ptr();
            // The fields can be converted without an offset because the zone is either UTC or
            // absent. A false result from epoch_ns ends the attempt too, and the list is used.
            ok = PyDateTime_CheckExact(v) && tzinfo_of(v) == tz && grid::epoch_ns(wall_time(v), &out[i]);
        }
        if (ok) {
            try {
                // Reads the same 64-bit integers as datetime64[ns]. A naive column is finished at
                // that point, while a UTC one still needs the array type that carries the zone.
                nb::object values = arr.attr("view")(nb::handle(api.naive_dtype));
                if (tz == Py_None) return values;
                return nb::borrow(api.simple_new)(values, "dtype"_a = nb::handle(api.utc_dtype));
            } catch (nb::python_error &) {
                // fall back to inference below
            }
        }
    }
    nb::list l;
    for (const auto &v : vals) l.append(v);
    return l;
}

static nb::object get_history(nb::handle self, nb::handle symbol, nb::handle bars) {
    Aggregator &a = agg(self);
    check_symbol(symbol);
    // 0 stands for all rows. None leaves it so, and a negative count has the same effect further
    // down.
    long long count = 0;
    if (!bars.is_none()) {
        nb::object c = rt::arg_int_object("bars", bars);
        int overflow = 0;
        count = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
        // A count too large for 64 bits becomes the largest one and so selects everything; a
        // hugely negative one becomes -1, which also means all rows.
        if (overflow) count = overflow > 0 ? LLONG_MAX : -1;
    }
    PyObject *q = PyDict_GetItemWithError(a.history().ptr(), symbol.ptr());
    if (!q && PyErr_Occurred()) rt::throw_current();
    nb::object snapshot;
    if (q) {
        // Reading attributes of the bars can run Python code, so the rows are taken from a copy
        // that later appends cannot shift.
        snapshot = nb::steal(PySequence_List(q));
        if (!snapshot.is_valid()) rt::throw_current();
    }
    Py_ssize_t n = snapshot.is_valid() ? PyList_GET_SIZE(snapshot.ptr()) : 0;
    nb::object pd = pandas();
    if (n == 0) return pd.attr("DataFrame")("columns"_a = columns_list());
    // With 10 bars and a count of 3, first is 7 and rows 7, 8 and 9 are taken. A count of 10 or
    // more starts at 0.
    Py_ssize_t first = (count > 0 && count < n) ? n - (Py_ssize_t)count : 0;
    std::vector<nb::object> cols[6];
    // Bars are read by attribute, so seeded objects of any class will do if they have these six.
    // Symbol and trades do not appear in the frame.
    PyObject *names[6] = {S.s_timestamp, S.k_open, S.k_high, S.k_low, S.k_close, S.k_volume};
    for (auto &c : cols) c.reserve((size_t)(n - first));
    for (Py_ssize_t i = first; i < n; ++i) {
        nb::handle bar = PyList_GET_ITEM(snapshot.ptr(), i);
        for (int k = 0; k < 6; ++k) cols[k].push_back(getattr_fast(bar, names[k]));
    }
    nb::dict data;
    // The columns take the order in which the keys are inserted here, which has to agree with
    // kColumns.
    data["timestamp"] = timestamp_column(cols[0]);
    for (int k = 1; k < 5; ++k) data[kColumns[k]] = numeric_column(cols[k], false);
    data["volume"] = numeric_column(cols[5], true);
    return pd.attr("DataFrame")(data);
}

// ---------------------------------------------------------------- GC support

static int agg_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to their type, and the collector must be told of
    // it.
    Py_VISIT(Py_TYPE(self));
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_VISIT(*dict);
    // Before __init__ has run there are no C++ members to look at, only raw memory.
    if (!nb::inst_ready(self)) return 0;
    Aggregator *a = nb::inst_ptr<Aggregator>(self);
    Py_VISIT(a->current_bars.ptr());
    Py_VISIT(a->bar_history.ptr());
    // Every owned reference of a record is reported once. tz is left out because it is borrowed
    // from ts; reporting it would claim a reference that is not held here.
    for (auto &[key, m] : a->open) {
        Py_VISIT(m.dict.ptr());
        Py_VISIT(m.ts.ptr());
        Py_VISIT(m.high.ptr());
        Py_VISIT(m.low.ptr());
        Py_VISIT(m.volume.ptr());
        Py_VISIT(m.trades.ptr());
    }
    return 0;
}

static int agg_clear(PyObject *self) {
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict) Py_CLEAR(*dict);
    if (!nb::inst_ready(self)) return 0;
    Aggregator *a = nb::inst_ptr<Aggregator>(self);
    // The contents move into locals and are released only on return. Finalizers that then run and
    // reach this aggregator find it already empty, not half torn down.
    nb::object c = std::move(a->current_bars), h = std::move(a->bar_history);
    std::unordered_map<PyObject *, OpenBar> open = std::move(a->open);
    // A moved-from map has no guaranteed content, so it is cleared explicitly, and the versions go
    // back to 0 with it.
    a->forget();
    return 0;
}

static PyType_Slot agg_slots[] = {{Py_tp_traverse, (void *)agg_traverse}, {Py_tp_clear, (void *)agg_clear}, {0, nullptr}};

// Positional self plus arguments of any type (checked by the operations).
template <typename F, typename... Extra>
static void def_method(nb::handle cls, const char *name, const char *doc, std::initializer_list<const char *> names,
                       size_t required, nb::tuple defaults, F f, const Extra &...extra) {
    nb::setattr(cls, name, rt::signed_method(kModule, kAgg, name, doc, names, required, std::move(defaults), f, extra...));
}

}  // namespace talvex::candlesmith

NB_MODULE(candlesmith, m) {
    using namespace talvex;
    using namespace talvex::candlesmith;
    // Has to come before any use of the PyDateTime macros, which all work through the table this
    // loads.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) rt::throw_current();
    m.doc() = "Tick and bar records of the market stream, and the bar aggregator that turns ticks into "
              "interval bars per symbol.";
    G.bind(m);

    S.s_symbol = intern("symbol");
    S.s_price = intern("price");
    S.s_volume = intern("volume");
    S.s_timestamp = intern("timestamp");
    S.s_timestamp_field = S.s_timestamp;
    S.s_minute = intern("minute");
    S.s_replace = intern("replace");
    S.s_append = intern("append");
    S.s_upper = intern("upper");
    S.k_ts = intern("ts");
    S.k_open = intern("open");
    S.k_high = intern("high");
    S.k_low = intern("low");
    S.k_close = intern("close");
    S.k_volume = S.s_volume;
    S.k_trades = intern("trades");
    S.k_second = intern("second");
    S.k_microsecond = intern("microsecond");
    S.one = PyLong_FromLong(1);
    S.empty_tuple = PyTuple_New(0);
    S.debug_level = PyLong_FromLong(10);
    S.s_cache = intern("_cache");
    S.s_is_enabled_for = intern("isEnabledFor");
    S.zero = PyLong_FromLong(0);
    // The order is tied to the argument array in align_generic.
    S.kwnames_replace = nb::make_tuple(nb::handle(S.s_minute), nb::handle(S.k_second), nb::handle(S.k_microsecond))
                            .release()
                            .ptr();
    S.deque = nb::object(rt::import("collections").attr("deque")).release().ptr();
    // Taken from the class, so it is unbound and close_bar passes the queue as first argument.
    S.deque_append = nb::object(nb::handle(S.deque).attr("append")).release().ptr();
    S.logger = rt::import("logging").attr("getLogger")(kModule).release().ptr();
    const char *bar_fields[8] = {"symbol", "timestamp", "open", "high", "low", "close", "volume", "trades"};
    for (int k = 0; k < 8; ++k) S.bar_fields[k] = intern(bar_fields[k]);

    nb::object typing = rt::import("typing");
    nb::handle str_t = (PyObject *)&PyUnicode_Type, float_t = (PyObject *)&PyFloat_Type,
               int_t = (PyObject *)&PyLong_Type;
    nb::object datetime_t = rt::import("datetime").attr("datetime");
    nb::object opt_float = typing.attr("Optional")[float_t];

    // BarAggregator first: the module's names are exported in this order.
    nb::class_<Aggregator> cls(m, kAgg, nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(agg_slots),
                               "Turns ticks into interval bars per symbol: one open bar per symbol, closed when a "
                               "tick of a later interval of the clock hour arrives, and a bounded history of closed "
                               "and seeded bars.");
    // Every method goes through agg(), which compares against this, so it is set before any
    // instance can exist.
    agg_type = (PyTypeObject *)cls.ptr();
    // None is let through the binding here, so that the conversion functions decide about it and
    // word the error.
    cls.def("__init__", &init, "interval_minutes"_a.none() = 15, "max_history"_a.none() = 500,
            "Create an aggregator with no symbols. interval_minutes must be positive; max_history must not be "
            "negative. Both take the whole part of any number.");
    // Setting a new interval does not realign open bars. After a change from 15 to 30, a tick at
    // 10:20 aligns to 10:00, is not later than an open 10:15 bar, and joins it.
    cls.def_prop_rw(
        "interval_minutes", [](nb::handle self) { return agg(self).interval_obj; },
        [](nb::handle self, nb::handle v) { set_interval(agg(self), v); }, "Bar length in minutes.");
    cls.def_prop_rw(
        "max_history", [](nb::handle self) { return agg(self).max_history_obj; },
        [](nb::handle self, nb::handle v) { agg(self).max_history_obj = max_history_value(v); },
        "Most bars held in the history of a symbol created from now on.");
    // The two dicts may be replaced by callers (a dict each); what add_tick
    // knew of the old ones is forgotten.
    auto dict_prop = [&](const char *name, nb::object Aggregator::*member, const char *doc) {
        cls.def_prop_rw(
            name,
            [member](nb::handle self) {
                // The inner functions outlive this scope, so they capture the member pointer and
                // the name by value. The name is a string literal and stays valid.
                Aggregator &a = agg(self);
                if (!(a.*member).is_valid()) rt::raise_runtime_error("BarAggregator is not initialised");
                return a.*member;
            },
            [name, member](nb::handle self, nb::handle v) {
                // The rest of the code applies the C dict functions to both members, so nothing
                // but a dict may be stored.
                rt::check_dict(name, v);
                Aggregator &a = agg(self);
                a.*member = nb::borrow(v);
                a.forget();
            },
            doc);
    };
    dict_prop("_current_bars", &Aggregator::current_bars, "The open bar of each symbol that has one.");
    dict_prop("_bar_history", &Aggregator::bar_history, "The closed and seeded bars of each symbol, oldest first.");

    // Static because the descriptor keeps a pointer to this record for as long as it lives.
    static PyMethodDef add_tick_def = {
        "add_tick", (PyCFunction)(void (*)(void))add_tick_method, METH_FASTCALL | METH_KEYWORDS,
        "add_tick($self, /, tick)\n--\n\nMerge one tick into its symbol's bars. Returns the AggregatedBar this "
        "tick closed (a tick of a later interval than the open bar), else None."};
    nb::object add_tick_descr = nb::steal(PyDescr_NewMethod(agg_type, &add_tick_def));
    if (!add_tick_descr.is_valid()) rt::throw_current();
    nb::setattr(cls, "add_tick", add_tick_descr);
    def_method(cls, "get_history",
               "The symbol's bar-history frame (timestamp, open, high, low, close, volume), oldest first; the "
               "newest `bars` rows when bars is a positive count.",
               {"self", "symbol", "bars"}, 2, nb::make_tuple(nb::none()), &get_history, "self"_a.none(),
               "symbol"_a.none(), "bars"_a.none() = nb::none());
    def_method(cls, "get_current_bar",
               "The symbol's open-bar dict itself (ts, open, high, low, close, volume, trades), or None.",
               {"self", "symbol"}, 2, nb::tuple(), &get_current_bar, "self"_a.none(), "symbol"_a.none());
    def_method(cls, "seed_history",
               "Append past bars, in the order given, to the history of the symbol in upper case.",
               {"self", "symbol", "bars"}, 3, nb::tuple(), &seed_history, "self"_a.none(), "symbol"_a.none(),
               "bars"_a.none());
    def_method(cls, "force_close_all_bars",
               "Close every open bar into its history (in the order the symbols got their open bars) and "
               "return the closed bars.",
               {"self"}, 1, nb::tuple(), &force_close_all_bars, "self"_a.none());
    // These four exposed steps call the plain functions, not the dispatching ones. An override can
    // therefore call super() without being sent back into itself.
    def_method(
        cls, "_align_to_interval", "The start of the interval holding `ts`.", {"self", "ts"}, 2, nb::tuple(),
        [](nb::handle self, nb::handle ts) { return align_generic(agg(self), ts); }, "self"_a.none(), "ts"_a.none());
    def_method(
        cls, "_reset_bar", "Open the symbol's bar from a tick at an interval start.",
        {"self", "symbol", "tick", "bar_ts"}, 4, nb::tuple(),
        [](nb::handle self, nb::handle symbol, nb::handle tick, nb::handle bar_ts) {
            // The new dict is not returned and not recorded. Storing it changes the version of the
            // open-bar dict, which makes the next add_tick start afresh.
            reset_bar(agg(self), symbol, tick, bar_ts);
        },
        "self"_a.none(), "symbol"_a.none(), "tick"_a.none(), "bar_ts"_a.none());
    def_method(
        cls, "_update_bar", "Merge a tick into the symbol's open bar.", {"self", "symbol", "tick"}, 3, nb::tuple(),
        [](nb::handle self, nb::handle symbol, nb::handle tick) { update_bar(agg(self), symbol, tick); },
        "self"_a.none(), "symbol"_a.none(), "tick"_a.none());
    def_method(
        cls, "_close_bar", "Close the symbol's open bar into its history and return it.", {"self", "symbol"}, 2,
        nb::tuple(), [](nb::handle self, nb::handle symbol) { return close_bar(agg(self), symbol); },
        "self"_a.none(), "symbol"_a.none());
    // The raw entries of the class dict are what _PyType_Lookup returns in override_of, so the
    // identity test there holds. This must come after the four steps have been defined.
    nb::dict own = nb::borrow<nb::dict>(nb::handle((PyObject *)((PyTypeObject *)cls.ptr())->tp_dict));
    S.own_align = nb::object(own["_align_to_interval"]).release().ptr();
    S.own_reset = nb::object(own["_reset_bar"]).release().ptr();
    S.own_update = nb::object(own["_update_bar"]).release().ptr();
    S.own_close = nb::object(own["_close_bar"]).release().ptr();

    nb::dict tick_ns;
    tick_ns["__doc__"] = "One price observation of one symbol: price, volume and time, with the optional high, "
                         "low, open, bid and ask the source reported.";
    // The aggregator reads only symbol, price, volume and timestamp. The optional fields, high and
    // low among them, have no influence on a bar.
    m.attr("TickData") = rt::make_dataclass(
        kModule, "TickData",
        {rt::field("symbol", str_t), rt::field("price", float_t), rt::field("volume", int_t),
         rt::field("timestamp", datetime_t), rt::field("high", opt_float, nb::none()),
         rt::field("low", opt_float, nb::none()), rt::field("open_price", opt_float, nb::none()),
         rt::field("bid", opt_float, nb::none()), rt::field("ask", opt_float, nb::none())},
        tick_ns);
    nb::dict bar_ns;
    bar_ns["__doc__"] = "One OHLCV bar of one symbol over one interval; timestamp is the interval start and "
                        "trades the number of ticks merged.";
    // The fields must match S.bar_fields, because make_bar sets them by those names without
    // running __init__.
    nb::object bar_cls = rt::make_dataclass(
        kModule, "AggregatedBar",
        {rt::field("symbol", str_t), rt::field("timestamp", datetime_t), rt::field("open", float_t),
         rt::field("high", float_t), rt::field("low", float_t), rt::field("close", float_t),
         rt::field("volume", int_t), rt::field("trades", int_t, nb::int_(0))},
        bar_ns);
    m.attr("AggregatedBar") = bar_cls;
    // Keeps the original class for the identity test in make_bar, whatever the module attribute is
    // bound to later.
    S.bar_cls = bar_cls.release().ptr();

    nb::list all;
    for (const char *n : {"BarAggregator", "TickData", "AggregatedBar"}) all.append(n);
    m.attr("__all__") = all;
}
