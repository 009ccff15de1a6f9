// Client of the PSX Terminal REST API: quotes, klines, reference data, index
// values and market statistics of the Pakistan Stock Exchange.
//
// PSXTerminalService is synchronous. Every request goes through one HTTP
// session, leaves a pacing step at least 0.6 s after the previous one of the
// same client (the service allows 100 requests a minute per address), is
// retried with back-off on 503, 429 and time-outs, and must come back as the
// service's JSON envelope {"success": ..., "data": ...}. Answers are kept in the
// shared TTL cache under "kind::part::..." keys; a quote also sits in a
// one-second memory in front of that cache.
//
// Module globals (time, requests, logger, SQLiteCache, the exceptions, the
// lifetimes) are looked up at each use, so callers and tests can rebind them;
// the class's methods reach one another through the instance.
#include "core/epochtext.hpp"
#include "core/iso8601.hpp"
#include "core/urlpath.hpp"
#include "rt/ascii_text.hpp"
#include "rt/cachekey.hpp"
#include "rt/envint.hpp"
#include "rt/global_name.hpp"
#include "rt/lookup.hpp"
#include "rt/mapget.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::quotedesk {
// Serves as the logger's name and as the module path given to the functions and to the class at
// load.
constexpr const char *kModule = "talvex.data.quotedesk";
constexpr const char *kClass = "PSXTerminalService";
constexpr const char *kDefaultBaseUrl = "https://psxterminal.com/api";
// Set on the session's headers at construction, so it goes out with the requests made through that
// session.
constexpr const char *kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// 60 seconds divided by 100 requests gives 0.6. The constructor copies it into
// _min_request_interval and pace reads that attribute, so one client's spacing can be changed
// without touching the others.
constexpr double kMinRequestInterval = 0.6;
// In seconds, compared with a strict "less than": a quote stored at 100.0 is served at 100.9 and
// is a miss at 101.0.
constexpr double kMemoryWindow = 1.0;

// Bound to the module at the start of loading. The lookups through it need that binding first,
// which is why G.bind runs before the rest of the set-up.
rt::Globals G;
static rt::GlobalName kTime("time"), kLogger("logger"), kRequests("requests");

// ---------------------------------------------------------------- small helpers

using rt::text;
using rt::str_of;
using rt::truthy;
using rt::error_text;

// The level is the name of a logger method. The message is passed complete and without arguments,
// so the logging module does not apply its % formatting and a percent sign in a URL or an error
// text does no harm.
static void log(const char *level, const std::string &message) { kLogger.get(G).attr(level)(text(message)); }

// The exception class is read from the module global at the moment of raising. Marked noreturn, so
// callers need no return after it.
[[noreturn]] static void raise_provider_error(const std::string &message, nb::handle cause = nb::handle()) {
    rt::raise(G.get("DataProviderError"), message, cause);
}

// The original time module and its time(), to tell a replaced clock apart.
struct Clock {
    // These hold references for the life of the process, because now_seconds compares addresses:
    // if an original object were freed, another object could later be given the same address.
    PyObject *module = nullptr, *time = nullptr, *name = nullptr;  // deliberately leaked
};
static Clock clock_ref;

// time.time() through the module global: while both are the originals the
// clock is read here directly, and a replaced one (a test's patch) is called.
static double now_seconds() {
    // Two identity tests come before the direct read: the global must still be the original
    // module, and that module's "time" entry must still be the original function. Patching either
    // one sends the call through Python.
    nb::object mod = kTime.get(G);
    if (mod.ptr() == clock_ref.module) {
        PyObject *own = PyDict_GetItemWithError(PyModule_GetDict(mod.ptr()), clock_ref.name);
        if (own == clock_ref.time) {
            // This is wall-clock time, as time.time() gives, so it can step backwards. pace allows
            // for that when it works out its wait.
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
        }
        // A null entry without an error means that the name is gone from the module. The attribute
        // access below then reports that in the usual way.
        if (!own && PyErr_Occurred()) rt::throw_current();
        nb::object t = mod.attr("time")();
        double v = PyFloat_AsDouble(t.ptr());
        // -1.0 is both a possible reading and the C API's error mark, so the error flag decides
        // between the two.
        if (v == -1.0 && PyErr_Occurred()) rt::throw_current();
        return v;
    }
    nb::object t = mod.attr("time")();
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) rt::throw_current();
    return v;
}

// Looked up through the same global as the clock, so a test that replaces time controls the waits
// along with the readings.
static void sleep_for(double seconds) { kTime.get(G).attr("sleep")(seconds); }

// payload.get(key) on a JSON object (any other value fails as .get would).
// Interned key texts, one per literal (payload fields and answer keys are
// read and written per row, so they are not built again each time).
// A small open-addressed table keyed by the literal's address (the module
// uses fewer than 200 of them), filled under the GIL; the texts are
// deliberately leaked.
static PyObject *key(const char *k) {
    // Because a slot is found by address and not by content, k must be a literal or have the same
    // lifetime. A reused buffer could keep its address while its text changed, and would then get
    // the old text back.
    constexpr size_t kSlots = 512;
    static const char *literals[kSlots];
    static PyObject *texts[kSlots];
    // The low three bits are dropped and nine are kept: address 0x1008 gives 513, and masking with
    // 511 gives slot 1. A taken slot moves the search on by one. The probe ends only because the
    // table is never full, so keep kSlots well above the number of literals.
    size_t i = ((uintptr_t)k >> 3) & (kSlots - 1);
    while (literals[i] && literals[i] != k) i = (i + 1) & (kSlots - 1);
    if (literals[i]) return texts[i];
    // The text is made before the slot is filled, so a failure here leaves the slot free and a
    // later call can try again.
    PyObject *s = PyUnicode_InternFromString(k);
    if (!s) rt::throw_current();
    literals[i] = k;
    texts[i] = s;
    return s;
}

// payload.get(field, dflt) on a JSON object; any other value goes through
// its own get() and fails as that would (a list has none).
static nb::object get_or(nb::handle payload, const char *field, nb::handle dflt) {
    // Only an exact dict takes the short path. A subclass may define its own get(), and that one
    // must be used.
    if (PyDict_CheckExact(payload.ptr())) {
        PyObject *v = PyDict_GetItemWithError(payload.ptr(), key(field));
        if (!v && PyErr_Occurred()) rt::throw_current();
        // The default stands in for an absent key only. A field that is present with the value
        // None comes back as None.
        return nb::borrow(v ? v : dflt.ptr());
    }
    return rt::mapping_get(payload, field, dflt);
}
// Absent and null fields both read as None here. Code that has to tell them apart uses has().
static nb::object get(nb::handle payload, const char *field) { return get_or(payload, field, Py_None); }

// out[k] = value with an interned key.
template <typename V>
static void put(nb::dict &out, const char *k, V &&value) {
    nb::object v;
    // Values that are already Python objects get a new reference, while plain C++ values such as
    // texts and integers are converted first. Both end up as an owned object for the insertion.
    if constexpr (std::is_convertible_v<V, nb::handle>)
        v = nb::borrow(nb::handle(value));
    else
        v = nb::cast(std::forward<V>(value));
    if (PyDict_SetItem(out.ptr(), key(k), v.ptr()) < 0) rt::throw_current();
}
// out[key] = source.get(field) for each (key, field) pair, in order.
struct Copy {
    // The first name is the one in the answer and the second the one in the service's payload, so
    // {"price", "close"} stores the payload's close under price.
    const char *key;
    const char *field;
};
static void copy_fields(nb::dict &out, nb::handle source, std::initializer_list<Copy> pairs) {
    // A field missing from the source is stored as None instead of being skipped. The answers
    // therefore keep their full set of keys, which the shape test of cached values looks for.
    for (const Copy &c : pairs) put(out, c.key, get(source, c.field));
}

static bool has(nb::handle mapping, const char *key) {
    // Tests for the key itself, so a field present with a null value counts as present.
    int r = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

// Follows Python's float(): a numeric text such as "12.5" is accepted, while None or other text
// raises. It can therefore run any object's own conversion.
static nb::object as_float(nb::handle v) {
    nb::object f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid()) rt::throw_current();
    return f;
}
static double to_double(nb::handle v) { return PyFloat_AS_DOUBLE(as_float(v).ptr()); }

// A service percentage given as a fraction, times 100, keeping its number
// kind (an integer stays an integer). Text is refused rather than repeated.
static nb::object times100(nb::handle value, const char *field) {
    // Python would repeat a text, turning "0.5" into 300 characters, so anything but an integer or
    // a float stops here. With numbers, 0.5 becomes 50.0 and 2 becomes 200.
    if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) {
        // None is separated out so that its message reads like the one Python gives for None *
        // 100.
        if (value.is_none())
            rt::raise_type_error("unsupported operand type(s) for *: 'NoneType' and 'int'");
        rt::raise_type_error(std::string(field) + " is not a number: " + str_of(nb::repr(value)));
    }
    nb::object out = nb::steal(PyNumber_Multiply(value.ptr(), nb::int_(100).ptr()));
    if (!out.is_valid()) rt::throw_current();
    return out;
}

// source["changePercent"] (0 when absent) as a percentage.
static nb::object change_percent_of(nb::handle source) {
    // The 0 covers an absent field only. A changePercent that is present but null still reaches
    // times100 and raises a TypeError.
    return times100(get_or(source, "changePercent", nb::int_(0)), "changePercent");
}

// The text as one percent-encoded URL path segment; "." and ".." would move
// the request to another path of the service and are refused.
static std::string segment(nb::handle s) {
    // raw is a view into the UTF-8 form that the string object keeps, so it is valid only as long
    // as s is. A text that has no UTF-8 form, such as a lone surrogate, raises here.
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!utf8) rt::throw_current();
    std::string_view raw(utf8, (size_t)n);
    if (core::urlpath::is_dot_segment(raw))
        raise_provider_error("Invalid symbol for PSX Terminal request: " + str_of(nb::repr(s)));
    return core::urlpath::encode_segment(raw);
}

static nb::object check_symbol(const char *name, nb::handle s) {
    // None is not a text and is refused too, so optional arguments have to be tested for None
    // before this call.
    if (!PyUnicode_Check(s.ptr())) rt::raise_arg_type(name, "str", s);
    return nb::borrow(s);
}

// ISO 8601 text in UTC of epoch seconds, as datetime.isoformat() writes it.
static nb::object iso_utc(nb::handle epoch_seconds) {
    // The time zone is given explicitly, so the text carries its offset and does not depend on the
    // machine's zone: 0 gives 1970-01-01T00:00:00+00:00.
    nb::object dt = rt::import("datetime");
    return dt.attr("datetime")
        .attr("fromtimestamp")(epoch_seconds, dt.attr("timezone").attr("utc"))
        .attr("isoformat")();
}

// The synthetic bid and ask around a last price, from the fill-price helpers
// (looked up at the call, so a replaced helper is honoured).
static std::pair<nb::object, nb::object> synthetic_pair(double last) {
    nb::object fn = rt::import("talvex.data.fillskew").attr("synthetic_bid_ask_from_last");
    // Any iterable result is accepted and turned into a tuple. The size has to be tested before
    // the two items are read, because PyTuple_GET_ITEM checks no bounds.
    nb::object pair = nb::steal(PySequence_Tuple(fn(last).ptr()));
    if (!pair.is_valid()) rt::throw_current();
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) rt::raise_value_error("expected a (bid, ask) pair");
    return {as_float(PyTuple_GET_ITEM(pair.ptr(), 0)), as_float(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

// ---------------------------------------------------------------- market segment

// "BNB" (bills and bonds: "P" then a digit) or "REG".
static bool is_bnb(nb::handle symbol) {
    // None and empty input become an empty text, which is too short for the test below and so
    // counts as not BNB.
    nb::object s = symbol.is_none() || !truthy(symbol) ? nb::object(nb::str("")) : nb::borrow(symbol);
    nb::object norm = rt::upper_text(s.attr("strip")());
    PyObject *o = norm.ptr();
    // Only the first two characters decide: " p12abc" is trimmed and upper-cased to "P12ABC" and
    // matches, while "PAB" fails on its second character. The length test keeps both reads inside
    // the text.
    if (PyUnicode_GET_LENGTH(o) < 2) return false;
    return PyUnicode_READ_CHAR(o, 0) == 'P' && Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(o, 1));
}

static nb::object psx_ticks_market(nb::handle symbol) {
    // None is let through on purpose and gives "REG". Any other value that is not text raises.
    if (!symbol.is_none() && !PyUnicode_Check(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    return nb::str(is_bnb(symbol) ? "BNB" : "REG");
}

// ---------------------------------------------------------------- kline time rules

constexpr std::array<const char *, 6> kTimeframes = {"1m", "5m", "15m", "1h", "4h", "1d"};

// Default lookback of a normalised timeframe, in seconds.
static long long default_lookback(const std::string &tf) {
    // In days: 5 for 1m, 20 for 5m, 60 for 15m, 150 for 1h, 540 for 4h and 100 for the final
    // return, which serves 1d. An unknown token would also get the 100 days, so callers normalise
    // first.
    if (tf == "1m") return 432000;
    if (tf == "5m") return 1728000;
    if (tf == "15m") return 5184000;
    if (tf == "1h") return 12960000;
    if (tf == "4h") return 46656000;
    return 8640000;
}

static bool is_timeframe(nb::handle lowered) {
    // The comparison is exact, so the caller must have trimmed and lower-cased the text already.
    for (const char *t : kTimeframes)
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), t) == 0) return true;
    return false;
}

static std::string normalize_interval(nb::handle interval) {
    // An unknown timeframe is not an error: " 1H " becomes "1h", while None and "1w" both become
    // "1d". Only a value that is neither None nor text raises.
    if (interval.is_none()) return "1d";
    if (!PyUnicode_Check(interval.ptr())) rt::raise_arg_type("interval", "str", interval);
    nb::object tf = interval.attr("strip")().attr("lower")();
    return is_timeframe(tf) ? nb::cast<std::string>(tf) : std::string("1d");
}

// For these three, fetch_historical sends a limit and no dates, so a caller's start and end have
// no effect on the request.
static bool omit_start(const std::string &tf) { return tf == "1h" || tf == "4h" || tf == "1d"; }

static bool all_ascii_digits(nb::handle s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    // An empty text is not a number. Signs, decimal points and digits of other scripts fail as
    // well, so a text that passes can be given to int() directly.
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s.ptr(), i);
        if (c < '0' || c > '9') return false;
    }
    return true;
}

static nb::object int_of(nb::handle v) {
    // As int() does: 1.9 becomes 1, a digit text is parsed, and NaN or infinity raises.
    nb::object i = nb::steal(PyNumber_Long(v.ptr()));
    if (!i.is_valid()) rt::throw_current();
    return i;
}

// Values below 10^12 are seconds; the query wants milliseconds.
static bool less(nb::handle a, long long b) {
    // Compared as Python integers, so a value too large for a C integer is still ordered
    // correctly.
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), Py_LT);
    if (r < 0) rt::throw_current();
    return r == 1;
}

static nb::object as_millis_text(nb::object n) {
    // 1700000000 becomes 1700000000000, and a value already that large stays as it is. The
    // boundary, read as milliseconds, lies in September 2001, so earlier millisecond times are
    // taken for seconds and multiplied.
    if (less(n, 1000000000000LL)) n = n * nb::int_(1000);
    return nb::str(n);
}

static nb::object utc() { return rt::import("datetime").attr("timezone").attr("utc"); }

// int(dt.timestamp() * 1000) of a date-time, naive ones read as UTC.
static nb::object datetime_millis(nb::handle dt) {
    // timestamp() on a naive date-time would use the machine's local zone, so UTC is attached
    // first. An aware date-time keeps its own zone and its instant.
    nb::object aware = dt.attr("tzinfo").is_none() ? dt.attr("replace")("tzinfo"_a = utc()) : nb::borrow(dt);
    double seconds = nb::cast<double>(aware.attr("timestamp")());
    return nb::steal(PyLong_FromDouble(seconds * 1000.0));
}

// A date-time from the fixed ISO grammar (no "Z"), or an invalid object;
// with `offset_as_utc` the text's offset is replaced by UTC, not applied.
static nb::object parse_iso(nb::handle s, bool offset_as_utc) {
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!utf8) {
        // Text without a UTF-8 form counts as "not a date", so the pending error is cleared.
        // Callers test the returned object with is_valid().
        PyErr_Clear();
        return nb::object();
    }
    std::optional<core::iso8601::DateTime> p = core::iso8601::parse(std::string_view(utf8, (size_t)n));
    if (!p) return nb::object();
    nb::object dt = rt::import("datetime");
    nb::object tz = utc();
    // For 2024-01-02T10:00:00+05:00 the offset is normally applied, which gives 05:00 UTC. With
    // offset_as_utc set, the same text is read as 10:00 UTC.
    if (p->has_offset && !offset_as_utc)
        tz = dt.attr("timezone")(dt.attr("timedelta")("seconds"_a = p->offset_seconds,
                                                       "microseconds"_a = p->offset_microseconds));
    return dt.attr("datetime")(p->year, p->month, p->day, p->hour, p->minute, p->second, p->microsecond,
                               "tzinfo"_a = tz);
}

static nb::object to_query_ts(nb::handle value) {
    // The cases run from the most specific to the least: date-time, number, then text. None is the
    // answer for "no usable time", and the callers choose what to do with it.
    if (value.is_none()) return nb::none();
    if (PyObject_IsInstance(value.ptr(), rt::import("datetime").attr("datetime").ptr()) == 1)
        return nb::str(datetime_millis(value));
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        nb::object n = int_of(value);
        // Tested after truncation, so 0.5 becomes 0 and counts as no time, as zero and negative
        // numbers do.
        if (less(n, 1)) return nb::none();
        return as_millis_text(n);
    }
    if (!PyUnicode_Check(value.ptr())) return nb::none();
    nb::object s = value.attr("strip")();
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return nb::none();
    if (is_timeframe(s.attr("lower")())) return nb::none();
    // Digits are read as an epoch value before the ISO parser is tried, so "20240102" is not the
    // compact form of a date: it counts as seconds and gives "20240102000".
    if (all_ascii_digits(s)) return as_millis_text(int_of(s));
    // The parser's grammar has no "Z", so it is rewritten as the equal offset +00:00 first.
    nb::object dt = parse_iso(s.attr("replace")("Z", "+00:00"), false);
    if (!dt.is_valid()) return nb::none();
    return nb::str(datetime_millis(dt));
}

// The "end" of a kline query: like a start, except that a date alone (no time
// of day) stands for its whole day, so its bars are asked for up to the last
// millisecond of that day in UTC. A date-time keeps its instant.
static nb::object to_end_query_ts(nb::handle value) {
    nb::object ts = to_query_ts(value);
    // Only text can be a bare date, and ts is text only when the value could be read. All other
    // cases keep the result of to_query_ts.
    if (!PyUnicode_Check(value.ptr()) || !PyUnicode_Check(ts.ptr())) return ts;
    nb::object s = value.attr("strip")();
    // Ten characters is the length of YYYY-MM-DD, and the digit test keeps out a ten-digit epoch
    // value. "2024-01-02" is 1704153600000 at midnight and becomes 1704239999999, its last
    // millisecond.
    if (PyUnicode_GET_LENGTH(s.ptr()) != 10 || all_ascii_digits(s)) return ts;
    return nb::str(int_of(ts) + nb::int_(86400000LL - 1));
}

static nb::object default_start_ms(const std::string &tf) {
    // With the clock at 1704153600, "1m" goes back 432000 seconds and gives "1703721600000". The
    // clock is the replaceable one, so a test can fix this result.
    double seconds = now_seconds() - (double)default_lookback(tf);
    return nb::str(nb::steal(PyLong_FromDouble(seconds * 1000.0)));
}

static nb::object resolve_start_ms(nb::handle start, const std::string &tf) {
    // A start that cannot be read is not reported: it falls back to the default lookback just as a
    // missing one does.
    nb::object ts = to_query_ts(start);
    if (PyUnicode_Check(ts.ptr()) && PyUnicode_GET_LENGTH(ts.ptr()) > 0) return ts;
    return default_start_ms(tf);
}

// The bar time of a kline in milliseconds; anything unreadable is 0.
static nb::object bar_millis(nb::handle raw) {
    auto zero = [] { return nb::object(nb::int_(0)); };
    try {
        if (raw.is_none()) return zero();
        // The number is taken as milliseconds as it stands. Unlike as_millis_text, this path does
        // not scale small values up from seconds.
        if (PyLong_Check(raw.ptr()) || PyFloat_Check(raw.ptr())) return int_of(raw);
        if (PyUnicode_Check(raw.ptr())) {
            nb::object s = raw.attr("strip")();
            if (all_ascii_digits(s)) return int_of(s);
            // Covers texts such as "1.7e12" that are numbers but not plain digits. A failed
            // attempt leaves a Python error set, which must be cleared before the ISO parser makes
            // further calls.
            nb::object f = nb::steal(PyFloat_FromString(s.ptr()));
            if (f.is_valid()) return int_of(f);
            PyErr_Clear();
            nb::object dt = parse_iso(s, true);
            return dt.is_valid() ? datetime_millis(dt) : zero();
        }
        return int_of(raw);
    } catch (nb::python_error &e) {
        // Ordinary conversion failures become 0, so one bad time does not lose the whole list of
        // bars. Errors that is_ordinary rejects are passed on.
        if (!rt::is_ordinary(e)) throw;
        return zero();
    }
}

// "Date" of a bar: the UTC ISO text of its time; a time no date can hold fails.
static nb::object bar_date(nb::handle ms_obj) {
    // An integer too large for long long sets the overflow flag and returns -1 without raising.
    // Both the flag and the error state therefore have to be looked at.
    int overflow = 0;
    long long ms = PyLong_AsLongLongAndOverflow(ms_obj.ptr(), &overflow);
    if (ms == -1 && PyErr_Occurred()) rt::throw_current();
    // The range is tested before formatting, so the formatter is given only times within its
    // limits. The error stops the whole history fetch, as fetch_historical does not catch it.
    if (overflow || ms < core::epochtext::kMinMillis || ms > core::epochtext::kMaxMillis)
        rt::raise(PyExc_ValueError, "year is out of range for bar time " + str_of(ms_obj));
    char buf[40];
    char *end = core::epochtext::format_utc_millis(ms, buf);
    return nb::str(buf, (size_t)(end - buf));
}

// ---------------------------------------------------------------- transport

// Leaves at least _min_request_interval after the previous call of this
// client, holding _request_lock across the wait (threading.Lock releases the
// GIL while blocked; time.sleep releases it while sleeping).
static void pace(nb::handle self) {
    // The lock is fetched once, so the object that is released is the one that was acquired, even
    // if the attribute is rebound during the wait.
    nb::object lock = self.attr("_request_lock");
    lock.attr("acquire")();
    try {
        double interval = nb::cast<double>(as_float(self.attr("_min_request_interval")));
        // With an interval of 0.6 and 0.25 s elapsed, the wait is 0.35 s. If the clock went back
        // 10 s, the plain difference would be 10.6 s and the cap below brings it to 0.6 s.
        double elapsed = now_seconds() - nb::cast<double>(as_float(self.attr("_last_request_time")));
        // A clock that stepped back never makes the wait longer than the interval.
        if (elapsed < interval) sleep_for(std::min(interval - elapsed, interval));
        // Stamped after the sleep and before the lock is released, so the next thread measures
        // from this departure. The request itself runs without the lock: answers may overlap while
        // the starts stay apart.
        nb::setattr(self, "_last_request_time", nb::float_(now_seconds()));
    } catch (...) {
        // The attributes, the clock and the sleep can all raise. Without this release, the
        // client's next request would wait for the lock for ever.
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

static std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// The body of an answer, read under one deadline for the whole attempt. The
// HTTP library's time-out bounds each read, so a server trickling its body a
// byte at a time could otherwise keep one attempt going far beyond `timeout`:
// here each read waits at most for what is left of the attempt, and when
// nothing is left the attempt fails as a read time-out. The body is then the
// answer's content as the library would have read it. An answer that is not
// the library's own (a stand-in without a raw stream) is left as it is.
using Steady = std::chrono::steady_clock;
static void read_body(nb::handle resp, nb::handle requests, Steady::time_point deadline, nb::handle timeout) {
    nb::object exceptions = requests.attr("exceptions");
    int real = PyObject_IsInstance(resp.ptr(), nb::object(requests.attr("models").attr("Response")).ptr());
    if (real < 0) rt::throw_current();
    // The library keeps _content as False until the body has been read. Any other value means that
    // the content is already there and the stream must not be read again.
    if (!real || !nb::object(resp.attr("_content")).is(nb::bool_(false))) return;
    nb::object raw = resp.attr("raw");
    // read1 returns what has arrived instead of waiting for a full block, so the loop gets control
    // back between pieces and can look at the deadline. A raw stream without it is left for the
    // library to read later.
    nb::object read = rt::getattr_opt(raw, "read1");
    if (!read.is_valid()) return;
    nb::object connection = rt::getattr_opt(raw, "connection");
    // The socket is looked for so that its time-out can be shortened before a read. When it cannot
    // be reached, the deadline is still tested between reads.
    nb::object sock = connection.is_valid() && !connection.is_none() ? rt::getattr_opt(connection, "sock") : nb::object();
    nb::object urllib3_errors = rt::import("urllib3.exceptions");
    nb::list chunks;
    while (true) {
        // Worked out again for each read: with a 30 s limit and 12 s gone, the next read may wait
        // 18 s. A steady clock is used, so changes to the system time do not move the deadline.
        double left = std::chrono::duration<double>(deadline - Steady::now()).count();
        nb::object failure;
        if (left <= 0) {
            failure = exceptions.attr("ReadTimeout")(
                text("Read timed out: no complete answer within " + str_of(timeout) + " seconds"));
        } else {
            // The session's own time-out applies to each read separately. Lowering it to the time
            // left makes the reads together respect the one deadline.
            if (sock.is_valid() && !sock.is_none()) sock.attr("settimeout")(left);
            try {
                nb::object chunk = read(65536, "decode_content"_a = true);
                // An empty piece marks the end of the body and is the loop's only normal way out.
                // A failure leaves through the close and raise below.
                if (!truthy(chunk)) break;
                chunks.append(chunk);
                continue;
            } catch (nb::python_error &e) {
                // the library's own errors while reading a body, as it reports them
                nb::handle err = e.value();
                if (e.matches(urllib3_errors.attr("ReadTimeoutError")) || e.matches(PyExc_TimeoutError))
                    failure = exceptions.attr("ReadTimeout")(err);
                else if (e.matches(urllib3_errors.attr("ProtocolError")))
                    failure = exceptions.attr("ChunkedEncodingError")(err);
                else if (e.matches(urllib3_errors.attr("DecodeError")))
                    failure = exceptions.attr("ContentDecodingError")(err);
                else if (e.matches(urllib3_errors.attr("SSLError")))
                    failure = exceptions.attr("SSLError")(err);
                else
                    throw;
            }
        }
        // The answer is only partly read, so it is closed before the error is raised and its
        // connection is not kept for another request.
        resp.attr("close")();
        // Raised as a Python exception of the library's own class, so make_request sorts it as it
        // would one from session.get: ReadTimeout is a Timeout and is retried, while the others
        // are RequestExceptions and end the call.
        PyErr_SetObject((PyObject *)Py_TYPE(failure.ptr()), failure.ptr());
        rt::throw_current();
    }
    // Both fields are set, so that json() and the content property use these bytes and do not go
    // back to the drained stream.
    resp.attr("_content") = nb::bytes("").attr("join")(chunks);
    resp.attr("_content_consumed") = nb::bool_(true);
}

static nb::object make_request(nb::handle self, nb::handle endpoint_h, nb::handle params, nb::handle max_retries_h) {
    std::string endpoint = rt::arg_str("endpoint", endpoint_h);
    if (!params.is_none() && !PyDict_Check(params.ptr())) rt::raise_arg_type("params", "dict", params);
    long long max_retries = rt::arg_int("max_retries", max_retries_h);
    // Plain joining, with no slash added or removed: the endpoint brings its leading "/", and the
    // base URL should end without one.
    nb::object url = self.attr("base_url") + nb::borrow(endpoint_h);
    std::string attempts = std::to_string(max_retries);

    // Paced once per call and not per attempt. The retries below wait for at least 1 s of their
    // own, which is more than the default interval.
    pace(self);

    nb::object requests = kRequests.get(G);
    nb::object exceptions = requests.attr("exceptions");
    nb::object session = self.attr("session");
    nb::object timeout = self.attr("timeout");
    // max_retries is the number of attempts in total, so 5 means at most five requests and four
    // waits. With 0 or less the loop is skipped and the error at the end is raised.
    for (long long a = 0; a < max_retries; ++a) {
        bool last = a == max_retries - 1;
        std::string attempt_of = std::to_string(a + 1) + "/" + attempts;
        nb::object resp;
        try {
            Steady::time_point deadline = Steady::now();
            // The attribute can be rebound to something that is not a number, such as a pair of
            // time-outs. That counts as 0 here, so no deadline is kept and the library applies the
            // value itself.
            double seconds = PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr()) ? PyFloat_AsDouble(timeout.ptr()) : 0;
            if (seconds == -1.0 && PyErr_Occurred()) rt::throw_current();
            // Infinite and NaN values have to be kept out, because converting them to a clock
            // duration is undefined.
            bool limited = seconds > 0 && std::isfinite(seconds);
            if (limited) deadline += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
            // With a deadline the body is left unread by asking for a stream, so read_body can
            // fetch it piece by piece. Without one the library reads the body within this call.
            resp = session.attr("get")(url, "params"_a = params, "timeout"_a = timeout, "stream"_a = limited);
            if (limited) read_body(resp, requests, deadline, timeout);
        } catch (nb::python_error &e) {
            // Timeout is a subclass of RequestException, so it has to be tested first. In the
            // other order a time-out would end the call at once instead of being retried.
            if (e.matches(exceptions.attr("Timeout"))) {
                if (last) raise_provider_error("Request timeout for " + endpoint, e.value());
                log("warning", "Timeout for " + endpoint + ", retrying (attempt " + attempt_of + ")");
                sleep_for(1.0);
                continue;
            }
            if (e.matches(exceptions.attr("RequestException")))
                raise_provider_error("Request failed for " + endpoint + ": " + error_text(e), e.value());
            throw;
        }

        long status = nb::cast<long>(resp.attr("status_code"));
        // This is the range in which raise_for_status raises. Other statuses go on to the JSON
        // check.
        if (status >= 400 && status <= 599) {
            // The client's own description: status, reason and URL.
            nb::object failure;
            try {
                // Called for the exception it raises, which becomes the cause of the provider
                // error. The next line runs only if it returned normally, and builds an equivalent
                // so that a cause is always there.
                resp.attr("raise_for_status")();
                failure = exceptions.attr("HTTPError")(nb::str(("HTTP status " + std::to_string(status) +
                                                                " for url: " + str_of(url)).c_str()));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                failure = nb::borrow(e.value());
            }
            // A missing resource will not appear on a second try, so a 404 ends the call on the
            // first attempt.
            if (status == 404) {
                log("warning", "Data not found for " + endpoint + " (404)");
                raise_provider_error("Data not found: " + endpoint, failure);
            }
            if (status == 503) {
                if (last) {
                    log("error", "Max retries exceeded for " + endpoint + " after " + attempts + " attempts");
                    raise_provider_error("Service unavailable (503) for " + endpoint + " after " + attempts + " retries",
                                         failure);
                }
                // The wait doubles from 1 s: attempts 1 to 4 of five wait 1, 2, 4 and 8 s, 15 s in
                // all, and the fifth raises. The cap at 1000 keeps the power within what a double
                // can hold.
                double backoff = std::ldexp(1.0, (int)std::min<long long>(a, 1000));
                log("warning", "Service unavailable (503) for " + endpoint + ", retrying in " + one_decimal(backoff) +
                                   "s (attempt " + attempt_of + ")");
                sleep_for(backoff);
                continue;
            }
            if (status == 429) {
                if (last) raise_provider_error("Rate limit exceeded (429) for " + endpoint, failure);
                // Three times the doubling used for 503: 3, 6, 12 and 24 s over five attempts, 45
                // s in all. Python integers are used, so the power cannot overflow as a C integer
                // would.
                nb::object backoff = nb::int_(3) * nb::steal(PyNumber_Power(nb::int_(2).ptr(), nb::int_(a).ptr(), Py_None));
                log("warning", "Rate limit exceeded (429) for " + endpoint + ", waiting " + str_of(backoff) + "s");
                sleep_for(nb::cast<double>(as_float(backoff)));
                continue;
            }
            // Reached by the statuses from 400 to 599 that have no branch above. They are not
            // retried.
            raise_provider_error("Request failed for " + endpoint + ": " + str_of(failure), failure);
        }

        nb::object body;
        try {
            body = resp.attr("json")();
        } catch (nb::python_error &e) {
            // nesting deeper than the decoder follows is as undecodable as a syntax error
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))
                raise_provider_error("Invalid JSON response from " + endpoint, e.value());
            if (e.matches(exceptions.attr("RequestException")))
                raise_provider_error("Request failed for " + endpoint + ": " + error_text(e), e.value());
            throw;
        }
        // A top-level list or number raises a TypeError and not a DataProviderError. Callers that
        // catch only the latter, such as fetch_info, let it through.
        if (!PyDict_Check(body.ptr()))
            rt::raise_type_error("Expected a JSON object from " + endpoint + ", got " + rt::py_type_name(body));
        if (!truthy(get(body, "success"))) raise_provider_error("API returned success=false for " + endpoint);
        // body owns data, so a reference is taken before body goes away on return. A "data" field
        // that is null comes back as None, and only a missing one becomes {}.
        PyObject *data = PyDict_GetItemString(body.ptr(), "data");
        return data ? nb::borrow(data) : nb::object(nb::dict());
    }
    // Each last attempt returns or raises inside the loop, so this line is reached only when
    // max_retries allowed no attempt at all.
    raise_provider_error("Failed to fetch " + endpoint + " after " + attempts + " attempts");
}

// self._make_request(endpoint) or (endpoint, params), through the instance.
static nb::object request(nb::handle self, const std::string &endpoint) {
    // Called as an attribute of the instance, so a replaced _make_request is used here as well.
    // params and max_retries keep their defaults.
    return self.attr("_make_request")(text(endpoint));
}
static nb::object request(nb::handle self, const std::string &endpoint, nb::handle params) {
    return self.attr("_make_request")(text(endpoint), params);
}

// ---------------------------------------------------------------- fetch operations

// The fetch operations the getters hand to _get_cached_or_call: callables
// named like the operations, whose names appear in the error log line. Each
// knows the shape it stores, so a value of another shape under a shared key
// (the velquin adapter writes some of the same kinds) counts as a miss.
enum class Kind {
    // The values index kOperations, so a new kind goes into both at the same position. Index has
    // to stay last, because the table's size check is written in terms of it.
    Price, Symbols, Intraday, Historical, Snapshot, Fundamentals, Info, Dividends, Stats, Sectors, Summary, AllPrices,
    Indices, Index
};

struct Fetch {
    // The references keep the client and the arguments alive while the operation exists.
    // make_fetch stores None in the fields that a kind does not use, so they are valid objects in
    // every case.
    Kind kind = Kind::Price;
    nb::object self;
    nb::object symbol;  // as passed
    nb::object sym;     // upper-cased (or normalised) for the request path
    nb::object a, b, c; // further arguments of some getters

    const char *name() const;
    nb::object operator()() const;
    bool accepts(nb::handle value) const;
};

// ---- shapes

constexpr std::array<const char *, 13> kQuoteKeys = {"symbol", "price", "change", "change_percent", "volume",
                                                     "high",   "low",   "bid",    "ask",            "market_state",
                                                     "st",     "timestamp", "last_updated"};

template <size_t N>
static bool dict_with(nb::handle v, const std::array<const char *, N> &keys) {
    // Only the presence of the keys counts: None values pass and additional keys are allowed. That
    // fits copy_fields, which writes None for what the service left out.
    if (!PyDict_Check(v.ptr())) return false;
    for (const char *k : keys) {
        PyObject *x = PyDict_GetItemWithError(v.ptr(), key(k));
        if (!x) return false;
    }
    return true;
}

template <size_t N>
static bool rows_with(nb::handle v, const std::array<const char *, N> &keys) {
    if (!PyList_Check(v.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    // An empty list passes, so a cached answer without rows is a hit and does not cause a new
    // request.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!dict_with(PyList_GET_ITEM(v.ptr(), i), keys)) return false;
    return true;
}

// These lists must follow what the fetch functions write. A key listed here but not written would
// make every cached value of that kind a miss, and each call would go to the service again.
constexpr std::array<const char *, 6> kIntradayKeys = {"timestamp", "price", "volume", "open", "high", "low"};
constexpr std::array<const char *, 7> kBarKeys = {"Date", "Open", "High", "Low", "Close", "Volume", "timestamp"};
constexpr std::array<const char *, 3> kHistoricalKeys = {"symbol", "interval", "data"};
constexpr std::array<const char *, 7> kIndexRowKeys = {"symbol", "name", "value", "change", "change_pct", "high", "low"};
constexpr std::array<const char *, 18> kSnapshotKeys = {
    "symbol",    "current",    "change",      "change_pct", "volume", "value", "high", "low", "bid_price",
    "bid_volume", "ask_price", "ask_volume", "market_cap", "shares", "free_float", "free_float_pct",
    "business_description", "key_people"};
// Only the name is asked for, so the sector figures can change without making the stored records
// unreadable.
constexpr std::array<const char *, 1> kSectorKeys = {"name"};
constexpr std::array<const char *, 15> kSummaryKeys = {
    "kse100_value", "kse100_change", "kse100_change_pct", "total_volume", "total_value",
    "total_trades", "gainers",       "losers",            "unchanged",    "advancers",
    "decliners",    "top_gainers",   "top_losers",        "top_decliners", "top_volume"};
constexpr std::array<const char *, 5> kPriceEntryKeys = {"symbol", "price", "change", "change_pct", "volume"};

static bool texts_only(nb::handle v) {
    if (!PyList_Check(v.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(v.ptr(), i))) return false;
    return true;
}

bool Fetch::accepts(nb::handle v) const {
    switch (kind) {
        case Kind::Price: return dict_with(v, kQuoteKeys);
        case Kind::Symbols: return texts_only(v);
        case Kind::Intraday: return rows_with(v, kIntradayKeys);
        case Kind::Historical:
            // The first test proves that "data" is present before the second one looks at its
            // rows.
            return dict_with(v, kHistoricalKeys) && rows_with(get(v, "data"), kBarKeys);
        case Kind::Snapshot: return dict_with(v, kSnapshotKeys);
        case Kind::Indices: return rows_with(v, kIndexRowKeys);
        case Kind::Sectors: return rows_with(v, kSectorKeys);
        case Kind::Summary: return dict_with(v, kSummaryKeys);
        case Kind::AllPrices:
            return dict_with(v, std::array<const char *, 1>{"symbols"}) &&
                   rows_with(get(v, "symbols"), kPriceEntryKeys);
        // The records are kept as the service gives them, so there are no known keys to test and
        // the container type has to be enough. The same holds for the four dictionary kinds below.
        case Kind::Dividends: return PyList_Check(v.ptr());
        case Kind::Fundamentals:
        case Kind::Info:
        case Kind::Stats:
        case Kind::Index: return PyDict_Check(v.ptr());
    }
    return true;
}

// ---- quotes

static nb::object fetch_price_tick(const Fetch &f) {
    // Built first, so a symbol that cannot be a path segment is refused before a request is made.
    std::string path = "/ticks/BNB/" + segment(f.sym);
    nb::object tick = request(f.self, path);
    // An empty answer means that the symbol is unknown. get_price without the cache lets this
    // error out as it is, while _get_cached_or_call wraps an ordinary error in a DataProviderError
    // with this one as its cause.
    if (!truthy(tick)) rt::raise(G.get("SymbolNotFoundError"), "Symbol " + str_of(f.symbol) + " not found");
    if (!PyDict_Check(tick.ptr()))
        rt::raise_type_error("Expected a JSON object for " + path + ", got " + rt::py_type_name(tick));

    nb::object change_percent = change_percent_of(tick);
    // Missing, null and zero values all become 0.0, which lets the comparisons below work on plain
    // numbers. The quote itself still carries the price as the service sent it.
    auto number_or_zero = [&](const char *key) {
        nb::object v = get(tick, key);
        return truthy(v) ? to_double(v) : 0.0;
    };
    double price = number_or_zero("price");
    nb::object bid = nb::float_(number_or_zero("bid")), ask = nb::float_(number_or_zero("ask"));
    // If either side is missing, both are replaced: a bid of 99.5 with an ask of 0 gives up the
    // real bid as well, so the two sides always come from the same source. Without a positive
    // price they stay as they are.
    if (price > 0 && (nb::cast<double>(bid) <= 0 || nb::cast<double>(ask) <= 0)) {
        auto pair = synthetic_pair(price);
        bid = pair.first;
        ask = pair.second;
    }
    nb::object ts = get(tick, "timestamp");
    // The current time fills last_updated only. The quote's own timestamp stays None when the
    // service sent none, so a reader can tell the difference.
    nb::object when = ts.is_none() ? nb::object(nb::float_(now_seconds())) : ts;

    nb::dict q;
    put(q, "symbol", get(tick, "symbol"));
    put(q, "price", get(tick, "price"));
    put(q, "change", get(tick, "change"));
    put(q, "change_percent", change_percent);
    put(q, "volume", get(tick, "volume"));
    put(q, "high", get(tick, "high"));
    put(q, "low", get(tick, "low"));
    put(q, "bid", bid);
    put(q, "ask", ask);
    put(q, "market_state", get(tick, "st"));
    put(q, "st", get(tick, "st"));
    put(q, "timestamp", ts);
    put(q, "last_updated", iso_utc(when));
    return std::move(q);
}

// One request that never raises: a failure is logged and reads as missing data.
static nb::object safe_fetch(nb::handle self, nb::handle endpoint, nb::handle params) {
    try {
        // Without params the method is called with a single argument, so a replacement that takes
        // only an endpoint works too.
        return params.is_none() ? self.attr("_make_request")(endpoint) : self.attr("_make_request")(endpoint, params);
    } catch (nb::python_error &e) {
        // Ordinary errors end here as None, so one failed half of the synthesis does not take the
        // other with it. The rest pass through the future to the caller.
        if (!rt::is_ordinary(e)) throw;
        log("warning", "Fallback synthesis fetch failed for " + str_of(endpoint) + ": " + error_text(e));
        return nb::none();
    }
}

// An equity quote: the fundamentals and the latest daily kline, fetched
// together on two worker threads (each request still paced), merged.
static nb::object fetch_price_synthesis(const Fetch &f) {
    // Computed on the calling thread before the pool exists, so an invalid symbol raises at once
    // and is not swallowed by the worker.
    std::string seg = segment(f.sym);
    nb::object self = f.self;
    // The executor needs a Python callable, so the lambda is wrapped. It captures an owned
    // reference to the client, which therefore outlives the tasks.
    nb::object worker = nb::cpp_function(
        [self](nb::handle endpoint, nb::handle params) { return safe_fetch(self, endpoint, params); },
        nb::name("safe_fetch"), "endpoint"_a, "params"_a.none() = nb::none());
    nb::dict kline_params;
    put(kline_params, "limit", 1);

    nb::object pool = rt::import("concurrent.futures").attr("ThreadPoolExecutor")("max_workers"_a = 2);
    nb::object fundamentals_r, klines_r;
    try {
        nb::object fut_f = pool.attr("submit")(worker, text("/fundamentals/" + seg));
        nb::object fut_k = pool.attr("submit")(worker, text("/klines/" + seg + "/1d"), kline_params);
        // Both tasks have been submitted by now, so waiting for them in turn costs only as long as
        // the slower one. Each result is None if its request failed.
        fundamentals_r = fut_f.attr("result")();
        klines_r = fut_k.attr("result")();
    } catch (nb::python_error &) {
        // The threads are joined on the failure path too, so none is still using the client after
        // the error has left this function.
        pool.attr("shutdown")("wait"_a = true);
        throw;
    }
    pool.attr("shutdown")("wait"_a = true);

    nb::object fundamentals = PyDict_Check(fundamentals_r.ptr()) && truthy(fundamentals_r) ? fundamentals_r
                                                                                          : nb::object(nb::dict());
    nb::object latest = nb::dict();
    // Each condition protects the next: a list, then not empty, then a dictionary as its first
    // item. Anything else leaves latest empty.
    if (PyList_Check(klines_r.ptr()) && PyList_GET_SIZE(klines_r.ptr()) > 0 &&
        PyDict_Check(PyList_GET_ITEM(klines_r.ptr(), 0)))
        latest = nb::borrow(PyList_GET_ITEM(klines_r.ptr(), 0));
    // One of the two sources is enough for a quote. Only when both are empty is the symbol
    // reported as not found.
    if (!truthy(fundamentals) && !truthy(latest))
        rt::raise(G.get("SymbolNotFoundError"), "Symbol " + str_of(f.symbol) + " not found (synthesis failed)");

    // Zero counts as unset here, like None and empty text, so a price of 0 in the fundamentals
    // gives way to the latest close and then to 0.0.
    auto first_set = [](nb::object v, nb::object dflt) { return truthy(v) ? v : dflt; };
    nb::object price = first_set(get(fundamentals, "price"), first_set(get(latest, "close"), nb::float_(0.0)));
    nb::object change = first_set(get(fundamentals, "change"), nb::float_(0.0));
    nb::object cp = get(fundamentals, "changePercent");
    // Taken without the multiplication by 100 that the tick quotes get, and rounded to two
    // decimals: 1.2345 stays a figure a little above one percent.
    nb::object change_percent = nb::float_(truthy(cp) ? rt::round2(to_double(cp)) : 0.0);
    nb::object vol = get(latest, "volume");
    nb::object volume = nb::int_(0);
    if (truthy(vol)) {
        volume = nb::steal(PyNumber_Long(vol.ptr()));
        if (!volume.is_valid()) rt::throw_current();
    }
    // A bar without a high or low uses the price, so both fields are filled even when only the
    // fundamentals came back.
    nb::object high = first_set(get(latest, "high"), price);
    nb::object low = first_set(get(latest, "low"), price);
    nb::object ts_ms = get(latest, "timestamp");
    // The fallback is scaled up to milliseconds so that the one division below serves both cases:
    // 1704153600000 becomes 1704153600.0 seconds.
    if (!truthy(ts_ms)) ts_ms = nb::float_(now_seconds() * 1000.0);
    nb::object timestamp = nb::steal(PyNumber_TrueDivide(ts_ms.ptr(), nb::int_(1000).ptr()));
    if (!timestamp.is_valid()) rt::throw_current();

    double price_f = truthy(price) ? to_double(price) : 0.0;
    nb::object bid = nb::float_(0.0), ask = nb::float_(0.0);
    if (price_f > 0) {
        auto pair = synthetic_pair(price_f);
        bid = pair.first;
        ask = pair.second;
    }

    nb::dict q;
    // The upper-cased symbol is used because neither source is asked for a name of its own. The
    // tick path repeats the service's symbol instead.
    put(q, "symbol", f.sym);
    put(q, "price", price);
    put(q, "change", change);
    put(q, "change_percent", change_percent);
    put(q, "volume", volume);
    put(q, "high", high);
    put(q, "low", low);
    put(q, "bid", bid);
    put(q, "ask", ask);
    put(q, "market_state", "UNKNOWN");
    put(q, "st", "UNKNOWN");
    put(q, "timestamp", timestamp);
    put(q, "last_updated", iso_utc(timestamp));
    return std::move(q);
}

// ---- klines

static nb::object fetch_intraday(const Fetch &f) {
    nb::dict params;
    put(params, "limit", 100);
    // The start is five days back, the default lookback of "1m", and the limit caps the answer at
    // 100 bars. The caller's lookback_days does not reach this function.
    put(params, "start", default_start_ms("1m"));
    nb::object payload = request(f.self, "/klines/" + segment(f.sym) + "/1m", params);
    nb::list rows;
    // An answer of another shape gives an empty list. That is not None, so it is stored in the
    // cache like any other answer.
    if (!PyList_Check(payload.ptr())) return std::move(rows);
    for (nb::handle k : payload) {
        nb::dict row;
        copy_fields(row, k, {{"timestamp", "timestamp"}, {"price", "close"}, {"volume", "volume"}, {"open", "open"},
                             {"high", "high"}, {"low", "low"}});
        rows.append(row);
    }
    return std::move(rows);
}

// f.a, f.b: start and end date; f.c: the normalised timeframe.
static nb::object fetch_historical(const Fetch &f) {
    std::string tf = nb::cast<std::string>(f.c);
    nb::dict params;
    put(params, "limit", 100);
    // For 1h, 4h and 1d the dates are left out entirely, although they remain part of the cache
    // key. Two calls with different dates then fetch the same bars under two keys.
    if (!omit_start(tf)) {
        nb::object end = to_end_query_ts(f.b);
        // The request always carries a start for these timeframes, the caller's or the default
        // one, while an end that is missing or unreadable is simply not sent.
        put(params, "start", resolve_start_ms(f.a, tf));
        if (PyUnicode_Check(end.ptr()) && PyUnicode_GET_LENGTH(end.ptr()) > 0) params["end"] = end;
    }
    nb::object payload = request(f.self, "/klines/" + segment(f.sym) + "/" + tf, params);
    nb::list rows;
    if (PyList_Check(payload.ptr())) {
        for (nb::handle k : payload) {
            nb::object ts = get_or(k, "timestamp", nb::int_(0));
            nb::dict row;
            // Date is derived from the time while "timestamp" below keeps the service's raw value.
            // A missing or unreadable time is 0, so its Date falls on 1970-01-01.
            put(row, "Date", bar_date(bar_millis(ts)));
            copy_fields(row, k, {{"Open", "open"}, {"High", "high"}, {"Low", "low"}, {"Close", "close"},
                                 {"Volume", "volume"}});
            put(row, "timestamp", ts);
            rows.append(row);
        }
    }
    nb::dict out;
    // The symbol is repeated as the caller wrote it, while the request path used the upper-cased
    // form.
    put(out, "symbol", f.symbol);
    put(out, "interval", f.c);
    put(out, "data", rows);
    return std::move(out);
}

// ---- symbols and indices

constexpr std::array<const char *, 5> kIndexCodes = {"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"};

static nb::object fetch_symbols(const Fetch &f) {
    nb::object payload = request(f.self, "/symbols");
    nb::list out;
    if (!PyList_Check(payload.ptr())) return std::move(out);
    // Items that are not text are dropped, so the stored list passes the texts_only test when it
    // is read back.
    for (nb::handle item : payload)
        if (PyUnicode_Check(item.ptr())) out.append(item);
    return std::move(out);
}

static nb::object index_row(nb::handle tick) {
    nb::dict row;
    // The tick has no separate name here, so the symbol fills both fields. The copying is done in
    // two steps to keep change_pct between change and high.
    copy_fields(row, tick, {{"symbol", "symbol"}, {"name", "symbol"}, {"value", "price"}, {"change", "change"}});
    put(row, "change_pct", change_percent_of(tick));
    copy_fields(row, tick, {{"high", "high"}, {"low", "low"}});
    return std::move(row);
}

// None (not cached) when every index failed.
static nb::object fetch_indices(const Fetch &f) {
    nb::list out;
    int failures = 0;
    for (const char *code : kIndexCodes) {
        try {
            nb::object tick = request(f.self, std::string("/ticks/IDX/") + code);
            // An empty tick leaves its index out but does not count as a failure. Only errors do,
            // which matters for the decision after the loop.
            if (!truthy(tick)) continue;
            out.append(index_row(tick));
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            ++failures;
            log("warning", std::string("Failed to fetch index ") + code + ": " + error_text(e));
        }
    }
    // If some indices failed but others gave rows, the shorter list is returned and cached. If
    // nothing failed and nothing came, the empty list is a real answer and is cached too.
    if (failures > 0 && PyList_GET_SIZE(out.ptr()) == 0) return nb::none();
    return std::move(out);
}

// None (not cached) when the direct request failed and the indices hold nothing.
static nb::object fetch_index(const Fetch &f) {
    bool failed = false;
    try {
        nb::object tick = request(f.self, "/ticks/IDX/" + segment(f.sym));
        if (truthy(tick) && PyDict_Check(tick.ptr())) {
            // A change_pct sent by the service is kept. Otherwise it is computed from the
            // fraction, so 0.5 is stored as 50.0, and the key is added to the tick itself, next to
            // the fields it already has.
            if (has(tick, "changePercent") && !has(tick, "change_pct"))
                tick["change_pct"] = times100(get(tick, "changePercent"), "changePercent");
            return tick;
        }
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        failed = true;
    }
    // Goes through the public method, so the fallback uses the cached list of indices when there
    // is one and makes no five new requests.
    nb::object rows = f.self.attr("get_indices")();
    for (nb::handle row : rows) {
        nb::object s = get(row, "symbol");
        // The request symbol is upper-cased and the rows carry the service's symbol, so this exact
        // comparison finds only rows whose symbol is in capitals.
        if (PyUnicode_Check(s.ptr()) && s.equal(f.sym)) return nb::borrow(row);
    }
    // After an error the answer is None, which stays out of the cache so that the next call tries
    // again. An index that is merely unknown gives {}, which is cached.
    return failed ? nb::none() : nb::object(nb::dict());
}

// ---- company reference data

static nb::object numeric_of(nb::handle stats, const char *member) {
    nb::object m = get(stats, member);
    // The profile's figures are nested, as in {"marketCap": {"numeric": 5}}. A figure that is
    // missing or has another form reads as None.
    return PyDict_Check(m.ptr()) ? get(m, "numeric") : nb::none();
}

static nb::object fetch_snapshot(const Fetch &f) {
    bool bnb = is_bnb(f.symbol);
    std::string seg = segment(f.sym);
    nb::object tick = request(f.self, std::string("/ticks/") + (bnb ? "BNB" : "REG") + "/" + seg);
    if (!truthy(tick)) rt::raise(G.get("SymbolNotFoundError"), "Symbol " + str_of(f.symbol) + " not found");
    if (!PyDict_Check(tick.ptr())) rt::raise_type_error("Expected a JSON object for the tick of " + seg);
    nb::object profile = nb::dict();
    // Bills and bonds are not looked up among the companies, which saves a paced request. Their
    // profile fields stay None and key_people is an empty list.
    if (!bnb) {
        try {
            nb::object p = request(f.self, "/companies/" + seg);
            if (PyDict_Check(p.ptr())) profile = p;
        } catch (nb::python_error &e) {
            // The profile is optional: if its request fails, the snapshot is still returned with
            // the tick's fields, and it is cached in that form until its lifetime ends.
            if (!rt::is_ordinary(e)) throw;
        }
    }
    nb::object fs = get(profile, "financialStats");
    // Replaced by an empty dictionary when missing, so the numeric_of calls below need no test of
    // their own and simply give None.
    if (!PyDict_Check(fs.ptr())) fs = nb::dict();

    nb::dict s;
    put(s, "symbol", get(tick, "symbol"));
    put(s, "current", get(tick, "price"));
    put(s, "change", get(tick, "change"));
    put(s, "change_pct", change_percent_of(tick));
    copy_fields(s, tick, {{"volume", "volume"}, {"value", "value"}, {"high", "high"}, {"low", "low"},
                          {"bid_price", "bid"}, {"bid_volume", "bidVol"}, {"ask_price", "ask"}, {"ask_volume", "askVol"}});
    put(s, "market_cap", numeric_of(fs, "marketCap"));
    put(s, "shares", numeric_of(fs, "shares"));
    put(s, "free_float", numeric_of(fs, "freeFloat"));
    put(s, "free_float_pct", numeric_of(fs, "freeFloatPercent"));
    put(s, "business_description", get(profile, "businessDescription"));
    put(s, "key_people", get_or(profile, "keyPeople", nb::list()));
    return std::move(s);
}

static nb::object fetch_fundamentals(const Fetch &f) {
    nb::object payload = request(f.self, "/fundamentals/" + segment(f.sym));
    // Null and empty answers become {}, which keeps them cacheable: None would mean "do not store"
    // to _get_cached_or_call.
    return truthy(payload) ? payload : nb::object(nb::dict());
}

// None (not cached) when the request failed.
static nb::object fetch_info(const Fetch &f) {
    try {
        nb::object payload = request(f.self, "/companies/" + segment(f.sym));
        return PyDict_Check(payload.ptr()) ? payload : nb::object(nb::dict());
    } catch (nb::python_error &e) {
        // Only provider errors are treated as missing information. A TypeError from an unexpected
        // envelope, for example, goes on to the caller.
        if (!e.matches(G.get("DataProviderError"))) throw;
        // Here the logger formats the message itself from the arguments, unlike the log helper,
        // which is given finished text.
        kLogger.get(G).attr("warning")("get_company_information failed for %s: %s", f.sym, e.value());
        return nb::none();
    }
}

static nb::object fetch_dividends(const Fetch &f) {
    nb::object payload = request(f.self, "/dividends/" + segment(f.sym));
    // Two layouts are understood, a plain list and a dictionary with the list under "data".
    // Anything else counts as no dividends.
    if (PyList_Check(payload.ptr())) return payload;
    if (PyDict_Check(payload.ptr()) && has(payload, "data")) return get(payload, "data");
    return nb::list();
}

// ---- market statistics

static nb::object fetch_stats(const Fetch &f) {
    nb::object payload = request(f.self, "/stats/" + segment(f.sym));
    return truthy(payload) ? payload : nb::object(nb::dict());
}

constexpr std::array<const char *, 8> kSectorFigures = {"totalVolume", "totalValue", "totalTrades",     "gainers",
                                                        "losers",      "unchanged",  "avgChange", "avgChangePercent"};

// None (not cached) when the request or the payload failed.
static nb::object fetch_sectors(const Fetch &f) {
    try {
        nb::object payload = request(f.self, "/stats/sectors");
        nb::list out;
        if (!truthy(payload)) return std::move(out);
        // The payload maps a sector's name to its figures. One that has no items() raises here and
        // is handled below as a failed fetch.
        nb::object items = payload.attr("items")();
        for (nb::handle pair : items) {
            nb::object name = pair[0], figures = pair[1];
            // An entry without a dictionary of figures is skipped, so a single odd entry does not
            // cost the other sectors.
            if (!PyDict_Check(figures.ptr())) continue;
            nb::dict record;
            put(record, "name", name);
            for (const char *k : kSectorFigures) record[k] = get(figures, k);
            put(record, "symbols", get_or(figures, "symbols", nb::list()));
            out.append(record);
        }
        return std::move(out);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        // A failed request is logged as a warning and any other error at level "error", so an
        // unexpected payload stands out from an unavailable service. Both give None, which
        // get_sectors turns into [].
        if (e.matches(G.get("DataProviderError")))
            log("warning", "Sectors endpoint error: " + error_text(e));
        else
            log("error", "Error fetching sectors: " + error_text(e));
        return nb::none();
    }
}

static nb::object stats_reg(const Fetch &f) {
    nb::object stats = request(f.self, "/stats/REG");
    return truthy(stats) ? stats : nb::object(nb::dict());
}

static nb::object transform_list(nb::handle items) {
    nb::list out;
    for (nb::handle item : items) {
        nb::object symbol = get(item, "symbol");
        // A row without a text symbol is left out. A bad changePercent in a kept row still raises
        // and ends the whole summary.
        if (!PyUnicode_Check(symbol.ptr())) continue;
        nb::dict e;
        put(e, "symbol", symbol);
        // The price is stored under "current" and "price", so readers of either name find it.
        copy_fields(e, item, {{"current", "price"}, {"price", "price"}, {"change", "change"}});
        put(e, "change_percent", change_percent_of(item));
        copy_fields(e, item, {{"volume", "volume"}, {"value", "value"}});
        out.append(e);
    }
    return std::move(out);
}

static nb::object fetch_summary(const Fetch &f) {
    // The market statistics are required, so their failure ends the summary. The index that
    // follows is optional, and its ordinary errors leave the kse100 fields empty.
    nb::object stats = stats_reg(f);
    nb::object index;
    try {
        // Called through the instance, so it uses the index's own cache entry. The level in a
        // summary can therefore be older than its statistics by up to that entry's lifetime.
        index = f.self.attr("get_index_overview")("KSE100");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        index = nb::dict();
    }
    nb::object gainers = transform_list(get_or(stats, "topGainers", nb::list()));
    nb::object losers = transform_list(get_or(stats, "topLosers", nb::list()));
    nb::object volume = transform_list(get_or(stats, "topVolume", nb::list()));

    // get_index_overview answers in two shapes: a tick has "price", while a row of get_indices has
    // "value". The names are tried in turn, and the last is accepted even when it is 0.
    nb::object value = get(index, "current");
    if (!truthy(value)) value = get(index, "price");
    if (!truthy(value)) {
        nb::object level = get(index, "value");
        if (!level.is_none()) value = level;
    }
    nb::object pct = get(index, "change_pct");
    // A change of exactly 0 also comes here, and is then worked out from changePercent, which
    // counts as 0 when absent.
    if (!truthy(pct)) pct = change_percent_of(index);

    nb::dict s;
    put(s, "kse100_value", value);
    put(s, "kse100_change", get(index, "change"));
    put(s, "kse100_change_pct", pct);
    // Two figures appear under two names each: gainers also as advancers, and losers also as
    // decliners. The list of losers is doubled in the same way below.
    copy_fields(s, stats, {{"total_volume", "totalVolume"}, {"total_value", "totalValue"},
                           {"total_trades", "totalTrades"}, {"gainers", "gainers"}, {"losers", "losers"},
                           {"unchanged", "unchanged"}, {"advancers", "gainers"}, {"decliners", "losers"}});
    put(s, "top_gainers", gainers);
    put(s, "top_losers", losers);
    put(s, "top_decliners", losers);
    put(s, "top_volume", volume);
    return std::move(s);
}

static nb::object fetch_all(const Fetch &f) {
    nb::object stats = request(f.self, "/stats/REG");
    nb::dict out;
    nb::dict seen;
    if (truthy(stats)) {
        for (const char *list : {"topGainers", "topLosers", "topVolume"}) {
            for (nb::handle item : get_or(stats, list, nb::list())) {
                nb::object symbol = get(item, "symbol");
                // The first list that names a symbol supplies its row, so one that is both a top
                // gainer and a top volume keeps the gainers' entry and appears once.
                if (!truthy(symbol) || seen.contains(symbol)) continue;
                nb::dict e;
                put(e, "symbol", symbol);
                put(e, "price", get(item, "price"));
                put(e, "change", get(item, "change"));
                put(e, "change_pct", change_percent_of(item));
                put(e, "volume", get(item, "volume"));
                seen[symbol] = e;
            }
        }
    }
    // A dictionary keeps its insertion order, so the rows follow the three lists: gainers, then
    // new losers, then new volume entries.
    put(out, "symbols", nb::list(seen.values()));
    return std::move(out);
}

static nb::object fetch_price(const Fetch &f) {
    // Bills and bonds have a tick of their own and need one request. Other symbols are put
    // together from two.
    return is_bnb(f.sym) ? fetch_price_tick(f) : fetch_price_synthesis(f);
}

// Each kind's operation and the name the error log gives it, in Kind order.
struct Operation {
    // The name is what func_name reads from a fetch, and so what the error log shows for a failed
    // operation.
    const char *name;
    nb::object (*run)(const Fetch &);
};
constexpr Operation kOperations[] = {
    {"fetch_price", fetch_price},     {"fetch_symbols", fetch_symbols},   {"fetch_intraday", fetch_intraday},
    {"fetch_historical", fetch_historical}, {"fetch_snapshot", fetch_snapshot}, {"fetch_fundamentals", fetch_fundamentals},
    {"fetch_info", fetch_info},       {"fetch_dividends", fetch_dividends}, {"fetch_stats", fetch_stats},
    {"fetch_sectors", fetch_sectors}, {"fetch_summary", fetch_summary},   {"fetch_all", fetch_all},
    {"fetch_indices", fetch_indices}, {"fetch_index", fetch_index},
};
// Catches a kind added without an operation, or the reverse. It compares only the number of
// entries, so two rows in the wrong order would pass unnoticed.
static_assert(std::size(kOperations) == (size_t)Kind::Index + 1);

const char *Fetch::name() const { return kOperations[(size_t)kind].name; }
nb::object Fetch::operator()() const { return kOperations[(size_t)kind].run(*this); }

static nb::object make_fetch(Kind kind, nb::handle self, nb::handle symbol = nb::handle(),
                             nb::handle sym = nb::handle(), nb::handle a = nb::handle(), nb::handle b = nb::handle(),
                             nb::handle c = nb::handle()) {
    // An argument that was not given is an invalid handle, and storing that would crash a later
    // use. None takes its place.
    auto own = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
    Fetch f;
    f.kind = kind;
    f.self = nb::borrow(self);
    f.symbol = own(symbol);
    f.sym = own(sym);
    f.a = own(a);
    f.b = own(b);
    f.c = own(c);
    // The operation becomes a Python object, so it can be passed to _get_cached_or_call like any
    // callable. The _Fetch type has to be registered before this runs, which is done at module
    // load.
    return nb::cast(std::move(f));
}

// ---------------------------------------------------------------- response cache

static nb::object func_name(nb::handle func) {
    // Not every callable has a name, so the repr stands in and the log line can be written in any
    // case.
    nb::object name = rt::getattr_opt(func, "__name__");
    return name.is_valid() ? name : nb::object(nb::repr(func));
}

static nb::object get_cached_or_call(nb::handle self, nb::handle cache_key, nb::handle ttl_seconds, nb::handle func,
                                     nb::args args, nb::kwargs kwargs) {
    // Both arguments are checked before the cache is touched, so a wrong type shows up as itself
    // and not wrapped as a failed call.
    std::string key = rt::arg_str("cache_key", cache_key);
    nb::object ttl = rt::arg_int_object("ttl_seconds", ttl_seconds);
    nb::object cache = self.attr("cache");
    nb::object logger = kLogger.get(G);

    // A failing cache read is the cache's own error, before any request.
    nb::object entry = cache.attr("get")(cache_key);
    if (!entry.is_none() && !truthy(entry.attr("expired"))) {
        nb::object value = entry.attr("value");
        // Only this module's own operations can judge a value. For any other callable, a live
        // entry is returned whatever it looks like.
        if (!nb::isinstance<Fetch>(func) || nb::cast<const Fetch &>(func).accepts(value)) {
            logger.attr("debug")(text("Cache HIT: " + key));
            return value;
        }
        logger.attr("debug")(text("Cached value under " + key + " has another shape; fetching again"));
    }

    logger.attr("debug")(text("Cache MISS: " + key + ", calling function..."));
    try {
        nb::object result = func(*args, **kwargs);
        // None is the agreed sign for "failed, do not keep". Storing it would hide the service for
        // the entry's whole lifetime.
        if (result.is_none()) return result;
        // The write is inside the try block, so a cache that cannot store raises a provider error
        // even though the fetch itself succeeded.
        cache.attr("set")(cache_key, result, ttl);
        return result;
    } catch (nb::python_error &e) {
        // Errors that is_ordinary rejects keep their own type. The rest are logged and wrapped,
        // with the original attached as the cause for callers that need to know more.
        if (!rt::is_ordinary(e)) throw;
        std::string message = error_text(e);
        log("error", "Error calling " + str_of(func_name(func)) + ": " + message);
        raise_provider_error("PSX Terminal API call failed: " + message, e.value());
    }
}

static nb::object key_of(const char *kind, std::initializer_list<nb::handle> parts) {
    // The parts have to be everything the answer depends on. Symbols are passed as the caller
    // wrote them, because building the key lower-cases its parts, so "abc" and "ABC" share an
    // entry.
    nb::list items;
    for (nb::handle p : parts) items.append(p);
    return rt::build_cache_key(nb::str(kind), nb::tuple(items));
}

static nb::object cached(nb::handle self, nb::handle key, const char *ttl_global, nb::handle fetch) {
    // The lifetime is read from the module global on each call, so rebinding PRICE_TTL_SECONDS,
    // for example, takes effect without a new client.
    return self.attr("_get_cached_or_call")(key, G.get(ttl_global), fetch);
}

// ---------------------------------------------------------------- quotes

// `with lock:` for the quote memory.
struct Held {
    // Does not own the lock. The object that does must be declared before the Held, so that it is
    // destroyed after the release.
    nb::handle lock;
    explicit Held(nb::handle l) : lock(l) {
        static PyObject *name = PyUnicode_InternFromString("acquire");  // deliberately leaked
        PyObject *r = PyObject_CallMethodNoArgs(lock.ptr(), name);
        if (!r) rt::throw_current();
        Py_DECREF(r);
    }
    ~Held() {
        static PyObject *name = PyUnicode_InternFromString("release");  // deliberately leaked
        PyObject *type, *value, *tb;
        // The destructor can run while a Python error is pending. That error is set aside so that
        // calling release() neither sees it nor replaces it, and is put back afterwards.
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethodNoArgs(lock.ptr(), name);
        // A destructor must not throw, so a failing release is reported as unraisable instead.
        if (!r) PyErr_WriteUnraisable(lock.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }
};

static void remember(nb::handle self, nb::handle sym, nb::handle quote) {
    nb::object memory = self.attr("_mem_tick_cache");
    nb::object lock = self.attr("_mem_tick_lock");
    // The pair of time and quote is the form that memory_hit expects. It is built, clock reading
    // included, before the lock is taken, so the lock covers only the insertion.
    nb::object entry = nb::make_tuple(nb::float_(now_seconds()), quote);
    Held held(lock);
    if (PyObject_SetItem(memory.ptr(), sym.ptr(), entry.ptr()) < 0) rt::throw_current();
}

static nb::object memory_hit(nb::handle self, nb::handle sym);

static nb::object get_price(nb::handle self, nb::handle symbol, nb::handle use_cache) {
    // Checked before upper-casing, so a wrong type is reported under the argument's name.
    if (symbol.is_none() || !PyUnicode_Check(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    bool use = truthy(use_cache);
    nb::object sym = rt::upper_text(symbol);

    if (use) {
        nb::object quote = memory_hit(self, sym);
        if (quote.is_valid()) return quote;
    }

    nb::object fetch = make_fetch(Kind::Price, self, symbol, sym);
    // Without the cache the operation is called directly, so its errors arrive unwrapped. With it,
    // the key uses the symbol as passed and the fetch uses the upper-cased form.
    nb::object quote = use ? cached(self, key_of("price", {symbol}), "PRICE_TTL_SECONDS", fetch) : fetch();
    // Done on both paths, so a forced refresh also renews what later calls find in memory. The
    // same dictionary is kept and handed out, not a copy, so callers should treat a quote as
    // read-only.
    remember(self, sym, quote);
    return quote;
}

// get_price's own entry: the usual call (a text symbol, caches on) answered
// from the quote memory without leaving C; anything else, and every miss, goes
// to the full operation above (`general`).
struct FastPrice {
    PyObject *general = nullptr;  // the signed full operation, deliberately leaked
    // Interned attribute names, created at load, so that the fast path does not build a text for
    // each lookup.
    PyObject *memory_name = nullptr, *lock_name = nullptr, *locked_name = nullptr;
};
static FastPrice fast;

// The memory's quote for `sym` when stored less than a second ago, else null.
// The lookup runs under the GIL without releasing it, so when no thread holds
// _mem_tick_lock it is as exclusive as taking the lock; a held lock is taken
// (and waited for) as usual.
static nb::object memory_hit(nb::handle self, nb::handle sym) {
    nb::object memory = nb::steal(PyObject_GetAttr(self.ptr(), fast.memory_name));
    if (!memory.is_valid()) rt::throw_current();
    nb::object lock = nb::steal(PyObject_GetAttr(self.ptr(), fast.lock_name));
    if (!lock.is_valid()) rt::throw_current();
    // Asked first because taking a free lock and releasing it again would cost two more calls on
    // the path that has to be quickest.
    nb::object held_now = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), fast.locked_name));
    if (!held_now.is_valid()) rt::throw_current();
    std::optional<Held> held;
    if (held_now.ptr() != Py_False) held.emplace(lock);
    // The C dictionary call below needs a real dict. A replaced memory of another type is treated
    // as a miss and not as an error.
    if (!PyDict_CheckExact(memory.ptr())) return nb::object();
    PyObject *entry = PyDict_GetItemWithError(memory.ptr(), sym.ptr());
    if (!entry) {
        if (PyErr_Occurred()) rt::throw_current();
        return nb::object();
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return nb::object();
    // now_seconds can run Python code when the clock is replaced, and another thread could then
    // overwrite the entry. This reference keeps the tuple and its quote alive until the return.
    nb::object keep = nb::borrow(entry);
    double stored = PyFloat_AsDouble(PyTuple_GET_ITEM(entry, 0));
    if (stored == -1.0 && PyErr_Occurred()) rt::throw_current();
    // If the clock has stepped back, the age is negative and the entry still counts as fresh.
    if (now_seconds() - stored < kMemoryWindow) return nb::borrow(PyTuple_GET_ITEM(entry, 1));
    return nb::object();
}

static PyObject *get_price_entry(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The fast path needs two or three positional arguments with a text symbol, and a third only
    // if it is True itself. use_cache=True as a keyword, or a 1 in its place, takes the general
    // route with the same result.
    if (!kwnames && (nargs == 2 || (nargs == 3 && args[2] == Py_True)) && PyUnicode_Check(args[1])) {
        try {
            nb::object quote = memory_hit(args[0], rt::upper_text(args[1]));
            if (quote.is_valid()) return quote.release().ptr();
        } catch (nb::python_error &e) {
            // A C entry point must not let a C++ exception reach the interpreter. The Python error
            // is put back and a null result reports it.
            e.restore();
            return nullptr;
        }
    }
    // The arguments are forwarded untouched, so checks and error messages come from the general
    // function. It looks in the memory once more, which also catches a quote stored in the
    // meantime.
    return PyObject_Vectorcall(fast.general, args, nargsf, kwnames);
}

// Each symbol of a batch, upper-cased, with its quote; a symbol whose quote or
// row fails is left out silently.
template <typename Body>
static nb::object per_quote(nb::handle self, nb::handle symbols, nb::handle use_cache, Body &&body) {
    if (symbols.is_none()) rt::raise_arg_type("symbols", "list", symbols);
    nb::dict out;
    // Bound once, outside the try block, so a client without get_price fails openly instead of
    // giving an empty result.
    nb::object get_price_m = self.attr("get_price");
    for (nb::handle s : symbols) {
        try {
            // Any object is turned into text first, so 123 is looked up as "123". Symbols that
            // differ only in case end up under one key, and the later quote replaces the earlier
            // one.
            nb::object sym = rt::upper_text(nb::str(s));
            // An invalid handle means that the caller has no use_cache argument. get_price is then
            // called with the symbol alone and applies its own default.
            nb::object quote = use_cache.is_valid() ? get_price_m(sym, "use_cache"_a = use_cache) : get_price_m(sym);
            body(out, sym, quote);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
        }
    }
    return std::move(out);
}

static nb::object get_latest_prices(nb::handle self, nb::handle symbols, nb::handle use_cache) {
    return per_quote(self, symbols, use_cache, [](nb::dict &out, nb::handle sym, nb::handle quote) {
        nb::object price = get(quote, "price");
        // A quote without a price leaves its symbol out. A price that cannot be converted raises
        // and is dropped by per_quote in the same way.
        if (!price.is_none()) out[sym] = as_float(price);
    });
}

static nb::object get_market_watch_bulk(nb::handle self, nb::handle symbols) {
    return per_quote(self, symbols, nb::handle(), [](nb::dict &out, nb::handle sym, nb::handle quote) {
        if (quote.is_none() || !truthy(quote)) return;
        nb::dict row;
        put(row, "symbol", sym);
        // The price is given under "current_price" and "current", so both names work for readers
        // of the row.
        put(row, "current_price", get(quote, "price"));
        put(row, "current", get(quote, "price"));
        put(row, "change", get(quote, "change"));
        put(row, "change_percent", get(quote, "change_percent"));
        put(row, "volume", get(quote, "volume"));
        put(row, "bid", get(quote, "bid"));
        put(row, "ask", get(quote, "ask"));
        out[sym] = row;
    });
}

// ---------------------------------------------------------------- klines, reference data, statistics

// Declared results: a value of another kind (say a cache entry of another
// shape) is a type error; none passes.
static nb::object expect(nb::object value, const char *kind) {
    if (value.is_none()) return value;
    // Only "list" and "dict" are recognised by name. Any other kind is tested as text, so a new
    // kind needs its own branch here.
    bool ok = std::strcmp(kind, "list") == 0   ? PyList_Check(value.ptr())
              : std::strcmp(kind, "dict") == 0 ? PyDict_Check(value.ptr())
                                               : PyUnicode_Check(value.ptr());
    if (!ok) rt::raise_type_error(std::string("Expected ") + kind + ", got " + rt::py_type_name(value));
    return value;
}

// The cached answer, or `empty` when the fetch kept a failure out of the cache.
static nb::object or_empty(nb::object value, nb::object empty) { return value.is_none() ? empty : value; }

static nb::object read_through(nb::handle self, bool use_cache, const char *kind,
                               std::initializer_list<nb::handle> parts, const char *ttl_global, nb::handle fetch) {
    // Skipping the cache also skips _get_cached_or_call with its logging and wrapping, so the
    // fetch's own exceptions reach the caller.
    if (!use_cache) return fetch();
    return cached(self, key_of(kind, parts), ttl_global, fetch);
}

static nb::object get_intraday(nb::handle self, nb::handle symbol, nb::handle lookback_days, nb::handle use_cache) {
    check_symbol("symbol", symbol);
    rt::arg_int_object("lookback_days", lookback_days);  // accepted; it changes nothing
    // The key below holds only the symbol, since lookback_days does not change the request and
    // calls with different values can share an answer.
    nb::object fetch = make_fetch(Kind::Intraday, self, symbol, rt::upper_text(symbol));
    return expect(read_through(self, truthy(use_cache), "intraday", {symbol}, "INTRADAY_TTL_SECONDS", fetch), "list");
}

static nb::object get_historical(nb::handle self, nb::handle symbol, nb::handle start_date, nb::handle end_date,
                                 nb::handle interval, nb::handle use_cache) {
    check_symbol("symbol", symbol);
    if (!start_date.is_none()) check_symbol("start_date", start_date);
    if (!end_date.is_none()) check_symbol("end_date", end_date);
    // Normalised before the key is built, so "1H", " 1h" and "1h" share one cache entry.
    nb::object tf = text(normalize_interval(interval));
    nb::object fetch = make_fetch(Kind::Historical, self, symbol, rt::upper_text(symbol), start_date, end_date, tf);
    return expect(read_through(self, truthy(use_cache), "historical", {symbol, start_date, end_date, tf},
                               "HISTORICAL_TTL_SECONDS", fetch),
                  "dict");
}

// A cached lookup of one kind: the key of `kind` and `parts`, the fetch `k`
// over the service and the symbol as passed and upper-cased, the declared
// result kind, and the `empty` answer that stands for a failure the fetch kept
// out of the cache.
static nb::object lookup(nb::handle self, const char *kind, std::initializer_list<nb::handle> parts, const char *ttl,
                         Kind k, const char *declared, nb::handle symbol = nb::handle(), nb::handle sym = nb::handle(),
                         nb::object empty = nb::object()) {
    // If an empty answer is given, a None from the fetch is replaced by it. Otherwise None would
    // pass expect and reach the caller.
    nb::object v = cached(self, key_of(kind, parts), ttl, make_fetch(k, self, symbol, sym));
    return expect(empty.is_valid() ? or_empty(v, empty) : v, declared);
}

static nb::object symbol_lookup(nb::handle self, const char *name, nb::handle symbol, const char *kind,
                                const char *ttl, Kind k, const char *declared, nb::object empty = nb::object()) {
    // name is the parameter's name in the public method, so that the error message fits the call.
    check_symbol(name, symbol);
    return lookup(self, kind, {symbol}, ttl, k, declared, symbol, rt::upper_text(symbol), std::move(empty));
}

static nb::object get_symbols(nb::handle self) {
    // Kept for the metadata lifetime, a day by default. There is no empty answer here, so a failed
    // request raises.
    return lookup(self, "symbols", {}, "METADATA_TTL_SECONDS", Kind::Symbols, "list");
}

static nb::object get_indices(nb::handle self) {
    // The empty list covers the case in which every index failed: the caller sees no rows, nothing
    // is stored, and the next call asks again.
    return lookup(self, "indices", {}, "PRICE_TTL_SECONDS", Kind::Indices, "list", {}, {}, nb::list());
}

static nb::object get_index_overview(nb::handle self, nb::handle symbol) {
    return symbol_lookup(self, "symbol", symbol, "index", "PRICE_TTL_SECONDS", Kind::Index, "dict", nb::dict());
}

static nb::object get_company_snapshot(nb::handle self, nb::handle symbol) {
    return symbol_lookup(self, "symbol", symbol, "snapshot", "PRICE_TTL_SECONDS", Kind::Snapshot, "dict");
}

static nb::object get_company_fundamentals(nb::handle self, nb::handle symbol) {
    check_symbol("symbol", symbol);
    // Answered without a request or a cache entry. The type check comes first, so a wrong argument
    // still raises.
    if (is_bnb(symbol)) return nb::dict();
    return symbol_lookup(self, "symbol", symbol, "fundamentals", "METADATA_TTL_SECONDS", Kind::Fundamentals, "dict");
}

static nb::object get_company_information(nb::handle self, nb::handle symbol) {
    if (!symbol.is_none()) check_symbol("symbol", symbol);
    // This method trims the symbol and also uses the trimmed form in the key, so " abc" and "ABC"
    // share an entry. None and blank text end in {} on the next line.
    nb::object sym = symbol.is_none() || !truthy(symbol) ? nb::object(nb::str("")) : rt::upper_text(symbol.attr("strip")());
    if (PyUnicode_GET_LENGTH(sym.ptr()) == 0 || is_bnb(sym)) return nb::dict();
    return lookup(self, "company_info", {sym}, "METADATA_TTL_SECONDS", Kind::Info, "dict", symbol, sym, nb::dict());
}

static nb::object get_dividends(nb::handle self, nb::handle symbol) {
    return symbol_lookup(self, "symbol", symbol, "dividends", "PRICE_TTL_SECONDS", Kind::Dividends, "list");
}

static nb::object get_business_description(nb::handle self, nb::handle symbol) {
    nb::object snapshot = self.attr("get_company_snapshot")(symbol);
    // A snapshot without a description gives None, which expect lets through. A description that
    // is not text raises a TypeError.
    return expect(get(snapshot, "business_description"), "str");
}

static nb::object get_market_watch(nb::handle self, nb::handle symbol) {
    return self.attr("get_company_snapshot")(symbol);
}

static nb::object get_metadata(nb::handle self, nb::handle symbol) {
    try {
        nb::object snapshot = self.attr("get_company_snapshot")(symbol);
        nb::object fundamentals = self.attr("get_company_fundamentals")(symbol);
        nb::dict out;
        // The order decides the result: the fundamentals are laid on top, so where both have a
        // field, such as a price, theirs is kept.
        out.attr("update")(snapshot);
        out.attr("update")(fundamentals);
        return std::move(out);
    } catch (nb::python_error &e) {
        // The merge is all or nothing: if the fundamentals fail after a good snapshot, only the
        // symbol is returned, exactly as passed.
        if (!rt::is_ordinary(e)) throw;
        nb::dict out;
        put(out, "symbol", symbol);
        return std::move(out);
    }
}

static nb::object get_market_stats(nb::handle self, nb::handle market_type) {
    // The segment name travels through the same path as a symbol, upper-cased for the request and
    // kept as passed for the key.
    return symbol_lookup(self, "market_type", market_type, "stats", "PRICE_TTL_SECONDS", Kind::Stats, "dict");
}

static nb::object get_sectors(nb::handle self) {
    // get_market_stats("sectors") builds the same cache key but stores a dictionary, while this
    // method stores a list. The shape test in accepts keeps either one from returning the other's
    // value.
    return lookup(self, "stats", {nb::str("sectors")}, "PRICE_TTL_SECONDS", Kind::Sectors, "list", {}, {}, nb::list());
}

static nb::object get_live_summary(nb::handle self) {
    return lookup(self, "live_summary", {}, "PRICE_TTL_SECONDS", Kind::Summary, "dict");
}

static nb::object get_all_prices(nb::handle self) {
    return lookup(self, "all_prices", {}, "PRICE_TTL_SECONDS", Kind::AllPrices, "dict");
}

// ---------------------------------------------------------------- construction

static void init(nb::handle self, nb::handle base_url, nb::handle timeout, nb::handle cache) {
    if (!base_url.is_none() && !PyUnicode_Check(base_url.ptr())) rt::raise_arg_type("base_url", "str", base_url);
    nb::object timeout_v = rt::arg_int_object("timeout", timeout);

    nb::object url;
    // An empty base_url counts as not given, so it leads to the environment variables and then to
    // the built-in address.
    if (!base_url.is_none() && PyUnicode_GET_LENGTH(base_url.ptr()) > 0) {
        url = nb::borrow(base_url);
    } else {
        nb::object environ = rt::import("os").attr("environ");
        url = environ.attr("get")("PSX_TERMINAL_BASE_URL");
        if (url.is_none()) url = environ.attr("get")("PSX_TERMINAL_BASE");
        if (url.is_none()) url = nb::str(kDefaultBaseUrl);
    }
    nb::setattr(self, "base_url", url);
    nb::setattr(self, "timeout", timeout_v);
    // The default cache is created only when none is passed, so clients can share one by handing
    // over the same object.
    nb::setattr(self, "cache", cache.is_none() ? G.get("SQLiteCache")() : nb::borrow(cache));
    nb::object threading = rt::import("threading");
    nb::setattr(self, "_request_lock", threading.attr("Lock")());
    // Zero lies far enough in the past that the first request leaves without waiting.
    nb::setattr(self, "_last_request_time", nb::int_(0));
    nb::setattr(self, "_min_request_interval", nb::float_(kMinRequestInterval));
    nb::object session = kRequests.get(G).attr("Session")();
    nb::setattr(self, "session", session);
    nb::dict headers;
    put(headers, "User-Agent", kUserAgent);
    put(headers, "Accept", "application/json");
    session.attr("headers").attr("update")(headers);
    nb::setattr(self, "_mem_tick_cache", nb::dict());
    // Separate from _request_lock, which is held while pacing sleeps. With one lock for both, a
    // quote already in memory would have to wait for another thread's pacing.
    nb::setattr(self, "_mem_tick_lock", threading.attr("Lock")());
    log("info", "PSXTerminalService initialized with base_url: " + str_of(url));
}

// Closes the session; never lets an error escape.
static void del(nb::handle self) {
    PyObject *type, *value, *tb;
    // A finalizer can run in the middle of another error's handling, so that error is saved here
    // and restored at the end.
    PyErr_Fetch(&type, &value, &tb);
    // The attributes are read straight from the instance's dictionary, because __init__ may have
    // failed before the session was set. A missing session is then simply skipped.
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (d) {
        PyObject *session = PyDict_GetItemString(d, "session");
        if (session && session != Py_None) {
            PyObject *r = PyObject_CallMethod(session, "close", nullptr);
            Py_XDECREF(r);
        }
        Py_DECREF(d);
    }
    // Drops whatever error the dictionary access or close() left behind, so it is not mistaken for
    // one of the code that was running.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------- module load

static void read_lifetimes(nb::module_ &m) {
    // Each row gives the global's name, its environment variable and the default in seconds: half
    // a minute, one minute, one hour and one day. They are bound at module load, so to change one
    // later the global has to be rebound.
    rt::bind_env_ints(m, {
                             {"PRICE_TTL_SECONDS", "PSX_TERMINAL_PRICE_TTL", "30"},
                             {"INTRADAY_TTL_SECONDS", "PSX_TERMINAL_INTRADAY_TTL", "60"},
                             {"HISTORICAL_TTL_SECONDS", "PSX_TERMINAL_HISTORICAL_TTL", "3600"},
                             {"METADATA_TTL_SECONDS", "PSX_TERMINAL_METADATA_TTL", "86400"},
                         });
}

}  // namespace talvex::quotedesk

TALVEX_MODULE(quotedesk, m) {
    using namespace talvex;
    using namespace talvex::quotedesk;
    m.doc() =
        "PSX Terminal REST client: PSXTerminalService serves quotes, klines, reference data, index values and "
        "market statistics, paced, retried and kept in the shared TTL cache.";
    // Comes first because the helpers look up logger, time and the exception classes through G.
    G.bind(m);

    read_lifetimes(m);
    nb::list tokens;
    for (const char *t : {"1m", "5m", "15m", "1h", "4h", "1d"}) tokens.append(t);
    m.attr("_PSX_KLINE_TF_TOKENS") = nb::frozenset(tokens);

    m.attr("time") = rt::import("time");
    // Taken right after the import, so these are the originals that now_seconds compares with.
    // release() hands the references over to the static pointers.
    clock_ref.module = nb::object(m.attr("time")).release().ptr();
    clock_ref.time = nb::object(m.attr("time").attr("time")).release().ptr();
    clock_ref.name = PyUnicode_InternFromString("time");
    m.attr("requests") = rt::import("requests");
    m.attr("SQLiteCache") = rt::import("talvex.data.cache.ttlshelf").attr("SQLiteCache");
    // The result is not kept, as synthetic_pair looks the module up at each call. Importing it
    // here makes a problem with it show when this module loads and not at the first quote.
    rt::import("talvex.data.fillskew");
    nb::object exceptions = rt::import("talvex.utils.exceptions");
    m.attr("DataProviderError") = exceptions.attr("DataProviderError");
    m.attr("SymbolNotFoundError") = exceptions.attr("SymbolNotFoundError");
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);

    m.def(
        "_build_cache_key", [](nb::args args, nb::kwargs kwargs) { return rt::build_cache_key_call(args, kwargs); },
        nb::sig("def _build_cache_key(kind: str, *parts) -> str"),
        "Cache key: kind, then each part as lower-case text (None as 'none'), joined by '::'.");
    m.attr("_psx_ticks_market") = rt::signed_function(
        nb::cpp_function(&psx_ticks_market, nb::name("_psx_ticks_market"), "symbol"_a.none()), "_psx_ticks_market", {"symbol"}, 1,
        nb::tuple(), kModule,
        "Market segment of a symbol: 'BNB' (bills and bonds: 'P' then a digit, blanks ignored) or 'REG'.");

    auto module_fn = [&](const char *name, auto fn, std::initializer_list<const char *> names, const char *doc,
                         auto... args) {
        // names.size() is given as the number of required parameters, so functions defined this
        // way have no defaults.
        m.attr(name) = rt::signed_function(nb::cpp_function(fn, nb::name(name), args...), name, names, names.size(),
                                           nb::tuple(), kModule, doc);
    };
    module_fn(
        "_to_psx_kline_query_ts", [](nb::handle v) { return to_query_ts(v); }, {"value"},
        "Kline query time in epoch milliseconds (text) of a date-time, a number (below 10**12 read as seconds), "
        "a digit text or an ISO 8601 text; None for anything else, for timeframe tokens and for numbers <= 0.",
        "value"_a.none());
    module_fn(
        "_normalize_psx_kline_interval", [](nb::handle i) { return normalize_interval(i); }, {"interval"},
        "One of the timeframe tokens 1m, 5m, 15m, 1h, 4h, 1d (trimmed, lower case); anything else gives '1d'.",
        "interval"_a.none());
    module_fn(
        "_psx_kline_omit_start_use_latest_only", [](nb::handle i) { return omit_start(normalize_interval(i)); },
        {"interval"}, "True for the timeframes (1h, 4h, 1d) whose requests carry only a limit.", "interval"_a.none());
    module_fn(
        "default_psx_kline_start_ms", [](nb::handle i) { return default_start_ms(normalize_interval(i)); },
        {"interval"}, "Now minus the timeframe's default lookback, in epoch milliseconds (text).", "interval"_a.none());
    module_fn(
        "resolve_psx_kline_start_ms",
        [](nb::handle start, nb::handle i) { return resolve_start_ms(start, normalize_interval(i)); },
        {"start", "interval"},
        "The caller's start as a kline query time when it can be read, else default_psx_kline_start_ms(interval).",
        "start"_a.none(), "interval"_a.none());

    // The fetch operations handed to _get_cached_or_call (registered once per
    // process: a module imported again reuses the type).
    if (!nb::type<Fetch>().is_valid()) {
        nb::class_<Fetch> fetch_type(m, "_Fetch");
        // With __call__ and the names supplied below, a fetch operation behaves like a named
        // Python function for _get_cached_or_call.
        fetch_type.def("__call__", [](const Fetch &f) { return f(); })
            .def("__getattr__",
                 [](const Fetch &f, const std::string &attr) -> nb::object {
                     // Answers the __name__ lookup in func_name. Every other unknown attribute has
                     // to raise AttributeError, since that is how Python's optional lookups
                     // recognise a missing one.
                     if (attr == "__name__" || attr == "__qualname__") return nb::str(f.name());
                     rt::raise(PyExc_AttributeError, "'_Fetch' object has no attribute '" + attr + "'");
                 })
            .def("__repr__", [](const Fetch &f) { return std::string("<fetch operation ") + f.name() + ">"; });
        // Takes a reference for the life of the process, because the next line removes the module
        // attribute that also refers to the type.
        fetch_type.inc_ref();
        nb::delattr(m, "_Fetch");
    }

    const char *mod = kModule;
    nb::tuple none1 = nb::make_tuple(nb::none());
    nb::dict ns;
    ns["__doc__"] =
        "Synchronous client of the PSX Terminal REST API.\n\n"
        "Requests of one client leave at least 0.6 s apart, are retried on 503, 429 and time-outs and must come "
        "back as the service's JSON envelope; answers are kept in the TTL cache `cache` for a lifetime per kind "
        "(PRICE_TTL_SECONDS, INTRADAY_TTL_SECONDS, HISTORICAL_TTL_SECONDS, METADATA_TTL_SECONDS). Failures raise "
        "DataProviderError.";
    // Four names, one of them required, and three defaults in order. The same defaults are
    // repeated in the nanobind arguments, so a change has to be made in both places.
    ns["__init__"] = rt::signed_method(
        mod, kClass, "__init__",
        "Client on `base_url` (else $PSX_TERMINAL_BASE_URL, $PSX_TERMINAL_BASE, the public API), `timeout` seconds "
        "per attempt, and `cache` (else a new default SQLiteCache).",
        {"self", "base_url", "timeout", "cache"}, 1, nb::make_tuple(nb::none(), 30, nb::none()), init, "self"_a,
        "base_url"_a.none() = nb::none(), "timeout"_a.none() = 30, "cache"_a.none() = nb::none());
    ns["__del__"] = rt::method_doc(mod, kClass, "__del__", "Close the HTTP session.", del, "self"_a);
    ns["_make_request"] = rt::signed_method(
        mod, kClass, "_make_request",
        "GET base_url + endpoint (paced, retried) and return the envelope's 'data' ({} when absent); failures "
        "raise DataProviderError.",
        {"self", "endpoint", "params", "max_retries"}, 2, nb::make_tuple(nb::none(), 5), make_request, "self"_a,
        "endpoint"_a.none(), "params"_a.none() = nb::none(), "max_retries"_a.none() = 5);
    ns["_get_cached_or_call"] = rt::method_doc(
        mod, kClass, "_get_cached_or_call",
        "Return the live cached value under cache_key, else func(*args, **kwargs), stored for ttl_seconds unless "
        "None. Failures raise DataProviderError('PSX Terminal API call failed: ...').",
        get_cached_or_call, "self"_a, "cache_key"_a.none(), "ttl_seconds"_a.none(), "func"_a.none(), "args"_a,
        "kwargs"_a);
    {
        const char *doc =
            "Quote dictionary of a symbol (13 keys: symbol, price, change, change_percent, volume, high, low, bid, "
            "ask, market_state, st, timestamp, last_updated). Answers within one second come from memory; with "
            "use_cache false the shared cache is neither read nor written.";
        std::string qualname = std::string(kClass) + ".get_price";
        // The complete version with all checks. It is not placed in the class, and is reached
        // through get_price_entry when the memory has no answer.
        nb::object general =
            nb::cpp_function(get_price, nb::name("get_price"), "self"_a, "symbol"_a.none(), "use_cache"_a.none() = true);
        fast.general = general.release().ptr();
        fast.memory_name = PyUnicode_InternFromString("_mem_tick_cache");
        fast.lock_name = PyUnicode_InternFromString("_mem_tick_lock");
        fast.locked_name = PyUnicode_InternFromString("locked");
        // Has to be static, because the function object keeps a pointer to this definition. The
        // cast through a plain function type is needed since a fast-call function has another
        // signature than PyCFunction.
        static PyMethodDef def = {"get_price", (PyCFunction)(void (*)(void))get_price_entry,
                                  METH_FASTCALL | METH_KEYWORDS, nullptr};
        nb::object entry = nb::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
        if (!entry.is_valid()) rt::throw_current();
        nb::object method = rt::wrap_method(
            rt::signed_function(entry, qualname, {"self", "symbol", "use_cache"}, 2, nb::make_tuple(true)), mod,
            qualname, doc);
        ns["get_price"] = method;
    }
    ns["get_latest_prices"] = rt::signed_method(
        mod, kClass, "get_latest_prices",
        "Upper-case symbol -> price (float) for every symbol whose quote succeeds; failures are left out.",
        {"self", "symbols", "use_cache"}, 2, nb::make_tuple(true), get_latest_prices, "self"_a, "symbols"_a.none(),
        "use_cache"_a.none() = true);
    ns["get_market_watch_bulk"] = rt::signed_method(
        mod, kClass, "get_market_watch_bulk",
        "Upper-case symbol -> market-watch row (symbol, current_price, current, change, change_percent, volume, "
        "bid, ask) for every symbol whose quote succeeds.",
        {"self", "symbols"}, 2, nb::tuple(), get_market_watch_bulk, "self"_a, "symbols"_a.none());

    ns["get_intraday"] = rt::method_doc(
        mod, kClass, "get_intraday",
        "Recent one-minute klines of a symbol as rows {timestamp, price, volume, open, high, low}; lookback_days is "
        "accepted and changes nothing.",
        get_intraday, "self"_a, "symbol"_a.none(), "lookback_days"_a.none() = 2, nb::kw_only(),
        "use_cache"_a.none() = true);
    ns["get_historical"] = rt::method_doc(
        mod, kClass, "get_historical",
        "Bars of a symbol as {'symbol', 'interval', 'data': [{Date, Open, High, Low, Close, Volume, timestamp}]}; "
        "start_date and end_date are sent only for the 1m, 5m and 15m timeframes; an end_date without a time of day "
        "includes that whole day.",
        get_historical, "self"_a, "symbol"_a.none(), "start_date"_a.none() = nb::none(),
        "end_date"_a.none() = nb::none(), "interval"_a.none() = "1d", nb::kw_only(), "use_cache"_a.none() = true);
    auto getter = [&](const char *name, const char *doc, auto fn, std::initializer_list<const char *> names,
                      size_t required, nb::tuple defaults, auto... args) {
        // Puts the method into ns under its own name. names, required and defaults have to agree:
        // names beyond the required count each need one default.
        ns[name] = rt::signed_method(mod, kClass, name, doc, names, required, std::move(defaults), fn, args...);
    };
    getter("get_symbols", "Every symbol the service lists (texts).", get_symbols, {"self"}, 1, nb::tuple(), "self"_a);
    getter("get_indices",
           "Rows {symbol, name, value, change, change_pct, high, low} of KSE100, KSE30, ALLSHR, KMI30 and KMIALLSHR; "
           "an index that fails is left out.",
           get_indices, {"self"}, 1, nb::tuple(), "self"_a);
    getter("get_index_overview",
           "The current tick of one index (with change_pct in percent), else its row of get_indices, else {}.",
           get_index_overview, {"self", "symbol"}, 2, nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_company_snapshot",
           "The symbol's tick joined with its company profile (18 keys; 'current' is the last price).",
           get_company_snapshot, {"self", "symbol"}, 2, nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_company_fundamentals", "The symbol's fundamentals as the service gives them ({} for bills and bonds).",
           get_company_fundamentals, {"self", "symbol"}, 2, nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_company_information",
           "The company profile of a symbol (trimmed, upper-cased); {} for bills and bonds or when it cannot be had.",
           get_company_information, {"self", "symbol"}, 2, nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_dividends", "The symbol's dividend records as the service gives them.", get_dividends,
           {"self", "symbol"}, 2, nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_business_description", "The business description of the company snapshot, or None.",
           get_business_description, {"self", "symbol"}, 2, nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_market_watch", "The company snapshot of a symbol.", get_market_watch, {"self", "symbol"}, 2,
           nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_metadata",
           "The company snapshot with the fundamentals laid over it, or {'symbol': symbol} when either fails.",
           get_metadata, {"self", "symbol"}, 2, nb::tuple(), "self"_a, "symbol"_a.none());
    getter("get_market_stats", "Statistics of one market segment as the service gives them.", get_market_stats,
           {"self", "market_type"}, 1, nb::make_tuple("REG"), "self"_a, "market_type"_a.none() = "REG");
    getter("get_sectors", "One record per sector (name and its figures); [] when the sectors cannot be had.",
           get_sectors, {"self"}, 1, nb::tuple(), "self"_a);
    getter("get_live_summary",
           "Market breadth, totals, the three top lists and the KSE100 value, change and change in percent.",
           get_live_summary, {"self"}, 1, nb::tuple(), "self"_a);
    getter("get_all_prices",
           "{'symbols': [{symbol, price, change, change_pct, volume}]} for the symbols of the REG top lists.",
           get_all_prices, {"self"}, 1, nb::tuple(), "self"_a);

    // ns is complete by now, with all methods and the docstring. A method added to it after this
    // call would have to be set on the class instead.
    nb::object cls = rt::make_class(mod, kClass, nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), ns);
    m.attr(kClass) = cls;
    // A second name for the very same class. Its methods block and return plain values, so they
    // are not to be awaited.
    m.attr("AsyncPSXTerminalService") = cls;
    m.attr("__all__") = nb::make_tuple("PSXTerminalService", "AsyncPSXTerminalService", "PRICE_TTL_SECONDS",
                                       "INTRADAY_TTL_SECONDS", "HISTORICAL_TTL_SECONDS", "METADATA_TTL_SECONDS",
                                       "default_psx_kline_start_ms", "resolve_psx_kline_start_ms");
}
