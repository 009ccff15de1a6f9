// The market stream provider of the live and warm-start modes: one connection
// to the backend market WebSocket, its messages turned into ticks (with
// interpolated virtual ticks between price pulses), the latest price and a
// bid-side mark per symbol, interval bars through the bar aggregator, and the
// bar-close and raw-tick callbacks of its users; past bars can be seeded.
//
// Both classes are ordinary Python classes whose methods are native, and they
// reach one another through the instance: a handler or step replaced on the
// instance, the class or a subclass is awaited in its place. While the chain
// from a frame to the callbacks holds the module's own methods, a message is
// handled natively from decoding to the last callback, without coroutine
// objects per tick: the handlers never suspend (the callbacks are plain
// calls), so the result is the same.
#include "core/decimalround.hpp"
#include "core/fillmath.hpp"
#include "core/redact.hpp"
#include "core/utctime.hpp"
#include "rt/attrs.hpp"
#include "rt/global_name.hpp"
#include "rt/lookup.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyco.hpp"
#include "rt/redacting_logger.hpp"
#include "rt/rt.hpp"

#include <datetime.h>

#include <cmath>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::feedmux {
// The logger, the functions and classes registered at the bottom and the logger handed to the
// WebSocket library all carry this name.
constexpr const char *kModule = "talvex.data.feedmux";
constexpr const char *kProv = "WebSocketStreamProvider";
constexpr const char *kShard = "_WebSocketShard";
// Upper limit of interpolated ticks per symbol and pulse. A gap of 60 s would otherwise give 59 of
// them; with the limit it gives 10, spread evenly at 1/11, 2/11 up to 10/11 of the gap.
constexpr int kMaxVirtualSteps = 10;
// Keepalive of the connection: a ping 8 s after the last answer, answered
// within 10 s, and at most 2 s for the closing handshake after that (a frozen
// peer never answers it), so that a peer that stopped answering is reported
// closed within 20 s.
constexpr double kPingInterval = 8.0;
constexpr double kPingTimeout = 10.0;
constexpr double kCloseTimeout = 2.0;
// Seconds that start() sleeps after the shard has connected. The sleep yields to the event loop,
// so the freshly created receive task gets to run before start() returns.
constexpr double kStartPause = 0.1;

// The module's globals, bound when the module loads. The names below are resolved through it at
// each use, so replacing a global of the module (the logger, the clock, TickData) takes effect on
// the next call.
rt::Globals G;
static rt::GlobalName kLogger("logger"), kTickData("TickData"), kTickFn("_tick_from_backend_tick"),
    kShardCls("_WebSocketShard"), kJson("json"), kAsyncio("asyncio"), kWebsockets("websockets"),
    kDatetime("datetime"), kTimezone("timezone"), kSettings("settings"), kSourcegate("sourcegate"),
    kBarAggregator("BarAggregator"), kAggregatedBar("AggregatedBar"), kOs("os");

// Interned names and the module's own callables, deliberately leaked (they
// live as long as the module).
struct State {
    // The prefixes tell the roles apart: s_ for fields of a tick, k_ for keys of a message, t_ for
    // values of its "type" or "source", a_ for instance attributes and m_ for methods looked up by
    // name. Some share one string object: k_bid is s_bid, k_price is s_price.
    PyObject *s_symbol, *s_price, *s_volume, *s_timestamp, *s_high, *s_low, *s_bid, *s_ask;
    PyObject *k_type, *k_ticks, *k_prices, *k_bid, *k_ask, *k_last, *k_price, *k_current, *k_volume, *k_high,
        *k_low, *k_timestamp_ms, *k_message, *k_timestamp, *k_symbol, *k_source;
    PyObject *t_market_ticks, *t_market_prices, *t_ping, *t_hb, *t_error, *t_pong, *t_virtual;
    PyObject *a_latest, *a_marks, *a_aggregator, *a_bar_cbs, *a_raw_cbs, *a_add_tick, *a_last_price, *a_last_ts,
        *a_enable_virtual, *a_message_handler, *a_running, *a_shard_id, *a_ws;
    // The methods whose lookup decides between the native and the awaited path; each is compared
    // with its own_ counterpart by own_method().
    PyObject *m_push, *m_ticks, *m_prices, *m_emit;
    // our own method descriptors and functions, to tell replacements apart
    PyObject *own_push = nullptr, *own_ticks = nullptr, *own_prices = nullptr, *own_shard_msg = nullptr,
             *own_emit = nullptr, *own_tick_fn = nullptr, *tick_cls = nullptr;
    // Both are set together by synthetic_pair(). fill_own keeps the function found at that first
    // load, so a function patched into the module later is recognised by identity and called in
    // its place.
    PyObject *fill_module = nullptr, *fill_own = nullptr;  // loaded on first use
    PyObject *time_module = nullptr, *connection_base = nullptr, *connection_cls = nullptr, *a_activity = nullptr;
    // Same order as the values array of make_tick(), which pairs the two by index; a change to one
    // needs the same change to the other.
    PyObject *tick_fields[9] = {};
    PyObject *empty_tuple = nullptr;
};
static State S;

using rt::checked;
using rt::intern;
static nb::object getattr_fast(nb::handle obj, PyObject *name) { return rt::getattr_interned(obj, name); }

// Sets through the ordinary attribute protocol, so a property or __setattr__ on a subclass still
// runs; a failure becomes a C++ exception carrying the Python error.
static void setattr_fast(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) rt::throw_current();
}

using rt::truthy;

// Ordinary Python subtraction on whatever the operands are: two datetimes give a timedelta, two
// sets give their difference, and both uses occur below.
static nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
static nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
static bool greater(nb::handle a, nb::handle b) {
    // The comparison answers -1 when it raises. That must be told apart from 1, or an error would
    // be read as "greater" and leave the Python error pending.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) rt::throw_current();
    return r != 0;
}

static std::string text_of(nb::handle h) { return rt::str_of(h); }

// d.get(key) of a decoded message (a dict; anything else through its get()).
static nb::object get(nb::handle d, PyObject *key) {
    if (PyDict_CheckExact(d.ptr())) {
        // The result is a borrowed reference. Null means either a missing key or a failed lookup
        // (an unhashable key, say), and only the pending error tells them apart; a missing key
        // becomes None, as with dict.get().
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key);
        if (!v && PyErr_Occurred()) rt::throw_current();
        return nb::borrow(v ? v : Py_None);
    }
    return d.attr("get")(nb::handle(key));
}

// ---------------------------------------------------------------- logging and secrets

static nb::object logger() { return kLogger.get(G); }

// `s` without any "token=" value and, for a line or error about a provider or
// shard (`owner`), without its token wherever it stands: a server may echo it.
static std::string redact(const std::string &s, nb::handle owner = nb::handle()) { return rt::mask_for(owner, s); }

// The level is tested before the text is masked, so a disabled level costs no redaction. The
// message goes to the logger as a finished string without arguments, so a percent sign in it is
// not taken as a format.
static void log(rt::Level level, const std::string &message, nb::handle owner = nb::handle()) {
    nb::object lg = logger();
    if (!truthy(lg.attr("isEnabledFor")((int)level))) return;
    std::string shown = redact(message, owner);
    lg.attr("log")((int)level, nb::str(shown.data(), shown.size()));
}

// `text` without any of the given forms of a token.
static std::string without(const std::string &text, const std::vector<std::string> &forms) {
    return core::redact::mask(text, forms);
}

// ---------------------------------------------------------------- numbers from the stream

// float(x) for a value of the stream: booleans are not prices, and a value
// that does not convert raises as float() does.
static double to_float(nb::handle v) {
    PyObject *o = v.ptr();
    // Prices decoded from JSON are mostly exact floats, which are read without a call. Anything
    // else takes Python's float(): the integer 5 gives 5.0, the text "1.5" gives 1.5, and None
    // raises TypeError.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    nb::object f = nb::steal(PyNumber_Float(o));
    if (!f.is_valid()) rt::throw_current();
    return PyFloat_AS_DOUBLE(f.ptr());
}

// A JSON boolean is not a price (float(True) would make it 1.0).
static bool is_price_value(nb::handle v) { return !PyBool_Check(v.ptr()); }

// float(x) of an optional book or range value; none, booleans and non-finite
// numbers give none.
static nb::object optional_price(nb::handle v, bool empty_text_is_none) {
    // Booleans must be refused before the conversion, because bool is an int in Python and would
    // pass as 0.0 or 1.0.
    if (v.is_none() || PyBool_Check(v.ptr())) return nb::none();
    // With the flag, "" counts as a missing value; without it, "" reaches to_float() and raises.
    // The tick builder passes true for bid and ask and false for high and low.
    if (empty_text_is_none && PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0) return nb::none();
    double x = to_float(v);
    if (!std::isfinite(x)) return nb::none();
    return nb::float_(x);
}

// ---------------------------------------------------------------- symbols and ticks

static bool is_py_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

// The form under which the cursors, the tick builder and the pulse memory key a symbol: trimmed
// and in upper case, so " aapl " becomes "AAPL". Only an exact str is accepted, since the code
// below reads its character buffer directly.
static nb::object normalize(nb::handle symbol) {
    if (!PyUnicode_CheckExact(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    PyObject *s = symbol.ptr();
    // For pure ASCII the trimming and upper-casing can be done byte by byte with the result
    // Python's own methods would give.
    if (PyUnicode_IS_ASCII(s)) {
        const char *c = (const char *)PyUnicode_DATA(s);
        Py_ssize_t n = PyUnicode_GET_LENGTH(s), b = 0, e = n;
        while (b < e && is_py_space((unsigned char)c[b])) ++b;
        while (e > b && is_py_space((unsigned char)c[e - 1])) --e;
        // A symbol with nothing to trim and no lower-case letter is handed back as the same
        // object, so the usual case allocates nothing.
        bool same = b == 0 && e == n;
        for (Py_ssize_t i = b; same && i < e; ++i) same = !(c[i] >= 'a' && c[i] <= 'z');
        if (same) return nb::borrow(symbol);
        std::string out(c + b, (size_t)(e - b));
        for (char &ch : out)
            if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 'a' + 'A');
        return nb::steal(PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t)out.size()));
    }
    // Outside ASCII, upper-casing may change the length ("ß" becomes "SS"), so Python's own
    // methods do the work.
    nb::object stripped = symbol.attr("strip")();
    return stripped.attr("upper")();
}

// time.monotonic(), looked up at each call.
static nb::object monotonic() { return nb::handle(S.time_module).attr("monotonic")(); }

// Both names are read from the module globals at the call, so a replaced clock class decides the
// time here too.
static nb::object now_utc() { return kDatetime.get(G).attr("now")(kTimezone.get(G).attr("utc")); }

// A TickData built by field name: directly while the module global is the
// record class, else through whatever the global holds.
static nb::object make_tick(nb::handle symbol, nb::handle price, nb::handle volume, nb::handle ts, nb::handle high,
                            nb::handle low, nb::handle bid, nb::handle ask) {
    // Read anew for each tick, because the choice between the two ways of building depends on what
    // the global holds at that moment.
    nb::object cls = kTickData.get(G);
    PyObject *values[9] = {symbol.ptr(), price.ptr(), volume.ptr(), ts.ptr(), high.ptr(), low.ptr(),
                           Py_None,      bid.ptr(),   ask.ptr()};
    // The direct way creates the object with tp_new and sets the nine fields with the generic
    // setter. It runs neither __init__ nor a __setattr__ override, so every field, open_price
    // included, has to be supplied here.
    if (cls.ptr() == S.tick_cls) {
        PyTypeObject *tp = (PyTypeObject *)cls.ptr();
        PyObject *o = tp->tp_new(tp, S.empty_tuple, nullptr);
        if (!o) rt::throw_current();
        nb::object tick = nb::steal(o);
        for (int k = 0; k < 9; ++k)
            if (PyObject_GenericSetAttr(o, S.tick_fields[k], values[k]) < 0) rt::throw_current();
        return tick;
    }
    // open_price is not given: the record's default holds
    PyObject *args[8] = {values[0], values[1], values[2], values[3], values[4], values[5], values[7], values[8]};
    // Keyword names for the eight arguments, in the order of args. The call passes 0 positional
    // arguments, so the replacement class receives everything by name.
    nb::object names = nb::make_tuple(nb::handle(S.s_symbol), nb::handle(S.s_price), nb::handle(S.s_volume),
                                      nb::handle(S.s_timestamp), nb::handle(S.s_high), nb::handle(S.s_low),
                                      nb::handle(S.s_bid), nb::handle(S.s_ask));
    PyObject *r = PyObject_Vectorcall(cls.ptr(), args, 0, names.ptr());
    if (!r) rt::throw_current();
    return nb::steal(r);
}

// The first of payload[k] for k in keys that is a true value, else none.
static nb::object first_true(nb::handle payload, std::initializer_list<PyObject *> keys, bool skip_booleans) {
    // Keys are tried in the given order, and a false value such as 0, "" or None moves on to the
    // next: {"last": 0, "price": 5} yields 5. With skip_booleans a true boolean is passed over as
    // well.
    for (PyObject *k : keys) {
        nb::object v = get(payload, k);
        if (skip_booleans && PyBool_Check(v.ptr())) continue;
        if (truthy(v)) return v;
    }
    return nb::none();
}

// Builds the tick of one market_ticks entry. The sources are picked first and converted afterwards
// in a fixed order (bid, ask, price, volume, high, low), so when several values are bad the first
// of these to fail decides the exception.
static nb::object tick_from_backend_tick(nb::handle symbol, nb::handle payload, nb::handle ts) {
    if (!PyUnicode_CheckExact(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    if (!PyDict_CheckExact(payload.ptr())) rt::raise_arg_type("payload", "dict", payload);
    nb::object sym = normalize(symbol);
    // For {"last": true, "price": 0, "current": 12.5} the boolean and the zero are passed over and
    // 12.5 is the price.
    nb::object price_src = first_true(payload, {S.k_last, S.k_price, S.k_current}, true);
    nb::object volume_src = get(payload, S.k_volume);
    // A missing, None, zero or empty volume becomes 0, so the integer conversion further down does
    // not fail on None or "".
    if (!truthy(volume_src)) volume_src = nb::int_(0);
    nb::object when = ts.is_none() ? now_utc() : nb::borrow(ts);
    nb::object high = get(payload, S.k_high), low = get(payload, S.k_low), bid = get(payload, S.k_bid),
               ask = get(payload, S.k_ask);
    nb::object bid_v = optional_price(bid, true), ask_v = optional_price(ask, true);
    // Without a usable price the tick is still built, with 0.0; TicksCursor::next() then drops it
    // with its test for a price above zero.
    double price = price_src.is_none() ? 0.0 : to_float(price_src);
    // Python's int(): 12.7 is cut to 12 and the text "12" is accepted, while the text "12.7"
    // raises ValueError.
    nb::object volume = nb::steal(PyNumber_Long(volume_src.ptr()));
    if (!volume.is_valid()) rt::throw_current();
    nb::object high_v = optional_price(high, false), low_v = optional_price(low, false);
    return make_tick(sym, nb::float_(price), volume, when, high_v, low_v, bid_v, ask_v);
}

// An exact datetime in UTC (the timezone.utc object) as its microsecond count.
static bool utc_us(nb::handle dt, int64_t *us) {
    PyObject *o = dt.ptr();
    // Compares the tzinfo by identity with the interpreter's timezone.utc. A naive datetime,
    // another zone or a subclass answers false, and the callers then fall back to Python's own
    // datetime arithmetic.
    if (!PyDateTime_CheckExact(o) || !((_PyDateTime_BaseTZInfo *)o)->hastzinfo ||
        ((PyDateTime_DateTime *)o)->tzinfo != PyDateTime_TimeZone_UTC)
        return false;
    *us = core::utctime::epoch_us({PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                                   PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                                   PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o)});
    return true;
}

// Answers an invalid object, not None, when the microsecond count lies outside what a datetime can
// hold; time_from_ms() tests for that and goes on to Python's version.
static nb::object utc_datetime(int64_t us) {
    core::utctime::Fields f;
    if (!core::utctime::fields_of(us, &f)) return nb::object();
    return checked(PyDateTimeAPI->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                                           f.microsecond, PyDateTime_TimeZone_UTC,
                                                           PyDateTimeAPI->DateTimeType));
}

// Whether the module's clock global makes its instants with the real
// datetime.fromtimestamp (the class itself, or a stand-in that only replaces
// now()).
static bool real_fromtimestamp(nb::handle cls) {
    // The usual case is settled by this identity check, without an attribute lookup.
    if (cls.ptr() == (PyObject *)PyDateTimeAPI->DateTimeType) return true;
    static PyObject *name = intern("fromtimestamp");
    PyObject *fn = PyObject_GetAttr(cls.ptr(), name);
    if (!fn) {
        PyErr_Clear();
        return false;
    }
    // A classmethod binds to the class it was looked up on. A plain subclass of datetime therefore
    // shows itself as the bound object, not datetime, and counts as not real, since its
    // fromtimestamp() makes objects of the subclass.
    bool real = PyCFunction_Check(fn) && PyCFunction_GET_SELF(fn) == (PyObject *)PyDateTimeAPI->DateTimeType;
    Py_DECREF(fn);
    return real;
}

// datetime.fromtimestamp(float(ms) / 1000.0, tz=timezone.utc), or none when
// the value does not convert or lies outside the date range. With the real
// fromtimestamp the instant is computed here, with the interpreter's rounding.
static nb::object time_from_ms(nb::handle ms) {
    // No timestamp at all gives none without an exception; the tick builder then uses the current
    // time.
    if (ms.is_none()) return nb::none();
    try {
        // Milliseconds to seconds: 1500 becomes 1.5, an instant one and a half seconds after the
        // epoch.
        double x = to_float(ms) / 1000.0;
        nb::object cls = kDatetime.get(G);
        int64_t us;
        if (real_fromtimestamp(cls) && core::utctime::from_timestamp(x, &us)) {
            nb::object made = utc_datetime(us);
            if (made.is_valid()) return made;
        }
        // Reached with a replaced clock, or when the native computation could not represent the
        // value. In the second case Python's call raises its usual range error, which the handler
        // below turns into none.
        return cls.attr("fromtimestamp")(x, "tz"_a = kTimezone.get(G).attr("utc"));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return nb::none();
    }
}

// ---------------------------------------------------------------- tick intake

// A method looked up on the instance is still the module's own.
static bool own_method(nb::handle self, PyObject *name, PyObject *own) {
    // An entry in the instance's own dictionary is looked for first, and finding one under this
    // name already means "replaced", whatever it holds.
    PyObject *inst_dict = nullptr;
    PyObject **dp = _PyObject_GetDictPtr(self.ptr());
    if (dp && *dp) inst_dict = *dp;
    if (inst_dict) {
        PyObject *v = PyDict_GetItemWithError(inst_dict, name);
        if (v) return false;
        if (PyErr_Occurred()) rt::throw_current();
    }
    // The type lookup follows the class hierarchy and returns the raw attribute without binding
    // it, so it can be compared by identity with the descriptor stored at load. An override in a
    // subclass or an assignment on the class gives a different object.
    return _PyType_Lookup(Py_TYPE(self.ptr()), name) == own;
}

// The synthetic (bid, ask) around a price: the fill-pricing module's function,
// loaded on first use and read from the module at each call; while it is the
// original the same arithmetic runs here.
static std::pair<double, double> synthetic_pair(double price) {
    // Importing at the first need keeps the module's load independent of the pricing module. The
    // two references are released into S and stay alive with it.
    if (!S.fill_module) {
        nb::object mod = rt::import("talvex.data.fillskew");
        S.fill_module = mod.release().ptr();
        S.fill_own = nb::object(nb::handle(S.fill_module).attr("synthetic_bid_ask_from_last")).release().ptr();
    }
    static PyObject *name = intern("synthetic_bid_ask_from_last");
    nb::object fn = getattr_fast(S.fill_module, name);
    if (fn.ptr() == S.fill_own) {
        // The rounding passed in tries the fast decimal rounding first; when that reports it
        // cannot decide, the slower rt::round_to() gives the digits. The native result thus needs
        // no Python call in the frequent case.
        core::fill::BidAsk p = core::fill::synthetic_pair(price, [](double x, int digits) {
            double r;
            return core::decimalround::round_fast(x, digits, &r) ? r : rt::round_to(x, digits);
        });
        return {p.bid, p.ask};
    }
    nb::object pair = fn(price);
    // A replacement may return any iterable, a list or a generator as well as a tuple. It must
    // hold exactly two values, which are converted with to_float().
    nb::object items = nb::steal(PySequence_Tuple(pair.ptr()));
    if (!items.is_valid()) rt::throw_current();
    if (PyTuple_GET_SIZE(items.ptr()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected a (bid, ask) pair, got %zd values", PyTuple_GET_SIZE(items.ptr()));
        rt::throw_current();
    }
    return {to_float(PyTuple_GET_ITEM(items.ptr(), 0)), to_float(PyTuple_GET_ITEM(items.ptr(), 1))};
}

// cb(arg) for each callback of the live list, in order; ordinary errors are
// logged as "<error_prefix><error>", and a callback that returns a coroutine
// is reported (nothing would ever run it).
static void fire(nb::handle callbacks, nb::handle arg, const char *error_prefix, nb::handle owner) {
    // For a list this is the same object, not a copy, and its size is read again on each round: a
    // callback appended while the loop runs is still called for this argument. Another iterable is
    // copied into a list first.
    nb::object snapshot = PyList_Check(callbacks.ptr()) ? nb::borrow(callbacks) : checked(PySequence_List(callbacks.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        // Holding a reference of its own keeps the callback alive during the call, even if it
        // removes itself from the list.
        nb::object cb = nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i));
        try {
            nb::object result = checked(PyObject_CallOneArg(cb.ptr(), arg.ptr()));
            if (PyCoro_CheckExact(result.ptr()) || Py_TYPE(result.ptr()) == rt::coro_detail::coro_type()) {
                log(rt::Level::Warning, "Callback " + text_of(nb::repr(cb)) +
                                            " returned a coroutine; callbacks are called, not awaited, so it was "
                                            "closed without running", owner);
                // Closing a coroutine that has not started also keeps Python from warning that it
                // was never awaited.
                result.attr("close")();
            }
        } catch (nb::python_error &e) {
            // An ordinary error is confined to its callback and the next one still runs. Other
            // exceptions leave the loop and reach whoever pushed the tick.
            if (!rt::is_ordinary(e)) throw;
            log(rt::Level::Error, std::string(error_prefix) + text_of(e.value()), owner);
        }
    }
}

// One tick into the provider's intake. The caches, the aggregator and the
// callback lists are looked up on the instance at the step that uses them, so
// a callback that rebinds one of them (or registers a callback) takes effect
// from that point on, as in Python.
static void push_tick_sync(nb::handle self, nb::handle tick) {
    // The order matters to the callbacks: the latest price is stored first, then the mark, then
    // the tick is aggregated, and only then do callbacks run, so that a callback asking the
    // provider for the price or mark sees this tick already counted in.
    nb::object symbol = getattr_fast(tick, S.s_symbol);
    // A tick without a symbol or, below, without a price changes nothing: no cache entry, no
    // aggregation and no callback.
    if (!truthy(symbol)) return;
    nb::object price_obj = getattr_fast(tick, S.s_price);
    if (price_obj.is_none()) return;
    double price = to_float(price_obj);
    // An exact float is stored as the object it is; only other numeric types need a new float, so
    // that the price cache holds plain floats.
    nb::object price_f = PyFloat_CheckExact(price_obj.ptr()) ? price_obj : nb::object(nb::float_(price));
    if (PyObject_SetItem(getattr_fast(self, S.a_latest).ptr(), symbol.ptr(), price_f.ptr()) < 0) rt::throw_current();

    // The mark is the tick's bid when that is finite and above zero, else the synthetic bid around
    // the price. If neither can be had, the mark stored by an earlier tick stays in place.
    nb::object bid = getattr_fast(tick, S.s_bid);
    nb::object mark;
    if (!bid.is_none()) {
        double b = to_float(bid);
        if (b > 0 && std::isfinite(b)) mark = PyFloat_CheckExact(bid.ptr()) ? bid : nb::object(nb::float_(b));
    }
    if (!mark.is_valid() && price > 0 && std::isfinite(price)) mark = nb::float_(synthetic_pair(price).first);
    if (mark.is_valid() && PyObject_SetItem(getattr_fast(self, S.a_marks).ptr(), symbol.ptr(), mark.ptr()) < 0)
        rt::throw_current();

    nb::object aggregator = getattr_fast(self, S.a_aggregator);
    // The aggregator answers None while the tick's interval goes on and the finished bar when this
    // tick closed one.
    nb::object closed = checked(PyObject_CallMethodOneArg(aggregator.ptr(), S.a_add_tick, tick.ptr()));
    if (!closed.is_none()) {
        // The level (20 is INFO) is tested here as well as in log(), because building the text
        // reads and formats attributes of the bar, which would be wasted work at a higher level.
        nb::object lg = logger();
        if (truthy(lg.attr("isEnabledFor")(20)))
            log(rt::Level::Info, "\xF0\x9F\x93\x8A Bar closed: " + text_of(closed.attr("symbol")) + " @ " +
                                     text_of(closed.attr("timestamp")), self);
        fire(getattr_fast(self, S.a_bar_cbs), closed, "Callback error: ", self);
    }
    // Raw-tick callbacks come last, so for a tick that closes a bar the bar-close callbacks have
    // finished before these see the tick.
    fire(getattr_fast(self, S.a_raw_cbs), tick, "Raw tick callback error: ", self);
}

// ---------------------------------------------------------------- message cursors

// The ticks of a "market_ticks" message, one at a time (entries that yield no
// tick are passed over). Errors of one entry propagate.
struct TicksCursor {
    rt::Local ticks;
    // The PyDict_Next position, kept between calls of next(). It is meaningful only while the
    // dictionary neither gains nor loses keys, so nothing may change the message's ticks during
    // the walk.
    Py_ssize_t pos = 0;

    explicit TicksCursor(nb::handle data) {
        nb::object t = get(data, S.k_ticks);
        // A missing, None or empty "ticks" becomes an empty dictionary and yields nothing. Another
        // true value, such as a non-empty list, is kept and makes valid() false, on which the
        // callers leave the message alone.
        if (!truthy(t)) t = nb::dict();
        ticks = t;
    }
    bool valid() const { return PyDict_Check(ticks.ptr()); }

    // Answers the next usable tick, or an invalid object once the dictionary is exhausted.
    nb::object next() {
        PyObject *key, *entry;
        while (PyDict_Next(ticks.ptr(), &pos, &key, &entry)) {
            // PyDict_Next hands out borrowed references. Own ones are taken because the
            // conversions and a replaced tick function may run Python code before the entry is
            // last used.
            nb::object k = nb::borrow(key), e = nb::borrow(entry);
            if (!PyDict_Check(e.ptr())) continue;
            nb::object ms = get(e, S.k_timestamp_ms);
            nb::object when = time_from_ms(ms);
            nb::object sym = nb::str(k);
            nb::object fn = kTickFn.get(G);
            // While the global is still the module's own function the tick is built by a direct
            // C++ call. A replacement is called with ts by keyword, which is how the registered
            // function takes it.
            nb::object tick = fn.ptr() == S.own_tick_fn ? tick_from_backend_tick(sym, e, when)
                                                        : fn(sym, e, "ts"_a = when);
            // The negated comparison also rejects NaN, which is not greater than anything;
            // infinities fall to the second test. A dropped entry does not end the walk, the loop
            // takes the next one.
            double price = to_float(getattr_fast(tick, S.s_price));
            if (!(price > 0) || !std::isfinite(price)) continue;
            return tick;
        }
        return nb::object();
    }
};

// The ticks of a "market_prices" message, one per priced symbol.
struct PricesCursor {
    rt::Local prices, bids, asks, when;
    Py_ssize_t pos = 0;

    explicit PricesCursor(nb::handle data) {
        nb::object p = get(data, S.k_prices);
        if (!truthy(p)) p = nb::dict();
        prices = p;
        // With prices of another type the remaining members stay unset, so next() must not be
        // called before valid() has said yes.
        if (!valid()) return;
        nb::object b = get(data, S.k_bid), a = get(data, S.k_ask);
        // A "bid" or "ask" that is no dictionary counts as an empty book, so the message's prices
        // are still used, with synthetic sides.
        bids = PyDict_Check(b.ptr()) ? b : nb::dict();
        asks = PyDict_Check(a.ptr()) ? a : nb::dict();
        // Taken once, so all ticks of one message carry the same time.
        when = now_utc();
    }
    bool valid() const { return PyDict_Check(prices.ptr()); }

    // book value under the key as written, else under the symbol; booleans
    // and non-finite numbers are no book (0.0).
    static double side(nb::handle map, nb::handle key, nb::handle sym) {
        // The raw key is tried before the normalised symbol: for the price key "aapl" a book
        // {"AAPL": 9.5} is still found on the second lookup. Zero, "" and None count as absent at
        // both steps, and a value that does not convert raises.
        nb::object v = get(map, key.ptr());
        if (!truthy(v) || PyBool_Check(v.ptr())) v = get(map, sym.ptr());
        if (!truthy(v) || PyBool_Check(v.ptr())) return 0.0;
        double x = to_float(v);
        return std::isfinite(x) ? x : 0.0;
    }

    nb::object next() {
        PyObject *key, *value;
        while (PyDict_Next(prices.ptr(), &pos, &key, &value)) {
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            if (!is_price_value(v)) continue;
            double price;
            // A price that does not convert costs only its own symbol here, so the message's other
            // symbols still get their ticks. In TicksCursor such an error ends the message.
            try {
                price = to_float(v);
            } catch (nb::python_error &e) {
                if (!rt::is_ordinary(e)) throw;
                continue;
            }
            if (!(price > 0) || !std::isfinite(price)) continue;
            nb::object sym = normalize(nb::str(k));
            double bid = side(bids, k, sym), ask = side(asks, k, sym);
            // Both sides are needed. With a bid of 100 and no ask, the bid is dropped too and the
            // pair is made around the price, so a real side is not mixed with a synthetic one.
            if (!(bid > 0) || !(ask > 0)) {
                auto pair = synthetic_pair(price);
                bid = pair.first;
                ask = pair.second;
            }
            nb::object p = nb::float_(price);
            // A pulse carries no volume and no range: the volume is 0, and the price serves as
            // both high and low of this tick.
            return make_tick(sym, p, nb::int_(0), when, p, p, nb::float_(bid), nb::float_(ask));
        }
        return nb::object();
    }
};

// Whether the whole chain below _handle_shard_message is the module's own, so
// that a message can be handled without awaiting anything.
static bool native_chain(nb::handle self) {
    // The three methods a message can pass through. One replacement among them is enough to send
    // the message through the awaited path, where the instance's method is the one called.
    return own_method(self, S.m_ticks, S.own_ticks) && own_method(self, S.m_prices, S.own_prices) &&
           own_method(self, S.m_push, S.own_push);
}

static void log_stream_error(nb::handle self, nb::handle data) {
    // The plain lookup tells an absent message from one that is None: the first is logged as
    // "Unknown error", the second as "None". The data must be a dictionary, which the callers have
    // checked.
    PyObject *v = PyDict_GetItemWithError(data.ptr(), S.k_message);
    if (!v && PyErr_Occurred()) rt::throw_current();
    log(rt::Level::Error, "WebSocket error from shard: " + (v ? text_of(v) : std::string("Unknown error")), self);
}

// Every tick of one message into a native provider's intake.
template <typename Cursor>
static void push_all(nb::handle self, nb::handle data) {
    // The chain was checked before the message was entered, and it is not checked again between
    // ticks. An error from one tick propagates and leaves the rest of the message unhandled.
    Cursor cur(data);
    if (!cur.valid()) return;
    while (true) {
        nb::object tick = cur.next();
        if (!tick.is_valid()) break;
        push_tick_sync(self, tick);
    }
}

// _handle_shard_message when native_chain(self) holds.
static void dispatch_sync(nb::handle self, nb::handle data) {
    // Picks the cursor by the message's type. A type that is no exact string, or one not named
    // here, is ignored without a log line.
    nb::object type = get(data, S.k_type);
    if (!PyUnicode_CheckExact(type.ptr())) return;
    if (PyUnicode_Compare(type.ptr(), S.t_market_ticks) == 0)
        push_all<TicksCursor>(self, data);
    else if (PyUnicode_Compare(type.ptr(), S.t_market_prices) == 0)
        push_all<PricesCursor>(self, data);
    else if (PyUnicode_Compare(type.ptr(), S.t_error) == 0)
        log_stream_error(self, data);
}

// The direct dictionary calls further down rely on this check; a subclass of dict is refused as
// well.
static void check_data(nb::handle data) {
    if (!PyDict_CheckExact(data.ptr())) rt::raise_arg_type("data", "dict", data);
}

// ---------------------------------------------------------------- provider coroutines

static rt::CoroNone push_tick(nb::object self, nb::object tick) {
    // Never suspends: the whole intake runs in the first step of the coroutine. It exists so that
    // Python code can await _push_tick like a method written there.
    push_tick_sync(self, tick);
    co_return;
}

// The ticks of one message, each through _push_tick: natively while that is
// the module's own, else awaited through the instance.
template <typename Cursor>
static rt::CoroNone handle_backend(nb::object self, nb::object data) {
    // The parameters are taken by value, so the coroutine's frame owns the provider and the
    // message across each suspension.
    check_data(data);
    Cursor cur(data);
    if (!cur.valid()) co_return;
    while (true) {
        rt::Local tick = cur.next();
        if (!tick.is_valid()) break;
        // Asked again for each tick, because the code awaited for an earlier one may have replaced
        // _push_tick in the meantime; the next tick then goes to the new method.
        if (own_method(self, S.m_push, S.own_push)) {
            push_tick_sync(self, tick);
        } else {
            nb::object aw = self.attr("_push_tick")(tick);
            co_await rt::await(std::move(aw));
        }
    }
}

static rt::CoroNone handle_backend_ticks(nb::object self, nb::object data) {
    return handle_backend<TicksCursor>(std::move(self), std::move(data));
}

static rt::CoroNone handle_backend_prices(nb::object self, nb::object data) {
    return handle_backend<PricesCursor>(std::move(self), std::move(data));
}

static rt::CoroNone handle_shard_message(nb::object self, nb::object data) {
    check_data(data);
    // The shortcut handles the message completely before the first suspension point, and the
    // caller awaits an already finished coroutine.
    if (native_chain(self)) {
        dispatch_sync(self, data);
        co_return;
    }
    // The awaited path fetches the handler from the instance, so a replacement is found. An error
    // message is logged on the spot and leaves aw invalid, as does an unknown type, and then
    // nothing is awaited.
    nb::object type = get(data, S.k_type);
    nb::object aw;
    if (type.equal(nb::handle(S.t_market_ticks)))
        aw = self.attr("_handle_backend_ticks")(data);
    else if (type.equal(nb::handle(S.t_market_prices)))
        aw = self.attr("_handle_backend_prices")(data);
    else if (type.equal(nb::handle(S.t_error)))
        log_stream_error(self, data);
    if (aw.is_valid()) co_await rt::await(std::move(aw));
}

// ---------------------------------------------------------------- provider construction and readers

static nb::object upper_set(nb::handle symbols) {
    // The set merges spellings that differ in case: ["aapl", "AAPL"] gives one symbol. Surrounding
    // white space is kept, unlike in normalize(). None gives an empty set.
    nb::object out = nb::steal(PySet_New(nullptr));
    if (symbols.is_none()) return out;
    for (nb::handle s : symbols) {
        nb::object u = s.attr("upper")();
        if (PySet_Add(out.ptr(), u.ptr()) < 0) rt::throw_current();
    }
    return out;
}

static void check_exact_int(const char *name, nb::handle v) {
    // The exact check also refuses True and False, which are instances of int in Python.
    if (!PyLong_CheckExact(v.ptr())) rt::raise_arg_type(name, "int", v);
}
static void check_opt_str(const char *name, nb::handle v) {
    if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) rt::raise_arg_type(name, "str", v);
}
static void check_opt_list(const char *name, nb::handle v) {
    if (!v.is_none() && !PyList_CheckExact(v.ptr())) rt::raise_arg_type(name, "list", v);
}

// All arguments are checked before the first attribute is set, so a refused call leaves none of
// them behind. Nothing is opened here; start() creates the shard from the values kept now.
static void provider_init(nb::handle self, nb::handle symbols, nb::handle interval_minutes, nb::handle max_bar_history,
                          nb::handle websocket_url, nb::handle token, nb::handle mode) {
    check_opt_list("symbols", symbols);
    check_exact_int("interval_minutes", interval_minutes);
    check_exact_int("max_bar_history", max_bar_history);
    check_opt_str("websocket_url", websocket_url);
    check_opt_str("token", token);
    nb::object modes = kSourcegate.get(G).attr("TradingMode");
    nb::object live = modes.attr("LIVE"), warm = modes.attr("WARM_START");
    if (mode.not_equal(live) && mode.not_equal(warm)) {
        // The text that format() gives for the mode, which for an enum member depends on how its
        // class defines formatting.
        nb::object shown = nb::steal(PyObject_Format(mode.ptr(), nb::str("").ptr()));
        if (!shown.is_valid()) rt::throw_current();
        rt::raise_value_error("WebSocketStreamProvider only supports LIVE and WARM_START modes, got " + text_of(shown));
    }
    // Zero and negative intervals are refused. The comparison is done on Python integers, so a
    // value too large for a C integer is handled as well.
    if (!greater(interval_minutes, nb::int_(0)))
        rt::raise_value_error("interval_minutes must be a positive number of minutes, got " + text_of(interval_minutes));
    nb::object user_symbols = upper_set(symbols);
    self.attr("user_symbols") = user_symbols;
    self.attr("interval_minutes") = interval_minutes;
    self.attr("token") = token;
    nb::object url;
    // An empty URL is treated like None: the address is then built from the configured backend
    // base plus the path of the market stream.
    if (!websocket_url.is_none() && PyUnicode_GET_LENGTH(websocket_url.ptr()) > 0) {
        url = nb::borrow(websocket_url);
    } else {
        nb::object base = kSettings.get(G).attr("resolve_backend_ws_base")("paper"_a = true);
        url = nb::str((text_of(base) + "/ws/market").c_str());
    }
    self.attr("websocket_url") = url;
    self.attr("mode") = mode;
    // Read once, at construction; a later change of the variable does not affect this provider.
    // Unset means "1", thus on, and a value outside the four words, such as "0", "off" or an empty
    // one, turns virtual ticks off.
    nb::object raw = kOs.get(G).attr("environ").attr("get")("TALVEX_VIRTUAL_TICKS", "1");
    nb::object norm = raw.attr("strip")().attr("lower")();
    bool on = false;
    for (const char *word : {"1", "true", "yes", "on"}) on = on || norm.equal(nb::str(word));
    self.attr("enable_virtual_ticks") = nb::bool_(on);
    self.attr("_shards") = nb::list();
    // Set by start() and cleared by stop(). It does not follow the connection itself, whose state
    // is the shard's `running`.
    self.attr("_running") = nb::bool_(false);
    self.attr("_aggregator") =
        kBarAggregator.get(G)("interval_minutes"_a = interval_minutes, "max_history"_a = max_bar_history);
    self.attr("_bar_close_callbacks") = nb::list();
    self.attr("_error_callbacks") = nb::list();
    // This and the marks below are filled by the intake under the tick's symbol, and the readers
    // hand out copies or single values.
    self.attr("_latest_prices") = nb::dict();
    self.attr("_mtm_marks") = nb::dict();
    self.attr("_raw_tick_callbacks") = nb::list();
    Py_ssize_t n = PySet_GET_SIZE(user_symbols.ptr());
    // With the class's own limits this is 5 * 20 = 100, so 101 symbols bring the warning and 100
    // do not. The limits are read through the instance, so a subclass can change them. Going over
    // does not stop the construction.
    nb::object capacity = checked(PyNumber_Multiply(nb::object(self.attr("MAX_SHARDS")).ptr(),
                                                    nb::object(self.attr("MAX_SUBS_PER_SHARD")).ptr()));
    if (greater(nb::int_(n), capacity))
        log(rt::Level::Warning, "Symbol count (" + std::to_string((long long)n) + ") exceeds max capacity (" +
                                    text_of(capacity) + "). Some symbols may not be subscribed.", self);
    nb::object shown = nb::steal(PyObject_Format(mode.ptr(), nb::str("").ptr()));
    if (!shown.is_valid()) rt::throw_current();
    log(rt::Level::Info,
        "WebSocketStreamProvider initialized: mode=" + text_of(shown) + ", symbols=" + std::to_string((long long)n),
        self);
}

static void append_to(nb::handle self, const char *list_name, nb::handle callback) {
    // Appends without looking for duplicates: a callback registered twice is called twice per
    // event.
    self.attr(list_name).attr("append")(callback);
}

static void add_symbols(nb::handle self, nb::handle symbols) {
    if (!PyList_CheckExact(symbols.ptr())) rt::raise_arg_type("symbols", "list", symbols);
    nb::object have = self.attr("user_symbols");
    // Only symbols not yet known remain; if there are none, the call returns without a warning.
    nb::object fresh = sub(upper_set(symbols), have);
    if (nb::len(fresh) == 0) return;
    log(rt::Level::Warning, "Dynamic symbol addition not fully supported in sharded mode yet. Restart recommended.",
        self);
    // Changes the provider's set in place. A running shard is not affected, because start() gave
    // it a list copied from the set.
    have.attr("update")(fresh);
}

// dict(mapping): a new dictionary with the same entries.
static nb::object dict_copy(nb::handle mapping) {
    return checked(PyObject_CallOneArg((PyObject *)&PyDict_Type, mapping.ptr()));
}

static nb::object get_mtm_prices(nb::handle self) { return dict_copy(self.attr("_mtm_marks")); }

static nb::object get_latest_prices(nb::handle self, nb::handle symbols) {
    check_opt_list("symbols", symbols);
    nb::object latest = self.attr("_latest_prices");
    // The copy lets the caller keep or change the result without touching the cache, which later
    // ticks go on updating.
    if (symbols.is_none() || PyList_GET_SIZE(symbols.ptr()) == 0) return dict_copy(latest);
    nb::dict out;
    for (nb::handle s : symbols) {
        // Looked up in upper case but returned under the spelling given: asking for ["aapl"]
        // answers {"aapl": price}. A symbol without a price yet is left out instead of being
        // mapped to None.
        nb::object key = s.attr("upper")();
        int has = PySequence_Contains(latest.ptr(), key.ptr());
        if (has < 0) rt::throw_current();
        if (has) out[s] = latest[key];
    }
    return out;
}

static nb::object get_latest_price(nb::handle self, nb::handle symbol) {
    if (!PyUnicode_CheckExact(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    return self.attr("_latest_prices").attr("get")(symbol.attr("upper")());
}

static nb::object get_bar_history(nb::handle self, nb::handle symbol, nb::handle bars) {
    if (!PyUnicode_CheckExact(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    nb::object count = bars.is_none() ? nb::none() : rt::arg_int_object("bars", bars);
    // The symbol is passed on without upper-casing, unlike in get_latest_price(). For `bars`, None
    // is handed through and leaves the extent to the aggregator.
    return self.attr("_aggregator").attr("get_history")(symbol, count);
}

static bool is_connected(nb::handle self) {
    // Two conditions have to hold. After the server ends the stream, `_running` is still true
    // while the shard's `running` is false, and the answer is then no.
    if (!truthy(self.attr("_running"))) return false;
    for (nb::handle shard : self.attr("_shards"))
        if (truthy(shard.attr("running"))) return true;
    return false;
}

// Seconds since the last frame or keepalive answer on a connected shard, or
// None while no shard is connected.
static nb::object seconds_since_activity(nb::handle self) {
    if (!truthy(self.attr("_running"))) return nb::none();
    // Stays empty when no shard is running or a running one has reported no time; both cases
    // answer None.
    std::optional<double> latest;
    for (nb::handle shard : self.attr("_shards")) {
        if (!truthy(shard.attr("running"))) continue;
        // Two sources are compared: the time the receive loop notes for each frame, and the time
        // of the last pong kept by the connection. On a quiet market the second keeps advancing
        // while the first stands still.
        nb::object ws = getattr_fast(shard, S.a_ws);
        for (nb::object seen : {rt::getattr_or(shard, "_last_activity", nb::none()),
                                ws.is_none() ? nb::none() : rt::getattr_or(ws, "last_pong", nb::none())})
            if (!seen.is_none() && (!latest || to_float(seen) > *latest)) latest = to_float(seen);
    }
    if (!latest) return nb::none();
    // With a last frame at 100.0, a pong at 104.0 and the clock at 110.0 the answer is 6.0. The
    // lower limit of 0 keeps the result from being negative.
    return nb::float_(std::max(0.0, to_float(monotonic()) - *latest));
}

// ---------------------------------------------------------------- start and stop

static rt::CoroNone provider_stop(nb::object self) {
    // Cleared before anything is awaited, so is_connected answers no from this moment, while the
    // shards are still closing.
    self.attr("_running") = nb::bool_(false);
    rt::Local pending = nb::list();
    // Each stop() only creates an awaitable here; gather then runs them together, so one slow
    // closing handshake does not delay the start of the others.
    for (nb::handle shard : self.attr("_shards")) nb::borrow<nb::list>(pending).append(shard.attr("stop")());
    if (nb::len(pending) > 0) {
        nb::object gathered = checked(PyObject_CallObject(nb::object(kAsyncio.get(G).attr("gather")).ptr(),
                                                          nb::tuple(pending).ptr()));
        co_await rt::await(std::move(gathered));
    }
    // Reached only when the stops went through; an exception from gather leaves the list as it
    // was.
    self.attr("_shards").attr("clear")();
    log(rt::Level::Info, "All WebSocket shards stopped", self);
}

static rt::CoroNone provider_start(nb::object self) {
    // A started provider ignores further calls. This includes one whose stream has ended, since
    // only stop() clears the flag: reopening takes stop() first and then start().
    if (truthy(self.attr("_running"))) co_return;
    // Set before the first suspension, so a second start() called while this one is still
    // connecting returns at once and does not open another connection.
    self.attr("_running") = nb::bool_(true);
    rt::Local symbols = checked(PySequence_List(nb::object(self.attr("user_symbols")).ptr()));
    log(rt::Level::Info, "Starting backend market WebSocket for " + std::to_string(nb::len(symbols)) + " symbols",
        self);
    // C++ does not allow co_await inside a catch block. The error is therefore kept here and the
    // clean-up, which has to await stop(), happens after the try.
    rt::Outcome failure;
    try {
        // One shard with id 0 takes all the symbols. The handler is fetched from the instance, so
        // a _handle_shard_message replaced before the start is the one the shard receives.
        rt::Local shard = kShardCls.get(G)("shard_id"_a = 0, "symbols"_a = symbols,
                                            "websocket_url"_a = self.attr("websocket_url"),
                                            "message_handler"_a = self.attr("_handle_shard_message"),
                                            "token"_a = self.attr("token"),
                                            "enable_virtual_ticks"_a = self.attr("enable_virtual_ticks"));
        // Listed before it is started, so that stop() finds it when the connection attempt fails.
        self.attr("_shards").attr("append")(shard);
        nb::object starting = shard.attr("start")();
        co_await rt::await(std::move(starting));
        nb::object pause = kAsyncio.get(G).attr("sleep")(kStartPause);
        co_await rt::await(std::move(pause));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        failure = rt::Outcome::caught();
    }
    if (failure.failed()) {
        // Goes through the instance's stop(), which also clears `_running`; without that, a new
        // start() after a failure would return at once.
        nb::object stopping = self.attr("stop")();
        co_await rt::await(std::move(stopping));
        // The connection error may quote the URL and with it the token, so the forms of the token
        // are masked in the new message.
        std::vector<std::string> token = rt::secret_forms(self.attr("token"));
        rt::raise(PyExc_ConnectionError,
                  "Failed to start WebSocket shards: " + without(text_of(failure.error()), token), failure.error());
    }
}

// ---------------------------------------------------------------- historical seeding

static nb::object seed_historical_bars(nb::handle self, nb::handle symbol, nb::handle historical_data,
                                       nb::handle interval_minutes) {
    if (!PyUnicode_CheckExact(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    if (!PyList_CheckExact(historical_data.ptr())) rt::raise_arg_type("historical_data", "list", historical_data);
    if (!interval_minutes.is_none()) rt::arg_int_object("interval_minutes", interval_minutes);
    nb::object upper = symbol.attr("upper")();
    nb::object datetime_cls = kDatetime.get(G);
    nb::object bar_cls = kAggregatedBar.get(G);
    nb::list bars;
    // Takes the first true value among the keys: {"open": 0, "Open": 5} gives 5. When none is true
    // the default is returned if there is one, else the last value tried, which is false and makes
    // the record fail the test below.
    auto pick = [](nb::handle rec, std::initializer_list<const char *> keys, nb::handle dflt) -> nb::object {
        nb::object get_fn = rec.attr("get");
        nb::object v;
        for (const char *k : keys) {
            v = get_fn(k);
            if (truthy(v)) return v;
        }
        return dflt.is_valid() ? nb::borrow(dflt) : v;
    };
    for (nb::handle rec : historical_data) {
        nb::object ts = pick(rec, {"timestamp", "Date", "ts"}, nb::handle());
        // Text timestamps go through dateutil's parser, which reads many notations. It is imported
        // here, so it is needed only when a record has such a timestamp.
        if (PyUnicode_Check(ts.ptr())) ts = rt::import("dateutil.parser").attr("parse")(ts);
        nb::object open = pick(rec, {"open", "Open"}, nb::handle());
        nb::object high = pick(rec, {"high", "High"}, nb::handle());
        nb::object low = pick(rec, {"low", "Low"}, nb::handle());
        nb::object close = pick(rec, {"close", "Close", "price"}, nb::handle());
        nb::object zero = nb::int_(0);
        nb::object volume = pick(rec, {"volume", "Volume"}, zero);
        // A record without a timestamp or with any of the four prices missing or zero is left out,
        // and the next one is tried; the volume alone may be missing and then counts as 0.
        if (!truthy(ts) || !truthy(open) || !truthy(high) || !truthy(low) || !truthy(close)) continue;
        int is_dt = PyObject_IsInstance(ts.ptr(), datetime_cls.ptr());
        if (is_dt < 0) rt::throw_current();
        // Something that is neither text nor a datetime is read through its string form. A date
        // object, for example, prints as year-month-day and becomes midnight of that day.
        nb::object when = is_dt ? ts : nb::object(datetime_cls.attr("fromisoformat")(nb::str(ts)));
        nb::object o = nb::float_(to_float(open)), h = nb::float_(to_float(high)), l = nb::float_(to_float(low)),
                   c = nb::float_(to_float(close));
        nb::object v = nb::steal(PyNumber_Long(volume.ptr()));
        if (!v.is_valid()) rt::throw_current();
        bars.append(bar_cls("symbol"_a = upper, "timestamp"_a = when, "open"_a = o, "high"_a = h, "low"_a = l,
                            "close"_a = c, "volume"_a = v));
    }
    // Handed over in one call after all records were converted, so a record that raises leaves the
    // aggregator's history as it was.
    self.attr("_aggregator").attr("seed_history")(upper, bars);
    log(rt::Level::Info, "\xE2\x9C\x85 Seeded " + std::to_string(nb::len(bars)) + " historical bars for " +
                             text_of(symbol) +
                             " from velquin library (separate installation). Strategy can now evaluate immediately.",
        self);
    return nb::none();
}

// ---------------------------------------------------------------- the shard


// A coroutine carrying its method's names.
static rt::Coro named(rt::Coro c, const char *name, const char *qualname) {
    // Gives the native coroutine the name and qualified name of the Python method it stands for,
    // so that its representation reads like that method's.
    c.named(name, qualname);
    return c;
}

// The URL with the token: percent-encoded, after "&" when the base already
// has a query and after "?" otherwise; a blank token adds nothing.
static std::string url_with_token(const std::string &base, nb::handle token) {
    if (token.is_none()) return base;
    // Surrounding white space is not sent, and a token made only of white space counts as blank.
    nb::object trimmed = token.attr("strip")();
    if (!truthy(trimmed)) return base;
    // With an empty "safe" list the slash is encoded too ("a/b" becomes "a%2Fb"), as are "&" and
    // "=", which would otherwise end or split the parameter.
    nb::object quoted = rt::import("urllib.parse").attr("quote")(trimmed, "safe"_a = "");
    return base + (base.find('?') != std::string::npos ? "&" : "?") + "token=" + text_of(quoted);
}

static std::string shard_label(nb::handle self) { return "Shard " + text_of(getattr_fast(self, S.a_shard_id)); }

static rt::CoroNone shard_start(nb::object self) {
    std::string label = shard_label(self);
    // Filled once the token has been read and before the connection is tried. An error raised
    // earlier finds the list empty.
    std::vector<std::string> token_forms;
    rt::Outcome failure;
    try {
        nb::object base = self.attr("websocket_url");
        log(rt::Level::Info, label + ": Connecting to " + redact(text_of(base)), self);
        nb::object token = self.attr("token");
        token_forms = rt::secret_forms(token);
        std::string url = url_with_token(text_of(base), token);
        // The connection class passed here is the one that records the time of each pong, which
        // seconds_since_activity() reads. The library gets its own logger made with the token,
        // because its debug lines can show the request.
        nb::object connecting = kWebsockets.get(G).attr("connect")(
            nb::str(url.c_str()), "ping_interval"_a = kPingInterval, "ping_timeout"_a = kPingTimeout,
            "close_timeout"_a = kCloseTimeout,
            "create_connection"_a = nb::handle(S.connection_cls),
            "logger"_a = rt::redacting_logger(kModule, token));
        rt::Local ws = co_await rt::await(std::move(connecting));
        // The connection, the activity time and the running flag are set before the loop's task is
        // created: the loop reads `ws`, and when it ends it clears `running`, which must not be
        // set again afterwards.
        setattr_fast(self, S.a_ws, ws);
        setattr_fast(self, S.a_activity, monotonic());
        setattr_fast(self, S.a_running, nb::bool_(true));
        log(rt::Level::Info, label + ": \xE2\x9C\x85 Connected (backend market WS)", self);
        nb::object loop = self.attr("_receive_loop")();
        // The attribute keeps the task referenced, since the event loop itself holds tasks only
        // weakly, and gives shard_stop() something to cancel.
        self.attr("task") = kAsyncio.get(G).attr("create_task")(loop);
    } catch (...) {
        failure = rt::Outcome::caught();
        // A cancellation is not an Exception subclass in Python, so it passes on unchanged,
        // without the "Connection failed" line below.
        if (!failure.matches(PyExc_Exception)) throw;
    }
    if (failure.failed()) {
        setattr_fast(self, S.a_running, nb::bool_(false));
        // the error must not carry the token (an invalid URL is quoted in it)
        nb::handle exc = failure.error();
        auto clean_text = [&](nb::handle v) {
            std::string shown = without(text_of(v), token_forms);
            return nb::str(shown.data(), shown.size());
        };
        // The exception object itself is cleaned, because the caller may log or chain it: text
        // among its arguments is masked, other arguments stay as they are.
        nb::object args = exc.attr("args");
        nb::list clean;
        for (nb::handle a : args) clean.append(PyUnicode_Check(a.ptr()) ? nb::object(clean_text(a)) : nb::borrow(a));
        exc.attr("args") = nb::tuple(clean);
        nb::object d = rt::getattr_opt(exc, "__dict__");
        if (d.is_valid() && PyDict_Check(d.ptr())) {
            // Values are replaced under keys that already exist. This does not resize the
            // dictionary, so it may be done while walking over it.
            for (auto [k, v] : nb::borrow<nb::dict>(d))
                if (PyUnicode_Check(v.ptr())) d[k] = clean_text(v);
        }
        log(rt::Level::Error, label + ": Connection failed: " + without(text_of(exc), token_forms), self);
        // The same exception object goes on to the caller, now with masked text, so its type can
        // still be told.
        failure.rethrow();
    }
}

// Whether the shard's handler is the provider's own _handle_shard_message on a
// provider whose chain is native; answers the provider (else invalid).
static nb::object native_provider(nb::handle handler) {
    // A bound method is taken apart into its function and its instance. Any other callable, or the
    // method of a subclass that overrides it, has a different function and gets the awaited path.
    if (!PyMethod_Check(handler.ptr()) || PyMethod_GET_FUNCTION(handler.ptr()) != S.own_shard_msg) return nb::object();
    nb::handle provider = PyMethod_GET_SELF(handler.ptr());
    if (!native_chain(provider)) return nb::object();
    return nb::borrow(provider);
}

// ---------------------------------------------------------------- virtual ticks

// The "market_ticks" message of one virtual tick.
static nb::object virtual_message(nb::handle sym, double price, long long ms) {
    // Price and last carry the same value, so a handler may read either; the module's own tick
    // builder takes "last" first. There is no volume, bid or ask, so the resulting tick has volume
    // 0 and its mark comes from the synthetic pair.
    nb::dict entry;
    entry[nb::handle(S.k_symbol)] = sym;
    entry[nb::handle(S.k_price)] = nb::float_(price);
    entry[nb::handle(S.k_last)] = nb::float_(price);
    entry[nb::handle(S.k_timestamp_ms)] = nb::int_(ms);
    entry[nb::handle(S.k_source)] = nb::handle(S.t_virtual);
    nb::dict ticks;
    ticks[sym] = entry;
    nb::dict msg;
    msg[nb::handle(S.k_type)] = nb::handle(S.t_market_ticks);
    msg[nb::handle(S.k_ticks)] = ticks;
    return msg;
}

// (prev_ts + (new_ts - prev_ts) * f).timestamp() * 1000, truncated, as the
// interpreter computes it (timedelta times a float rounds half to even on
// microseconds).
static long long interpolated_ms(nb::handle prev_ts, nb::handle new_ts, double f) {
    // Whole microseconds for two UTC datetimes. With pulses at 0 s and 4 s and f = 0.25 the step
    // is 1,000,000 microseconds, which gives 1000 ms.
    int64_t a, b;
    if (utc_us(prev_ts, &a) && utc_us(new_ts, &b)) {
        int64_t t = a + core::utctime::scale_us(b - a, f);
        return (long long)std::trunc(core::utctime::seconds_of(t) * 1000.0);
    }
    // Other datetimes, naive or in another zone, take the same steps as Python objects.
    nb::object delta = sub(new_ts, prev_ts);
    nb::object scaled = checked(PyNumber_Multiply(delta.ptr(), nb::float_(f).ptr()));
    nb::object t = add(prev_ts, scaled);
    double stamp = nb::cast<double>(t.attr("timestamp")());
    return (long long)std::trunc(stamp * 1000.0);
}

// The virtual ticks of one symbol between its previous pulse and this one:
// the normalised symbol and each tick's price and whole-millisecond time.
struct VirtualPlan {
    // Invalid while virtual ticks are turned off, because the planning returns before it
    // normalises the symbol; the list of ticks is then empty too.
    nb::object sym;
    std::vector<std::pair<double, long long>> ticks;
};

// Works out all the ticks of one gap without sending any. It reads the remembered pulse but does
// not change it; remember_pulse() does that afterwards.
static VirtualPlan plan_virtual_ticks(nb::handle self, nb::handle symbol, nb::handle new_price, nb::handle new_ts) {
    if (!PyUnicode_CheckExact(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    double target = rt::arg_float("new_price", new_price);
    VirtualPlan plan;
    if (!truthy(getattr_fast(self, S.a_enable_virtual))) return plan;
    plan.sym = normalize(symbol);
    nb::object prices = getattr_fast(self, S.a_last_price), stamps = getattr_fast(self, S.a_last_ts);
    nb::object pp = get(prices, plan.sym.ptr()), pt = get(stamps, plan.sym.ptr());
    // The first pulse of a symbol has nothing before it to interpolate from, so it yields no
    // virtual ticks and merely becomes the starting point of the next.
    if (pp.is_none() || pt.is_none()) return plan;
    double prev = to_float(pp);
    // only between two real prices: never from or towards zero, a negative or a non-finite price
    if (!(prev > 0) || !std::isfinite(prev) || !(target > 0) || !std::isfinite(target)) return plan;
    int64_t a, b;
    double dt = utc_us(pt, &a) && utc_us(new_ts, &b) ? core::utctime::seconds_of(b - a)
                                                     : nb::cast<double>(sub(new_ts, pt).attr("total_seconds")());
    // Written as a negation so that a NaN duration is refused too. Pulses less than 1.5 s apart,
    // or out of order, give no ticks.
    if (!(dt >= 1.5)) return plan;
    // One tick fewer than the whole seconds of the gap: 5.0 s gives 4, 2.0 s gives 1, and 1.5 s
    // passes the test above but gives 0.
    long long steps = std::min<long long>(kMaxVirtualSteps, std::max<long long>(0, (long long)dt - 1));
    for (long long i = 1; i <= steps; ++i) {
        // Strictly between 0 and 1, so neither pulse is repeated. From 100 to 110 over 5 s the
        // fractions are 0.2, 0.4, 0.6 and 0.8 and the prices 102, 104, 106 and 108.
        double f = (double)i / (double)(steps + 1);
        plan.ticks.emplace_back(prev + (target - prev) * f, interpolated_ms(pt, new_ts, f));
    }
    return plan;
}

// One virtual tick straight into a native provider's intake: the tick its
// handlers would make of the virtual message.
static void push_virtual(nb::handle provider, nb::handle sym, double price, long long ms) {
    // The same test that TicksCursor applies to the awaited message, so both paths drop the same
    // prices.
    if (!(price > 0)) return;
    nb::object when = time_from_ms(nb::int_(ms));
    // Range and book are none, as they would be for the virtual message, so the intake derives the
    // mark from the price. If the time cannot be represented, the current time stands in, as in
    // tick_from_backend_tick().
    nb::object tick = make_tick(sym, nb::float_(price), nb::int_(0), when.is_none() ? now_utc() : when, nb::none(),
                                nb::none(), nb::none(), nb::none());
    push_tick_sync(provider, tick);
}

// Whether the shard's own emission and a native provider can take the
// virtual ticks without awaiting: answers the provider (else invalid).
static nb::object native_emission(nb::handle self) {
    // Skipping the message is allowed only if nobody could notice: the shard's emission, the tick
    // function and the handler with the methods below it must all be the module's own.
    if (!own_method(self, S.m_emit, S.own_emit) || kTickFn.get(G).ptr() != S.own_tick_fn) return nb::object();
    return native_provider(getattr_fast(self, S.a_message_handler));
}

static rt::CoroNone emit_virtual_ticks(nb::object self, nb::object symbol, nb::object new_price, nb::object new_ts) {
    // The plan is complete before the first await, so whatever the handler changes meanwhile does
    // not alter the remaining ticks of this gap.
    VirtualPlan plan = plan_virtual_ticks(self, symbol, new_price, new_ts);
    rt::Local sym = plan.sym.is_valid() ? plan.sym : nb::none();
    if (plan.ticks.empty()) co_return;
    rt::Local handler = getattr_fast(self, S.a_message_handler);
    // Also checked here, for callers that await _emit_virtual_ticks themselves instead of coming
    // through the loop's direct path.
    nb::object provider = kTickFn.get(G).ptr() == S.own_tick_fn ? native_provider(handler) : nb::object();
    if (provider.is_valid()) {
        for (const auto &[price, ms] : plan.ticks) push_virtual(provider, sym, price, ms);
        co_return;
    }
    // One message per tick, each awaited before the next is sent, so the handler sees them in
    // order of time.
    for (const auto &[price, ms] : plan.ticks) {
        nb::object aw = handler(virtual_message(sym, price, ms));
        co_await rt::await(std::move(aw));
    }
}

// ---------------------------------------------------------------- the receive loop

// The last pulse price of each symbol, for the next pulse's interpolation;
// only real prices (finite, above zero) are remembered.
static void remember_pulse(nb::handle self, nb::handle prices, nb::handle pulse) {
    // Must run after the virtual ticks of the pulse were planned. Were it first, the previous
    // price and time would equal the new ones and the gap would be empty.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    nb::object last_price = getattr_fast(self, S.a_last_price), last_ts = getattr_fast(self, S.a_last_ts);
    while (PyDict_Next(prices.ptr(), &pos, &key, &value)) {
        nb::object k = nb::borrow(key), v = nb::borrow(value);
        try {
            // The same normalisation as in plan_virtual_ticks(), so that the next pulse finds the
            // entry however its key is written.
            nb::object sym = normalize(nb::str(k));
            if (!is_price_value(v)) continue;
            double p = to_float(v);
            if (!(p > 0) || !std::isfinite(p)) continue;
            // Price and time are written as a pair. A symbol that is absent from a pulse keeps its
            // old pair, so its next interpolation spans the longer gap.
            last_price[sym] = nb::float_(p);
            last_ts[sym] = pulse;
        } catch (nb::python_error &e) {
            // An entry that does not convert is passed over and the others are still remembered.
            if (!rt::is_ordinary(e)) throw;
        }
    }
}

static rt::CoroNone receive_loop(nb::object self) {
    // However the loop ends (the stream's end, an error, a cancellation, the
    // coroutine closed), the shard no longer counts as running, so that the
    // provider reports itself disconnected and its owner can reopen it.
    struct NotRunning {
        // A borrowed pointer: the coroutine's frame owns the shard through the parameter, which
        // outlives this local object.
        PyObject *shard;
        ~NotRunning() {
            // The destructor can run while a Python error is on its way out. That error is set
            // aside so that setting the attribute neither disturbs it nor is disturbed by it.
            rt::coro_detail::SavedError saved;
            // A destructor has no caller to raise to, so a failure is reported as unraisable.
            if (PyObject_SetAttr(shard, S.a_running, Py_False) < 0) PyErr_WriteUnraisable(shard);
            saved.restore();
        }
    } at_exit{self.ptr()};
    std::string label = shard_label(self);
    rt::Local ws = getattr_fast(self, S.a_ws);
    rt::Local messages = rt::aiter(ws);
    while (true) {
        rt::Outcome got;
        rt::Local message;
        try {
            // Reading is kept apart from handling: an error here concerns the connection and ends
            // the loop, while an error in the second try concerns one message and lets the loop go
            // on.
            nb::object item = co_await rt::anext(messages);
            message = item;
        } catch (...) {
            got = rt::Outcome::caught();
        }
        if (got.failed()) {
            // Cancellation is how shard_stop() ends the loop, so it finishes quietly.
            if (got.cancelled()) co_return;
            if (!got.matches(PyExc_Exception)) got.rethrow();
            log(rt::Level::Error, label + ": Loop error: " + text_of(got.error()), self);
            co_return;
        }
        if (!message.is_valid()) break;  // the stream ended normally
        // Counted before the frame is decoded, so one that turns out to be unreadable still shows
        // that the connection is alive.
        setattr_fast(self, S.a_activity, monotonic());
        rt::Outcome failure;
        try {
            rt::Local data;
            try {
                data = kJson.get(G).attr("loads")(message);
            } catch (nb::python_error &e) {
                // not JSON, or nested deeper than the decoder follows: dropped
                if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) continue;
                // Other decoding errors are passed to the outer handler, which logs them as a
                // message error.
                throw;
            }
            // A JSON value that is no object, a list for instance, has no get() and raises here;
            // it is logged as a message error and the next frame is read.
            nb::object type = data.attr("get")(nb::handle(S.k_type));
            if (type.equal(nb::handle(S.t_ping))) {
                // Application-level pings are answered on the spot with their own timestamp (None
                // if they had none) and do not reach the handler. They are separate from the
                // protocol pings that the library handles.
                nb::dict pong;
                pong[nb::handle(S.k_type)] = nb::handle(S.t_pong);
                pong[nb::handle(S.k_timestamp)] = data.attr("get")(nb::handle(S.k_timestamp));
                nb::object text = kJson.get(G).attr("dumps")(pong);
                nb::object sending = ws.attr("send")(text);
                co_await rt::await(std::move(sending));
                continue;
            }
            if (type.equal(nb::handle(S.t_hb))) {
                // A heartbeat is turned into a market_prices message with just the three maps,
                // missing ones being empty. From here on it takes the same way as a real one,
                // interpolation included.
                nb::dict rewritten;
                rewritten[nb::handle(S.k_type)] = nb::handle(S.t_market_prices);
                for (PyObject *k : {S.k_prices, S.k_bid, S.k_ask}) {
                    nb::object v = data.attr("get")(nb::handle(k));
                    rewritten[nb::handle(k)] = truthy(v) ? v : nb::dict();
                }
                data = rewritten;
                type = nb::borrow(S.t_market_prices);
            }
            if (type.equal(nb::handle(S.t_market_prices))) {
                nb::object p = data.attr("get")(nb::handle(S.k_prices));
                rt::Local prices = truthy(p) ? p : nb::dict();
                if (PyDict_Check(prices.ptr())) {
                    // One time for the whole pulse: it ends the gap of each symbol now and is
                    // remembered as the start of the next.
                    rt::Local pulse = now_utc();
                    // A list of the entries, so the walk does not depend on the dictionary staying
                    // unchanged while callbacks and handlers run.
                    rt::Local items = nb::steal(PyDict_Items(prices.ptr()));
                    // Decided once per pulse. If it is valid the first loop feeds the provider
                    // directly and the second one, whose count is then 0, does nothing.
                    rt::Local direct = native_emission(self);
                    if (direct.is_valid()) {
                        for (size_t i = 0, n = nb::len(items); i < n; ++i) {
                            try {
                                nb::handle item = PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i);
                                nb::handle v = PyTuple_GET_ITEM(item.ptr(), 1);
                                if (!is_price_value(v)) continue;
                                nb::object key = nb::str(PyTuple_GET_ITEM(item.ptr(), 0));
                                // Virtual ticks go out before the real prices of the message are
                                // dispatched further down, so the provider receives them in order
                                // of time.
                                VirtualPlan plan = plan_virtual_ticks(self, key, nb::float_(to_float(v)), pulse);
                                for (const auto &[price, ms] : plan.ticks) push_virtual(direct, plan.sym, price, ms);
                            } catch (nb::python_error &e) {
                                // A symbol that cannot be interpolated must not keep the others,
                                // or the message itself, from being handled.
                                if (!rt::is_ordinary(e)) throw;
                        }
                        }
                    }
                    for (size_t i = 0, n = direct.is_valid() ? 0 : nb::len(items); i < n; ++i) {
                        rt::Outcome step;
                        try {
                            nb::handle item = PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i);
                            nb::handle v = PyTuple_GET_ITEM(item.ptr(), 1);
                            if (!is_price_value(v)) continue;
                            nb::object price = nb::float_(to_float(v));
                            nb::object key = nb::str(PyTuple_GET_ITEM(item.ptr(), 0));
                            // Fetched from the instance for each symbol, so a replaced emission is
                            // the one awaited.
                            nb::object emitting = self.attr("_emit_virtual_ticks")(key, price, pulse);
                            step = co_await rt::try_await(std::move(emitting));
                        } catch (nb::python_error &e) {
                            if (!rt::is_ordinary(e)) throw;
                        }
                        // An ordinary failure of the emission is dropped, as in the direct loop. A
                        // cancellation is rethrown and ends the loop through the outer handler.
                        if (step.failed() && !step.matches(PyExc_Exception)) step.rethrow();
                    }
                    // Done before the message is dispatched, so the next interpolation has its
                    // starting point even if the handler raises.
                    remember_pulse(self, prices, pulse);
                }
            }
            // Read again for each message, so a handler assigned to the shard while it runs
            // receives the next one.
            rt::Local handler = getattr_fast(self, S.a_message_handler);
            nb::object provider = native_provider(handler);
            if (provider.is_valid()) {
                check_data(data);
                // The direct way: from here to the last callback nothing is awaited, so no other
                // task runs in between.
                dispatch_sync(provider, data);
            } else {
                nb::object handling = handler(data);
                co_await rt::await(std::move(handling));
            }
        } catch (...) {  // any failure of one message, C++ ones included
            failure = rt::Outcome::caught();
        }
        if (failure.failed()) {
            // A cancellation that arrived while a message was being handled ends the loop as
            // quietly as one that arrived while reading.
            if (failure.cancelled()) co_return;
            if (!failure.matches(PyExc_Exception)) failure.rethrow();
            std::string error = text_of(failure.error());
            // Compared with the unmasked text below: if masking changed nothing the traceback is
            // attached, otherwise only the masked line is logged.
            std::string shown = redact(error, self);
            nb::object lg = logger();
            // the traceback repeats the error's text: left out when that had to be masked
            lg.attr("error")(label + ": Message error: " + shown,
                             "exc_info"_a = shown == error ? nb::handle(failure.error()) : nb::handle(Py_None));
        }
    }
    // The server ended the stream normally: say so (at_exit lets is_connected see it).
    log(rt::Level::Warning, label + ": Connection closed by server", self);
}

static rt::CoroNone shard_stop(nb::object self) {
    // The flag goes first, so the shard counts as disconnected while the loop and the socket are
    // still being closed.
    setattr_fast(self, S.a_running, nb::bool_(false));
    rt::Local task = self.attr("task");
    if (!task.is_none()) {
        task.attr("cancel")();
        // Waits until the loop has really ended before the socket is closed under it. For a task
        // that is already done, cancel() has no effect and the await returns at once.
        rt::Outcome done = co_await rt::try_await(task);
        // The cancellation asked for above is the expected outcome; another error of the task is
        // raised to the caller, before the connection is closed.
        if (done.failed() && !done.cancelled()) done.rethrow();
    }
    rt::Local ws = getattr_fast(self, S.a_ws);
    // None if the connection was never opened or an earlier stop() has closed it; there is then
    // nothing to close and no line is logged.
    if (!ws.is_none()) {
        nb::object closing = ws.attr("close")();
        co_await rt::await(std::move(closing));
        setattr_fast(self, S.a_ws, nb::none());
        log(rt::Level::Info, shard_label(self) + ": Disconnected", self);
    }
}

// _WebSocketShard(shard_id, symbols, websocket_url, message_handler, *, token=None, enable_virtual_ticks=False)
static void shard_init(nb::handle self, nb::handle shard_id, nb::handle symbols, nb::handle websocket_url,
                       nb::handle message_handler, nb::handle token, nb::handle virt) {
    nb::handle vals[5] = {self, shard_id, symbols, websocket_url, message_handler};
    // Booleans are refused by name because they pass the int check. Subclasses of int, list and
    // str are accepted here, while the provider's constructor wants the exact types.
    if (!PyLong_Check(vals[1].ptr()) || PyBool_Check(vals[1].ptr())) rt::raise_arg_type("shard_id", "int", vals[1]);
    if (!PyList_Check(vals[2].ptr())) rt::raise_arg_type("symbols", "list", vals[2]);
    if (!PyUnicode_Check(vals[3].ptr())) rt::raise_arg_type("websocket_url", "str", vals[3]);
    if (!token.is_none() && !PyUnicode_Check(token.ptr())) rt::raise_arg_type("token", "str", token);
    // Evaluated before the first attribute is set, since the truth test of an arbitrary object can
    // raise.
    bool on = truthy(virt);
    self.attr("shard_id") = vals[1];
    self.attr("symbols") = vals[2];
    self.attr("websocket_url") = vals[3];
    self.attr("message_handler") = vals[4];
    self.attr("token") = token;
    self.attr("enable_virtual_ticks") = nb::bool_(on);
    self.attr("ws") = nb::none();
    self.attr("client_id") = nb::none();
    self.attr("running") = nb::bool_(false);
    self.attr("task") = nb::none();
    self.attr("subscriptions") = nb::steal(PySet_New(nullptr));
    // Price and time of each symbol's last pulse under its normalised name, written together by
    // remember_pulse() and read by plan_virtual_ticks().
    self.attr("_last_price") = nb::dict();
    self.attr("_last_ts") = nb::dict();
    self.attr("_last_activity") = nb::none();
}

}  // namespace talvex::feedmux

NB_MODULE(feedmux, m) {
    using namespace talvex;
    using namespace talvex::feedmux;
    // Fills the C interface of the datetime module. The date macros and the timezone.utc
    // comparison used above read from it, so this has to come before them.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) rt::throw_current();
    m.doc() = "The market stream provider: one connection to the backend market WebSocket, ticks and virtual "
              "ticks, latest prices and bid-side marks, interval bars and the callbacks of its users.";
    // Has to precede the first use of a global name, since those lookups go through G.
    G.bind(m);

    const char *tick_fields[9] = {"symbol", "price", "volume", "timestamp", "high", "low", "open_price", "bid", "ask"};
    for (int k = 0; k < 9; ++k) S.tick_fields[k] = intern(tick_fields[k]);
    // Index 6, open_price, gets no name of its own: make_tick() sets it by index on the direct
    // path and leaves it out of the keyword call.
    S.s_symbol = S.tick_fields[0];
    S.s_price = S.tick_fields[1];
    S.s_volume = S.tick_fields[2];
    S.s_timestamp = S.tick_fields[3];
    S.s_high = S.tick_fields[4];
    S.s_low = S.tick_fields[5];
    S.s_bid = S.tick_fields[7];
    S.s_ask = S.tick_fields[8];
    S.k_type = intern("type");
    S.k_ticks = intern("ticks");
    S.k_prices = intern("prices");
    // The message uses the same words as the tick's fields for these keys, so one interned string
    // serves both roles.
    S.k_bid = S.s_bid;
    S.k_ask = S.s_ask;
    S.k_last = intern("last");
    S.k_price = S.s_price;
    S.k_current = intern("current");
    S.k_volume = S.s_volume;
    S.k_high = S.s_high;
    S.k_low = S.s_low;
    S.k_timestamp_ms = intern("timestamp_ms");
    S.k_message = intern("message");
    S.k_timestamp = S.s_timestamp;
    S.k_symbol = S.s_symbol;
    S.k_source = intern("source");
    S.t_market_ticks = intern("market_ticks");
    S.t_market_prices = intern("market_prices");
    S.t_ping = intern("ping");
    S.t_hb = intern("hb");
    S.t_error = intern("error");
    S.t_pong = intern("pong");
    S.t_virtual = intern("virtual");
    S.a_latest = intern("_latest_prices");
    S.a_marks = intern("_mtm_marks");
    S.a_aggregator = intern("_aggregator");
    S.a_bar_cbs = intern("_bar_close_callbacks");
    S.a_raw_cbs = intern("_raw_tick_callbacks");
    S.a_add_tick = intern("add_tick");
    S.a_last_price = intern("_last_price");
    S.a_last_ts = intern("_last_ts");
    S.a_enable_virtual = intern("enable_virtual_ticks");
    S.a_message_handler = intern("message_handler");
    S.a_running = intern("running");
    S.a_shard_id = intern("shard_id");
    S.a_ws = intern("ws");
    S.m_push = intern("_push_tick");
    S.m_ticks = intern("_handle_backend_ticks");
    S.m_prices = intern("_handle_backend_prices");
    S.m_emit = intern("_emit_virtual_ticks");
    // The direct path of make_tick() passes it to tp_new, which requires an argument tuple even
    // when there are no arguments.
    S.empty_tuple = PyTuple_New(0);

    // Imported when the module loads, as module globals looked up at each use.
    m.attr("asyncio") = rt::import("asyncio");
    m.attr("json") = rt::import("json");
    m.attr("os") = rt::import("os");
    m.attr("websockets") = rt::import("websockets");
    nb::object dt = rt::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");
    m.attr("sourcegate") = rt::import("talvex.data.sourcegate");
    m.attr("settings") = rt::import("talvex.config").attr("settings");
    nb::object candlesmith = rt::import("talvex.data.candlesmith");
    m.attr("AggregatedBar") = candlesmith.attr("AggregatedBar");
    m.attr("BarAggregator") = candlesmith.attr("BarAggregator");
    m.attr("TickData") = candlesmith.attr("TickData");
    // The class as it was at load. If the module's TickData is replaced later, the identity test
    // in make_tick() fails and the replacement is called.
    S.tick_cls = nb::object(candlesmith.attr("TickData")).release().ptr();
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);

    // Registers a module function with an explicit signature: the parameter names, how many are
    // required and the defaults of the others.
    auto fn = [&](const char *name, std::initializer_list<const char *> names, size_t required, nb::tuple defaults,
                  const char *doc, auto f, const auto &...extra) {
        nb::object cf = nb::cpp_function(f, nb::name(name), extra...);
        m.attr(name) = rt::signed_function(cf, name, names, required, std::move(defaults), kModule, doc);
    };
    // Letting None through to the body means that normalize() reports a wrong argument itself,
    // with the same message as for any other wrong type.
    fn("_normalize_symbol", {"symbol"}, 1, nb::tuple(), "The symbol without surrounding white space, in upper case.",
       [](nb::handle s) { return normalize(s); }, "symbol"_a.none());
    m.attr("_tick_from_backend_tick") = rt::signed_function(
        nb::cpp_function([](nb::handle symbol, nb::handle payload, nb::handle ts) {
            return tick_from_backend_tick(symbol, payload, ts);
        }, nb::name("_tick_from_backend_tick"), "symbol"_a.none(), "payload"_a.none(), nb::kw_only(), "ts"_a.none() = nb::none()),
        "_tick_from_backend_tick", {"symbol", "payload", "ts"}, 2, nb::make_tuple(nb::none()), kModule,
        "A TickData from one entry of a \"market_ticks\" message: the first of last, price and current as the "
        "price, volume, high, low, bid and ask; ts (UTC now when None) as its time.",
        2);
    // Taken back from the module after registration, so it is the very object that the global
    // lookup returns and the identity tests can succeed.
    S.own_tick_fn = nb::object(m.attr("_tick_from_backend_tick")).release().ptr();

    // ---- _KeepaliveConnection: the client connection, remembering when the
    // last keepalive answer (pong) arrived, in time.monotonic() seconds. The
    // library (pinned to 15.x) hands every pong frame to acknowledge_pings.
    S.time_module = rt::import("time").release().ptr();
    S.a_activity = intern("_last_activity");
    S.connection_base = nb::object(rt::import("websockets.asyncio.client").attr("ClientConnection")).release().ptr();
    {
        nb::dict cns;
        cns["__doc__"] = "A market-stream client connection whose `last_pong` is the time.monotonic() of the last "
                         "pong received (None before the first).";
        // A default on the class, so reading last_pong before the first pong gives None and not an
        // AttributeError.
        cns["last_pong"] = nb::none();
        cns["acknowledge_pings"] = rt::signed_method(
            kModule, "_KeepaliveConnection", "acknowledge_pings", "Acknowledge the pings a pong answers; note when.",
            {"self", "data"}, 2, nb::tuple(),
            [](nb::handle self, nb::handle data) {
                // The base class does its bookkeeping first; the time is noted only if that
                // succeeded. Without this call the library's own keepalive would not learn that
                // its ping was answered.
                nb::handle(S.connection_base).attr("acknowledge_pings")(self, data);
                self.attr("last_pong") = monotonic();
            },
            "self"_a.none(), "data"_a.none());
        nb::object cls = rt::make_class(kModule, "_KeepaliveConnection", nb::make_tuple(nb::handle(S.connection_base)), cns);
        m.attr("_KeepaliveConnection") = cls;
        // Handed to the library by shard_start(), which therefore creates connections of this
        // class even if the module attribute is replaced.
        S.connection_cls = cls.release().ptr();
    }

    // ---- _WebSocketShard
    nb::dict sns;
    sns["__doc__"] = "One connection to the backend market stream: answers pings, rewrites heartbeats, "
                     "interpolates virtual ticks between price pulses and hands every other message to its handler.";
    sns["__init__"] = rt::signed_method_kw(
        kModule, kShard, "__init__", "Keep the connection's settings; nothing is opened.",
        {"self", "shard_id", "symbols", "websocket_url", "message_handler", "token", "enable_virtual_ticks"}, 5, 5,
        nb::make_tuple(nb::none(), false), &shard_init, "self"_a.none(), "shard_id"_a.none(), "symbols"_a.none(),
        "websocket_url"_a.none(), "message_handler"_a.none(), nb::kw_only(), "token"_a.none() = nb::none(),
        "enable_virtual_ticks"_a.none() = false);
    // Registers a method that returns a coroutine. All its parameters are required, since the
    // count is that of the names and there are no defaults.
    auto coro_method = [&](nb::dict &ns, const char *cls, const char *name, std::initializer_list<const char *> names,
                           const char *doc, auto f, const auto &...extra) {
        ns[name] = rt::signed_method(kModule, cls, name, doc, names, names.size(), nb::tuple(), f, extra...);
    };
    coro_method(sns, kShard, "start", {"self"}, "Open the connection (the token in the query) and start the receive loop.",
                [](nb::object self) -> rt::Coro { return named(shard_start(self), "start", "_WebSocketShard.start"); }, "self"_a.none());
    coro_method(sns, kShard, "stop", {"self"}, "End the receive loop and close the connection.",
                [](nb::object self) -> rt::Coro { return named(shard_stop(self), "stop", "_WebSocketShard.stop"); }, "self"_a.none());
    coro_method(sns, kShard, "_receive_loop", {"self"}, "Read and handle messages until the stream ends or is stopped.",
                [](nb::object self) -> rt::Coro { return named(receive_loop(self), "_receive_loop", "_WebSocketShard._receive_loop"); }, "self"_a.none());
    coro_method(sns, kShard, "_emit_virtual_ticks", {"self", "symbol", "new_price", "new_ts"},
                "Hand the interpolated ticks between the symbol's previous pulse and this one to the handler.",
                [](nb::object self, nb::object symbol, nb::object price, nb::object ts) -> rt::Coro {
                    return named(emit_virtual_ticks(self, symbol, price, ts), "_emit_virtual_ticks",
                                 "_WebSocketShard._emit_virtual_ticks");
                },
                "self"_a.none(), "symbol"_a.none(), "new_price"_a.none(), "new_ts"_a.none());
    nb::object shard_cls = rt::make_class(kModule, kShard, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), sns);
    m.attr(kShard) = shard_cls;
    // Taken from the namespace the class was made of, so it is the raw object that a lookup on the
    // type finds as long as nobody replaces the method.
    S.own_emit = nb::object(sns["_emit_virtual_ticks"]).release().ptr();

    // ---- WebSocketStreamProvider
    nb::dict pns;
    pns["__doc__"] = "Market data of the LIVE and WARM_START modes from the backend market WebSocket: latest prices, "
                     "bid-side marks, interval bars and the callbacks of its users.";
    // With the limit below this gives the 100 symbols above which the constructor warns. They are
    // class attributes, so a subclass can set others.
    pns["MAX_SUBS_PER_SHARD"] = nb::int_(20);
    pns["MAX_SHARDS"] = nb::int_(5);
    // Evaluated once at load as the default mode, whereas the constructor reads TradingMode again
    // at each call to check the mode it was given.
    nb::object live = nb::handle(m.attr("sourcegate")).attr("TradingMode").attr("LIVE");
    pns["__init__"] = rt::signed_method(
        kModule, kProv, "__init__",
        "symbols: list of text or None; interval_minutes and max_bar_history: int; websocket_url and token: text "
        "or None; mode: TradingMode.LIVE or WARM_START.",
        {"self", "symbols", "interval_minutes", "max_bar_history", "websocket_url", "token", "mode"}, 1,
        nb::make_tuple(nb::none(), 15, 500, nb::none(), nb::none(), live), &provider_init, "self"_a.none(),
        "symbols"_a.none() = nb::none(), "interval_minutes"_a.none() = 15, "max_bar_history"_a.none() = 500,
        "websocket_url"_a.none() = nb::none(), "token"_a.none() = nb::none(), "mode"_a.none() = live);
    // Like coro_method, but for plain methods: the number of required arguments, which includes
    // self, and the defaults are given separately.
    auto method = [&](const char *name, std::initializer_list<const char *> names, size_t required, nb::tuple defaults,
                      const char *doc, auto f, const auto &...extra) {
        pns[name] = rt::signed_method(kModule, kProv, name, doc, names, required, std::move(defaults), f, extra...);
    };
    method("on_bar_close", {"self", "callback"}, 2, nb::tuple(), "Call `callback` with every closed AggregatedBar.",
           [](nb::handle self, nb::handle cb) { append_to(self, "_bar_close_callbacks", cb); }, "self"_a.none(),
           "callback"_a.none());
    method("on_raw_tick", {"self", "callback"}, 2, nb::tuple(), "Call `callback` with every tick (TickData).",
           [](nb::handle self, nb::handle cb) { append_to(self, "_raw_tick_callbacks", cb); }, "self"_a.none(),
           "callback"_a.none());
    method("on_error", {"self", "callback"}, 2, nb::tuple(), "Register an error callback (kept; never called).",
           [](nb::handle self, nb::handle cb) { append_to(self, "_error_callbacks", cb); }, "self"_a.none(),
           "callback"_a.none());
    method("add_symbols", {"self", "symbols"}, 2, nb::tuple(),
           "Add symbols (upper-cased) to the set the next start subscribes.", &add_symbols, "self"_a.none(),
           "symbols"_a.none());
    method("get_mtm_prices", {"self"}, 1, nb::tuple(), "A copy of the bid-side mark of every symbol.", &get_mtm_prices,
           "self"_a.none());
    method("get_latest_prices", {"self", "symbols"}, 1, nb::make_tuple(nb::none()),
           "Latest prices: all of them for None or [], else those of the listed symbols (keys as given).",
           &get_latest_prices, "self"_a.none(), "symbols"_a.none() = nb::none());
    method("get_latest_price", {"self", "symbol"}, 2, nb::tuple(), "The latest price of the symbol (any case), or None.",
           &get_latest_price, "self"_a.none(), "symbol"_a.none());
    method("get_bar_history", {"self", "symbol", "bars"}, 2, nb::make_tuple(nb::none()),
           "The aggregator's bar-history frame of the symbol as written.", &get_bar_history, "self"_a.none(),
           "symbol"_a.none(), "bars"_a.none() = nb::none());
    method("seed_historical_bars", {"self", "symbol", "historical_data", "interval_minutes"}, 3,
           nb::make_tuple(nb::none()),
           "Append past bars, from records keyed timestamp/Date/ts, open/Open, high/High, low/Low, close/Close/price "
           "and volume/Volume, to the symbol's history (upper case).",
           &seed_historical_bars, "self"_a.none(), "symbol"_a.none(), "historical_data"_a.none(),
           "interval_minutes"_a.none() = nb::none());
    method("seconds_since_activity", {"self"}, 1, nb::tuple(),
           "Seconds since the last frame or keepalive answer of the open connection; None while not connected.",
           &seconds_since_activity, "self"_a.none());
    // A property, so it is read without parentheses and computes its answer from the flags at each
    // access.
    pns["is_connected"] = rt::property(rt::method(kModule, kProv, "is_connected", [](nb::handle self) {
        return is_connected(self);
    }));
    coro_method(pns, kProv, "_push_tick", {"self", "tick"},
                "Update the latest price and mark, aggregate, and fire the bar-close and raw-tick callbacks.",
                [](nb::object self, nb::object tick) -> rt::Coro { return named(push_tick(self, tick), "_push_tick", "WebSocketStreamProvider._push_tick"); }, "self"_a.none(), "tick"_a.none());
    coro_method(pns, kProv, "_handle_shard_message", {"self", "data"}, "Dispatch one decoded message by its type.",
                [](nb::object self, nb::object data) -> rt::Coro { return named(handle_shard_message(self, data), "_handle_shard_message", "WebSocketStreamProvider._handle_shard_message"); }, "self"_a.none(),
                "data"_a.none());
    coro_method(pns, kProv, "_handle_backend_ticks", {"self", "data"}, "Push one tick per entry of a market_ticks message.",
                [](nb::object self, nb::object data) -> rt::Coro { return named(handle_backend_ticks(self, data), "_handle_backend_ticks", "WebSocketStreamProvider._handle_backend_ticks"); }, "self"_a.none(),
                "data"_a.none());
    coro_method(pns, kProv, "_handle_backend_prices", {"self", "data"},
                "Push one tick per priced symbol of a market_prices message.",
                [](nb::object self, nb::object data) -> rt::Coro { return named(handle_backend_prices(self, data), "_handle_backend_prices", "WebSocketStreamProvider._handle_backend_prices"); }, "self"_a.none(),
                "data"_a.none());
    coro_method(pns, kProv, "start", {"self"}, "Open the one connection for every symbol (once).",
                [](nb::object self) -> rt::Coro { return named(provider_start(self), "start", "WebSocketStreamProvider.start"); }, "self"_a.none());
    coro_method(pns, kProv, "stop", {"self"}, "Stop and forget every connection.",
                [](nb::object self) -> rt::Coro { return named(provider_stop(self), "stop", "WebSocketStreamProvider.stop"); }, "self"_a.none());
    nb::object prov_cls = rt::make_class(kModule, kProv, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), pns);
    m.attr(kProv) = prov_cls;
    // The four descriptors that own_method() and native_provider() compare against. They have to
    // be set before a message arrives, because a null here would match no method and send
    // everything down the awaited path.
    S.own_push = nb::object(pns["_push_tick"]).release().ptr();
    S.own_ticks = nb::object(pns["_handle_backend_ticks"]).release().ptr();
    S.own_prices = nb::object(pns["_handle_backend_prices"]).release().ptr();
    S.own_shard_msg = nb::object(pns["_handle_shard_message"]).release().ptr();

    nb::list all;
    // A star import brings in the provider alone; the shard and the helper functions remain
    // reachable through the module.
    all.append(kProv);
    m.attr("__all__") = all;
}
