// The fixed weekly PSX timetable in Pakistan Standard Time: open / pre- /
// post-market / break / weekend, the next opening, and whether the first
// delayed data batch of the session can have arrived. No holiday calendar.
//
// Every operation is a classmethod that reaches the constants and the other
// operations through the class it was called on, so subclasses can adjust
// the timetable.
#include <chrono>

#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"
// After Python.h (pulled in by the runtime header).
#include <datetime.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::bourseclock {
constexpr const char *kModule = "talvex.utils.bourseclock";
constexpr const char *kClass = "PSXMarketHours";
constexpr int kFriday = 4;

rt::Globals G;

// Microseconds since midnight of a time-like object (time or datetime). Plain
// datetime and time objects are read directly; anything else (subclasses such
// as pandas' Timestamp) through its attributes.
static long long tod_us(nb::handle t) {
    PyObject *o = t.ptr();
    if (PyDateTime_CheckExact(o))
        return ((PyDateTime_DATE_GET_HOUR(o) * 60LL + PyDateTime_DATE_GET_MINUTE(o)) * 60 +
                PyDateTime_DATE_GET_SECOND(o)) * 1'000'000 + PyDateTime_DATE_GET_MICROSECOND(o);
    if (PyTime_CheckExact(o))
        return ((PyDateTime_TIME_GET_HOUR(o) * 60LL + PyDateTime_TIME_GET_MINUTE(o)) * 60 +
                PyDateTime_TIME_GET_SECOND(o)) * 1'000'000 + PyDateTime_TIME_GET_MICROSECOND(o);
    long long h = nb::cast<long long>(t.attr("hour")), m = nb::cast<long long>(t.attr("minute"));
    long long s = nb::cast<long long>(t.attr("second")), us = nb::cast<long long>(t.attr("microsecond"));
    return ((h * 60 + m) * 60 + s) * 1'000'000 + us;
}

// Monday 0 .. Sunday 6, as datetime.weekday().
static int weekday(nb::handle m) {
    PyObject *o = m.ptr();
    if (PyDateTime_CheckExact(o)) {
        using namespace std::chrono;
        year_month_day ymd{year{PyDateTime_GET_YEAR(o)}, month{(unsigned)PyDateTime_GET_MONTH(o)},
                           day{(unsigned)PyDateTime_GET_DAY(o)}};
        return (int)(std::chrono::weekday{sys_days{ymd}}.iso_encoding() - 1);
    }
    return nb::cast<int>(m.attr("weekday")());
}

static nb::object to_pkt(nb::handle cls, nb::handle dt) {
    nb::object tz = G.get("PSX_TIMEZONE");
    if (dt.is_none()) {
        nb::object datetime = G.get("datetime");
        return tz.is_none() ? datetime.attr("now")() : datetime.attr("now")(tz);
    }
    if (tz.is_none()) return nb::borrow(dt);
    // A plain datetime already in the zone: astimezone would return it as is.
    if (PyDateTime_CheckExact(dt.ptr())) {
        PyObject *o = dt.ptr();
        PyObject *own = PyDateTime_DATE_GET_TZINFO(o);
        if (own == tz.ptr()) return nb::borrow(dt);
        if (own == Py_None) {  // what replace(tzinfo=tz) gives, built directly
            PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
                PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o),
                tz.ptr(), PyDateTime_DATE_GET_FOLD(o), PyDateTimeAPI->DateTimeType);
            if (!r) rt::throw_current();
            return nb::steal(r);
        }
    }
    if (dt.attr("tzinfo").is_none()) return dt.attr("replace")("tzinfo"_a = tz);
    return dt.attr("astimezone")(tz);
}

// Calls between the operations go through the class they were called on. When
// that class has not replaced the operation called (nor _to_pkt), it is run
// here directly on the moment already normalised, which gives the same result
// without a second trip through the interpreter.
enum Op { kToPkt, kIsWeekend, kIsMarketOpen, kIsPreMarket, kIsPostMarket, kOpCount };
constexpr const char *kOpNames[kOpCount] = {"_to_pkt", "is_weekend", "is_market_open", "is_pre_market",
                                            "is_post_market"};
PyObject *own_ops[kOpCount];  // PSXMarketHours' own classmethod objects (deliberately leaked references)
PyObject *op_names[kOpCount];  // interned names

static bool is_own(nb::handle cls, Op op) {
    // A metaclass could shadow class attributes; only plain classes take the short way.
    if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
    return _PyType_Lookup((PyTypeObject *)cls.ptr(), op_names[op]) == own_ops[op];
}

static nb::object norm(nb::handle cls, nb::handle dt) {
    if (is_own(cls, kToPkt)) return to_pkt(cls, dt);
    return cls.attr("_to_pkt")(dt);
}

using Test = bool (*)(nb::handle cls, nb::handle m);

// cls.<op>(m) for a normalised moment m.
static bool ask(nb::handle cls, Op op, Test own, nb::handle m) {
    if (is_own(cls, op) && is_own(cls, kToPkt)) return own(cls, m);
    return rt::arg_bool(cls.attr(kOpNames[op])(m));
}

static nb::object opening_time(nb::handle cls, nb::handle m) {
    return cls.attr(weekday(m) == kFriday ? "MARKET_OPEN_TIME_FRI" : "MARKET_OPEN_TIME_MON_THU");
}
static nb::object closing_time(nb::handle cls, nb::handle m) {
    return cls.attr(weekday(m) == kFriday ? "MARKET_CLOSE_TIME_FRI" : "MARKET_CLOSE_TIME_MON_THU");
}

// The tests on a normalised moment.
static bool weekend_on(nb::handle, nb::handle m) { return weekday(m) >= 5; }

static bool market_open_on(nb::handle cls, nb::handle m) {
    if (ask(cls, kIsWeekend, weekend_on, m)) return false;
    long long t = tod_us(m);
    if (weekday(m) == kFriday) {
        return (tod_us(cls.attr("MARKET_OPEN_TIME_FRI")) <= t && t < tod_us(cls.attr("MARKET_BREAK_START_FRI"))) ||
               (tod_us(cls.attr("MARKET_BREAK_END_FRI")) <= t && t < tod_us(cls.attr("MARKET_CLOSE_TIME_FRI")));
    }
    return tod_us(cls.attr("MARKET_OPEN_TIME_MON_THU")) <= t && t < tod_us(cls.attr("MARKET_CLOSE_TIME_MON_THU"));
}

static bool pre_market_on(nb::handle cls, nb::handle m) {
    if (ask(cls, kIsWeekend, weekend_on, m)) return false;
    return tod_us(m) < tod_us(opening_time(cls, m));
}

static bool post_market_on(nb::handle cls, nb::handle m) {
    if (ask(cls, kIsWeekend, weekend_on, m)) return false;
    return tod_us(m) >= tod_us(closing_time(cls, m));
}

static bool is_weekend(nb::handle cls, nb::handle dt) { return weekend_on(cls, norm(cls, dt)); }
static bool is_market_open(nb::handle cls, nb::handle dt) { return market_open_on(cls, norm(cls, dt)); }
static bool is_pre_market(nb::handle cls, nb::handle dt) { return pre_market_on(cls, norm(cls, dt)); }
static bool is_post_market(nb::handle cls, nb::handle dt) { return post_market_on(cls, norm(cls, dt)); }

static bool can_paper_trade(nb::handle cls, nb::handle dt) {
    nb::object m = norm(cls, dt);
    if (ask(cls, kIsWeekend, weekend_on, m)) return false;
    return ask(cls, kIsMarketOpen, market_open_on, m);
}

static nb::object get_next_market_open(nb::handle cls, nb::handle dt) {
    nb::object m = norm(cls, dt);
    int wd = weekday(m);
    auto at_opening = [&](nb::handle day, bool friday) {
        nb::object open = cls.attr(friday ? "MARKET_OPEN_TIME_FRI" : "MARKET_OPEN_TIME_MON_THU");
        return day.attr("replace")("hour"_a = open.attr("hour"), "minute"_a = open.attr("minute"), "second"_a = 0,
                                   "microsecond"_a = 0);
    };
    bool today = wd < 5 && tod_us(m) < tod_us(opening_time(cls, m));
    int add = 0, next = wd;
    if (!today) {
        add = 1, next = (wd + 1) % 7;
        while (next >= 5) {
            ++add;
            next = (next + 1) % 7;
        }
    }
    if (PyDateTime_CheckExact(m.ptr())) {
        // Built directly: the same value as replace() / + timedelta give a
        // plain datetime (date moved on the wall clock, zone kept, fold kept
        // only when the date does not move).
        using namespace std::chrono;
        PyObject *o = m.ptr();
        sys_days d = sys_days{year_month_day{year{PyDateTime_GET_YEAR(o)}, month{(unsigned)PyDateTime_GET_MONTH(o)},
                                             day{(unsigned)PyDateTime_GET_DAY(o)}}} + days{add};
        year_month_day ymd{d};
        nb::object open = cls.attr(next == kFriday ? "MARKET_OPEN_TIME_FRI" : "MARKET_OPEN_TIME_MON_THU");
        int y = (int)ymd.year();
        if (y >= 1 && y <= 9999) {
            PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                y, (int)(unsigned)ymd.month(), (int)(unsigned)ymd.day(), nb::cast<int>(open.attr("hour")),
                nb::cast<int>(open.attr("minute")), 0, 0, PyDateTime_DATE_GET_TZINFO(o),
                today ? PyDateTime_DATE_GET_FOLD(o) : 0, PyDateTimeAPI->DateTimeType);
            if (!r) rt::throw_current();
            return nb::steal(r);
        }
    }
    if (today) return at_opening(m, wd == kFriday);
    nb::object day = m + G.get("timedelta")("days"_a = add);
    return at_opening(day, next == kFriday);
}

static nb::str get_trading_status(nb::handle cls, nb::handle dt) {
    nb::object m = norm(cls, dt);
    if (ask(cls, kIsWeekend, weekend_on, m)) return nb::str("weekend");
    if (ask(cls, kIsMarketOpen, market_open_on, m)) return nb::str("open");
    if (ask(cls, kIsPreMarket, pre_market_on, m)) return nb::str("pre_market");
    if (ask(cls, kIsPostMarket, post_market_on, m)) return nb::str("post_market");
    return nb::str("closed");
}

static bool can_start_trading(nb::handle cls, nb::handle dt) {
    nb::object m = norm(cls, dt);
    if (ask(cls, kIsWeekend, weekend_on, m)) return false;
    if (!ask(cls, kIsMarketOpen, market_open_on, m)) return false;
    nb::object open = opening_time(cls, m);
    nb::object start =
        m.attr("replace")("hour"_a = open.attr("hour"), "minute"_a = open.attr("minute"), "second"_a = 0,
                          "microsecond"_a = 0);
    // Compared as Python numbers, so a class that sets a fractional delay gets it.
    nb::object elapsed = (m - start).attr("total_seconds")();
    nb::object needed = cls.attr("DATA_DELAY_MINUTES") * nb::int_(60);
    nb::object ok = nb::steal(PyObject_RichCompare(elapsed.ptr(), needed.ptr(), Py_GE));
    if (!ok.is_valid()) rt::throw_current();
    return rt::arg_bool(ok);
}

}  // namespace talvex::bourseclock

// Loading fails with the zone database's own error when it lacks Asia/Karachi.
TALVEX_MODULE(bourseclock, m) {
    using namespace talvex;
    using namespace talvex::bourseclock;
    m.doc() = "Fixed weekly PSX trading timetable in Pakistan Standard Time (no holiday calendar).";
    G.bind(m);
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) rt::throw_current();

    nb::object dt_mod = rt::import("datetime");
    m.attr("datetime") = dt_mod.attr("datetime");
    m.attr("time") = dt_mod.attr("time");
    m.attr("timedelta") = dt_mod.attr("timedelta");
    nb::object tz = nb::none();
    try {
        nb::object zoneinfo = rt::import("zoneinfo");
        m.attr("ZoneInfo") = zoneinfo.attr("ZoneInfo");
        tz = zoneinfo.attr("ZoneInfo")("Asia/Karachi");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("PSX_TIMEZONE") = tz;

    nb::object time = dt_mod.attr("time");
    nb::dict ns;
    ns["__doc__"] = "The PSX weekly timetable; every operation is a classmethod taking an optional moment "
                    "(naive moments are read as PKT, aware ones converted; None means now).";
    ns["MARKET_OPEN_TIME_MON_THU"] = time(9, 30);
    ns["MARKET_CLOSE_TIME_MON_THU"] = time(15, 30);
    ns["MARKET_OPEN_TIME_FRI"] = time(9, 17);
    ns["MARKET_BREAK_START_FRI"] = time(12, 0);
    ns["MARKET_BREAK_END_FRI"] = time(14, 15);
    ns["MARKET_CLOSE_TIME_FRI"] = time(16, 30);
    ns["DATA_DELAY_MINUTES"] = 15;

    // Calls that do not fit (cls, dt=None) fail with the interpreter's own wording.
    auto cm = [&](const char *name, const char *doc, auto fn) {
        ns[name] = rt::classmethod(rt::signed_method(kModule, kClass, name, doc, {"cls", "dt"}, 1,
                                                     nb::make_tuple(nb::none()), fn, "cls"_a,
                                                     "dt"_a.none() = nb::none()));
    };
    ns["_to_pkt"] = rt::classmethod(rt::signed_method(kModule, kClass, "_to_pkt",
                                                      "The moment as PKT wall-clock time (None: now).",
                                                      {"cls", "dt"}, 2, nb::tuple(), to_pkt, "cls"_a, "dt"_a.none()));
    cm("is_weekend", "True on Saturday and Sunday.", is_weekend);
    cm("is_market_open", "True inside a trading session (Friday break excluded).", is_market_open);
    cm("can_paper_trade", "True exactly when the market is open.", can_paper_trade);
    cm("is_pre_market", "True on a weekday before that day's opening.", is_pre_market);
    cm("is_post_market", "True on a weekday at or after that day's close.", is_post_market);
    cm("get_next_market_open", "Date-time of the next opening (PKT, seconds zero).", get_next_market_open);
    cm("get_trading_status", "'weekend', 'open', 'pre_market', 'post_market' or 'closed'.", get_trading_status);
    cm("can_start_trading", "Open, and at least DATA_DELAY_MINUTES past the day's opening.", can_start_trading);

    for (int op = 0; op < kOpCount; ++op) {
        op_names[op] = PyUnicode_InternFromString(kOpNames[op]);
        own_ops[op] = nb::object(ns[kOpNames[op]]).release().ptr();
    }
    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(), ns);
    m.attr("__all__") = nb::make_tuple("PSX_TIMEZONE", "PSXMarketHours");
}
