// Configuration-driven exchange clock: "now" in the exchange zone, the one
// configured daily session window (Monday to Friday, both ends included, no
// Friday break), the next session opening, bar alignment within the hour, and
// a market-open check that asks the market status client first.
//
// Nothing is computed at load: the zone, the alignment and the session hours
// are read from `settings` (or the environment) at each call, and `settings`,
// `now_tz` and `today_session_window` are looked up in the module dict at each
// use so that callers can rebind them.
//
// A given moment is never converted to the exchange zone: its own wall clock
// is used, and results keep its date, zone and naiveness.
#include "rt/lookup.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

#include <datetime.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::clockkit {
constexpr const char *kModule = "talvex.utils.clockkit";
constexpr const char *kDefaultZone = "Asia/Karachi";

rt::Globals G;

// os.environ.get(name, default), os.environ looked up now.
static nb::object env_get(const char *name, const char *dflt) {
    return rt::import("os").attr("environ").attr("get")(name, dflt);
}

using rt::truthy;

static nb::object call_now_tz() { return G.get("now_tz")(); }

// `moment` when it tests true, else now_tz().
static nb::object moment_or_now(nb::handle moment) {
    return truthy(moment) ? nb::borrow(moment) : call_now_tz();
}

// ------------------------------------------------------------ configuration

static nb::object zone_name() {
    nb::object settings = G.get("settings");
    if (settings.is_none()) return env_get("TALVEX_TZ", kDefaultZone);
    return rt::getattr_or(settings, "timezone", nb::str(kDefaultZone));
}

static nb::object configured_alignment() {
    nb::object settings = G.get("settings");
    if (settings.is_none()) {
        nb::object text = env_get("TALVEX_ALIGN_MIN", "15");
        // int(text): decimal, surrounding blanks allowed; anything else is a ValueError.
        nb::object v = nb::steal(PyNumber_Long(text.ptr()));
        if (!v.is_valid()) rt::throw_current();
        return v;
    }
    return rt::getattr_or(settings, "alignment_minutes", nb::int_(15));
}

struct Session {
    nb::object open_hour, open_minute, close_hour, close_minute;
};

static Session session_values() {
    Session s{nb::int_(9), nb::int_(0), nb::int_(15), nb::int_(30)};
    nb::object settings = G.get("settings");
    if (settings.is_none() || !rt::getattr_opt(settings, "bourseclock").is_valid()) return s;
    // settings.bourseclock is looked up afresh for each value.
    auto value = [&](const char *name, nb::object &slot) {
        nb::object v = rt::getattr_opt(nb::getattr(settings, "bourseclock"), name);
        if (v.is_valid()) slot = v;
    };
    value("open_hour", s.open_hour);
    value("open_minute", s.open_minute);
    value("close_hour", s.close_hour);
    value("close_minute", s.close_minute);
    return s;
}

// None, or an int; other numbers truncated toward zero.
static nb::object alignment_arg(nb::handle alignment_minutes) {
    if (alignment_minutes.is_none()) return configured_alignment();
    return rt::arg_int_object("alignment_minutes", alignment_minutes);
}

// ------------------------------------------------------------ operations

static nb::object now_tz() {
    nb::object name = zone_name();
    nb::object not_found = G.get("ZoneInfoNotFoundError");
    nb::object zone_info = G.get("ZoneInfo");
    nb::object zone;
    try {
        zone = zone_info(name);
    } catch (nb::python_error &e) {
        if (!e.matches(not_found)) throw;
    }
    if (!zone.is_valid()) {
        rt::import("tzdata");  // a missing zone-data package reaches the caller
        try {
            zone = zone_info(name);
        } catch (nb::python_error &e) {
            if (!e.matches(not_found)) throw;
        }
    }
    if (!zone.is_valid()) {
        try {
            nb::object found = rt::import("dateutil.tz").attr("gettz")(name);
            if (!found.is_none()) zone = found;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
        } catch (std::exception &) {
        }
    }
    if (!zone.is_valid()) zone = zone_info("UTC");
    return G.get("datetime").attr("now")(zone);
}

static bool local_market_open(nb::handle at) {
    nb::object t = moment_or_now(at);
    Session s = session_values();
    nb::object time = G.get("time");
    nb::object open = time(s.open_hour, s.open_minute);
    nb::object close = time(s.close_hour, s.close_minute);
    nb::object tod = t.attr("time")();
    int r = PyObject_RichCompareBool(open.ptr(), tod.ptr(), Py_LE);
    if (r < 0) rt::throw_current();
    if (!r) return false;
    r = PyObject_RichCompareBool(tod.ptr(), close.ptr(), Py_LE);
    if (r < 0) rt::throw_current();
    if (!r) return false;
    nb::object wd = t.attr("weekday")();
    r = PyObject_RichCompareBool(wd.ptr(), nb::int_(5).ptr(), Py_LT);
    if (r < 0) rt::throw_current();
    return r != 0;
}

static nb::object is_market_open(nb::handle at) {
    try {
        nb::object mod = rt::import("talvex.utils.bourseoracle");
        nb::object get = nb::getattr(mod, "get_bourseoracle");
        return get().attr("is_market_open")();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    } catch (std::exception &) {
    }
    return nb::bool_(local_market_open(at));
}

static nb::object floordiv(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_FloorDivide(a.ptr(), b.ptr()));
    if (!r.is_valid()) rt::throw_current();
    return r;
}
static nb::object remainder(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_Remainder(a.ptr(), b.ptr()));
    if (!r.is_valid()) rt::throw_current();
    return r;
}

static long long minutes_until_next_alignment(nb::handle alignment_minutes) {
    nb::object align = alignment_arg(alignment_minutes);
    nb::object t = call_now_tz();
    nb::object m = (floordiv(t.attr("minute"), align) + nb::int_(1)) * align;
    nb::object top = t.attr("replace")("minute"_a = 0, "second"_a = 0, "microsecond"_a = 0);
    nb::object tick = top + G.get("timedelta")("minutes"_a = m);
    nb::object diff = tick - t;
    // Whole minutes, floored, computed exactly on the duration's parts.
    long long days = nb::cast<long long>(diff.attr("days"));
    long long secs = nb::cast<long long>(diff.attr("seconds"));
    long long us = nb::cast<long long>(diff.attr("microseconds"));
    long long total_us = (days * 86400 + secs) * 1'000'000 + us;
    long long minutes = total_us >= 0 ? total_us / 60'000'000 : -((-total_us + 59'999'999) / 60'000'000);
    return minutes < 0 ? 0 : minutes;
}

static bool is_alignment_minute(nb::handle alignment_minutes, nb::handle at) {
    nb::object align = alignment_arg(alignment_minutes);
    nb::object t = moment_or_now(at);
    nb::object rem = remainder(t.attr("minute"), align);
    int r = PyObject_RichCompareBool(rem.ptr(), nb::int_(0).ptr(), Py_EQ);
    if (r < 0) rt::throw_current();
    if (!r) return false;
    r = PyObject_RichCompareBool(t.attr("second").ptr(), nb::int_(5).ptr(), Py_LT);
    if (r < 0) rt::throw_current();
    return r != 0;
}

// An int within [0, limit), else -1.
static int small_int(nb::handle v, int limit) {
    if (!PyLong_CheckExact(v.ptr())) return -1;
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    return !overflow && x >= 0 && x < limit ? (int)x : -1;
}

// t.replace(hour=h, minute=m, second=0, microsecond=0). Built directly for a
// plain datetime and valid values (same result, date, zone and fold);
// anything else goes through replace() and its own errors.
static nb::object at_clock(nb::handle t, nb::handle hour, nb::handle minute) {
    int h = small_int(hour, 24), m = small_int(minute, 60);
    if (PyDateTime_CheckExact(t.ptr()) && h >= 0 && m >= 0) {
        PyObject *tz = PyDateTime_DATE_GET_TZINFO(t.ptr());
        PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            PyDateTime_GET_YEAR(t.ptr()), PyDateTime_GET_MONTH(t.ptr()), PyDateTime_GET_DAY(t.ptr()), h, m, 0, 0, tz,
            PyDateTime_DATE_GET_FOLD(t.ptr()), PyDateTimeAPI->DateTimeType);
        if (!r) rt::throw_current();
        return nb::steal(r);
    }
    return t.attr("replace")("hour"_a = hour, "minute"_a = minute, "second"_a = 0, "microsecond"_a = 0);
}

static nb::tuple today_session_window(nb::handle at) {
    nb::object t = moment_or_now(at);
    Session s = session_values();
    nb::object start = at_clock(t, s.open_hour, s.open_minute);
    nb::object end = at_clock(t, s.close_hour, s.close_minute);
    return nb::make_tuple(start, end);
}

static bool weekday_below(nb::handle moment, int limit) {
    nb::object wd = moment.attr("weekday")();
    int r = PyObject_RichCompareBool(wd.ptr(), nb::int_(limit).ptr(), Py_LT);
    if (r < 0) rt::throw_current();
    return r != 0;
}

static nb::object next_market_open(nb::handle after) {
    nb::object ref = moment_or_now(after);
    nb::object window = G.get("today_session_window")(ref);
    nb::object start = window[0];
    int before = PyObject_RichCompareBool(ref.ptr(), start.ptr(), Py_LT);
    if (before < 0) rt::throw_current();
    if (before && weekday_below(ref, 5)) return start;
    nb::object one_day = G.get("timedelta")("days"_a = 1);
    nb::object candidate = start + one_day;
    // A weekday is one of seven values, so this adds at most two more days.
    for (int i = 0; i < 7 && !weekday_below(candidate, 5); ++i) candidate = candidate + one_day;
    return candidate;
}

}  // namespace talvex::clockkit

// Load errors (the settings import above all) reach the importer unchanged.
TALVEX_MODULE(clockkit, m) {
    using namespace talvex;
    using namespace talvex::clockkit;
    m.doc() = "Exchange clock helpers: now in the exchange zone, the configured session window, the next "
              "opening, bar alignment and a market-open check backed by the market status client.";
    G.bind(m);
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) rt::throw_current();

    nb::object dt_mod = rt::import("datetime");
    m.attr("datetime") = dt_mod.attr("datetime");
    m.attr("time") = dt_mod.attr("time");
    m.attr("timedelta") = dt_mod.attr("timedelta");
    nb::object zoneinfo = rt::import("zoneinfo");
    m.attr("ZoneInfo") = zoneinfo.attr("ZoneInfo");
    m.attr("ZoneInfoNotFoundError") = zoneinfo.attr("ZoneInfoNotFoundError");
    m.attr("settings") = rt::import("talvex.config").attr("settings");

    // Module functions carry their own docstring and bind their arguments as
    // Python functions do (same call errors, inspect.signature).
    nb::object none = nb::none();
    auto def = [&](const char *name, auto fn, const char *doc, std::initializer_list<const char *> names,
                   auto... extra) {
        nb::object f = nb::cpp_function(fn, nb::name(name), extra...);
        nb::tuple defaults = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)names.size()));
        for (size_t i = 0; i < names.size(); ++i) PyTuple_SET_ITEM(defaults.ptr(), (Py_ssize_t)i, Py_NewRef(Py_None));
        m.attr(name) = rt::signed_function(f, name, names, 0, defaults, kModule, doc);
    };
    def("now_tz", &now_tz,
        "Current date-time in the exchange zone: settings.timezone (or TALVEX_TZ when settings is None), "
        "default 'Asia/Karachi'; an unknown zone falls back to tzdata, dateutil's gettz, then UTC.",
        {});
    def("is_market_open", &is_market_open,
        "Check if market is currently open.\n\n"
        "DEPRECATED: Use MarketHoursService instead for backend-integrated checks.\n\n"
        "Asks the process-wide market status client (get_bourseoracle()). When that fails, answers from the "
        "configured session window (both ends included, Monday to Friday) on the wall clock of `at`.\n\n"
        "Args:\n    at: Moment to judge. Only used if service unavailable (default: now_tz()).",
        {"at"}, "at"_a.none() = none);
    def("minutes_until_next_alignment", &minutes_until_next_alignment,
        "Whole minutes (0 or more) from now until the next multiple of alignment_minutes past the hour "
        "(default: the configured alignment).",
        {"alignment_minutes"}, "alignment_minutes"_a.none() = none);
    def("is_alignment_minute", &is_alignment_minute,
        "True when `at` (default now) lies in the first five seconds of a minute of the hour divisible by "
        "alignment_minutes.",
        {"alignment_minutes", "at"}, "alignment_minutes"_a.none() = none, "at"_a.none() = none);
    def("today_session_window", &today_session_window,
        "(start, end) of the configured session on the date of `at` (default now), in its zone.", {"at"},
        "at"_a.none() = none);
    def("next_market_open", &next_market_open,
        "Start of the next configured session strictly after `after` (default now), skipping weekends.",
        {"after"}, "after"_a.none() = none);
    m.attr("__all__") = nb::make_tuple("now_tz", "is_market_open", "minutes_until_next_alignment",
                                       "is_alignment_minute", "today_session_window", "next_market_open");
}
