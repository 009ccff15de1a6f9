// Market status client: is the PSX market open, may the system trade or
// paper-trade now. Asks the backend (GET <backend_url>/market/status with the
// X-Talvex-Token header), keeps the answer for a fixed time by the wall clock,
// and computes the same answer from the PSX timetable whenever no backend is
// configured or the request fails in any way.
//
// The token only ever travels in the request header: the client logs nothing,
// and every failure of the remote attempt is dropped without its text (httpx
// errors about a bad header value quote the value).
#include "core/iso8601.hpp"
#include "rt/lookup.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

#include <datetime.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::bourseoracle {
constexpr const char *kModule = "talvex.utils.bourseoracle";
constexpr const char *kResponse = "MarketHoursResponse";
constexpr const char *kService = "MarketHoursService";
constexpr const char *kStatusPath = "/market/status";
constexpr double kTimeoutSeconds = 5.0;

rt::Globals G;

// Interned attribute names for the cache-hit path, which runs on every loop
// iteration of the engine. Deliberately leaked: they live as long as the
// module. The module global `time` and its `time` are looked up at each call.
struct Names {
    PyObject *time, *cache, *cache_time, *cache_ttl;
} K;

// ------------------------------------------------------------ MarketHoursResponse

static nb::object parse_datetime(nb::handle dt_str) {
    if (dt_str.is_none()) return nb::none();
    if (!PyUnicode_CheckExact(dt_str.ptr())) rt::raise_arg_type("dt_str", "str", dt_str);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(dt_str.ptr(), &n);
    nb::object encoded;
    if (!s) {
        // Lone surrogates: only the separator may be any character, so
        // encode them as three bytes each and let the grammar decide.
        PyErr_Clear();
        encoded = nb::steal(PyUnicode_AsEncodedString(dt_str.ptr(), "utf-8", "surrogatepass"));
        if (!encoded.is_valid()) rt::throw_current();
        s = PyBytes_AS_STRING(encoded.ptr());
        n = PyBytes_GET_SIZE(encoded.ptr());
    }
    if (n == 0) return nb::none();
    auto parsed = core::iso8601::parse(std::string_view(s, (size_t)n));
    if (!parsed) return nb::none();
    const auto &d = *parsed;
    nb::object tz = nb::none();
    if (d.has_offset) {
        nb::object delta = nb::steal(PyDelta_FromDSU(0, d.offset_seconds, d.offset_microseconds));
        if (!delta.is_valid()) rt::throw_current();
        tz = nb::steal(PyTimeZone_FromOffset(delta.ptr()));
        if (!tz.is_valid()) rt::throw_current();
    }
    PyObject *dt = PyDateTimeAPI->DateTime_FromDateAndTime(d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                           d.microsecond, tz.ptr(), PyDateTimeAPI->DateTimeType);
    if (!dt) rt::throw_current();
    return nb::steal(dt);
}

struct FieldSpec {
    const char *key;
    enum Kind { Bool, Text, When } kind;
    const char *text_default;
};

// In the order the attributes are set; absent keys take the default, a key
// present with null stores None.
constexpr FieldSpec kFields[] = {
    {"is_open", FieldSpec::Bool, nullptr},
    {"status", FieldSpec::Text, "CLS"},
    {"status_text", FieldSpec::Text, "Market Closed"},
    {"timestamp", FieldSpec::Text, ""},
    {"is_weekend", FieldSpec::Bool, nullptr},
    {"can_trade", FieldSpec::Bool, nullptr},
    {"can_paper_trade", FieldSpec::Bool, nullptr},
    {"is_pre_market", FieldSpec::Bool, nullptr},
    {"is_post_market", FieldSpec::Bool, nullptr},
    {"next_market_open", FieldSpec::When, nullptr},
    {"session_start", FieldSpec::When, nullptr},
    {"session_end", FieldSpec::When, nullptr},
};

static void response_init(nb::handle self, nb::handle data) {
    rt::check_dict("data", data);
    nb::object parse = self.attr("_parse_datetime");
    for (const auto &f : kFields) {
        PyObject *v = PyDict_GetItemString(data.ptr(), f.key);  // exact dict: no __missing__
        nb::object value;
        if (v) {
            value = nb::borrow(v);
            if (f.kind == FieldSpec::When) value = parse(value);
        } else if (f.kind == FieldSpec::Bool) {
            value = nb::bool_(false);
        } else if (f.kind == FieldSpec::Text) {
            value = nb::str(f.text_default);
        } else {
            value = nb::none();
        }
        nb::setattr(self, f.key, value);
    }
}

// ------------------------------------------------------------ MarketHoursService

static void service_init(nb::handle self, nb::handle backend_url, nb::handle api_token,
                         nb::handle cache_ttl_seconds) {
    auto url = rt::arg_opt_str("backend_url", backend_url);
    auto token = rt::arg_opt_str("api_token", api_token);
    nb::object ttl = rt::arg_int_object("cache_ttl_seconds", cache_ttl_seconds);

    nb::object settings = G.get("settings");
    auto resolve = [&](const std::optional<std::string> &given, nb::handle arg, const char *name) -> nb::object {
        if (given && !given->empty()) return nb::borrow(arg);
        if (settings.is_none()) return nb::none();
        return rt::getattr_or(settings, name, nb::none());
    };
    nb::object url_value = resolve(url, backend_url, "backend_url");
    nb::object token_value = resolve(token, api_token, "api_token");

    nb::setattr(self, "backend_url", url_value);
    nb::setattr(self, "api_token", token_value);
    nb::setattr(self, "cache_ttl", ttl);
    nb::setattr(self, "_cache", nb::none());
    nb::setattr(self, "_cache_time", nb::float_(0.0));
    nb::setattr(self, "_using_fallback", nb::bool_(false));
}

// The three cache fields change together.
static void store(nb::handle self, nb::handle record, nb::handle now, bool fallback) {
    nb::setattr(self, "_cache", record);
    nb::setattr(self, "_cache_time", now);
    nb::setattr(self, "_using_fallback", nb::bool_(fallback));
}

// A value the HTTP client can send as a header: text must encode as ASCII,
// and the bytes must be non-blank characters (anything but NUL and ASCII
// white space) with inner runs of spaces and tabs only. Anything else is
// refused here, before the client sees it: its lower layers log a refused
// header value, quoting it, at debug level.
static bool sendable_header_value(nb::handle token) {
    std::string_view v;
    if (PyUnicode_Check(token.ptr())) {
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(token.ptr(), &n);
        if (!s) {
            PyErr_Clear();
            return false;
        }
        v = std::string_view(s, (size_t)n);
        for (unsigned char c : v)
            if (c >= 0x80) return false;
    } else if (PyBytes_Check(token.ptr())) {
        v = std::string_view(PyBytes_AS_STRING(token.ptr()), (size_t)PyBytes_GET_SIZE(token.ptr()));
    } else {
        return false;
    }
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    auto visible = [&](unsigned char c) { return c != 0 && !blank(c) && !(c >= '\n' && c <= '\r'); };
    if (v.empty() || !visible(v.front()) || !visible(v.back())) return false;
    for (unsigned char c : v)
        if (!visible(c) && !blank(c)) return false;
    return true;
}

// One GET of <backend_url>/market/status; an invalid (not answered) result or
// any ordinary error gives an invalid object.
static nb::object ask_backend(nb::handle url, nb::handle token) {
    if (!sendable_header_value(token)) return nb::object();
    try {
        nb::object httpx = rt::import("httpx");
        nb::str full(nb::str(url) + nb::str(kStatusPath));
        nb::dict headers;
        headers["X-Talvex-Token"] = token;
        // httpx does not follow redirects unless asked to, and its
        // raise_for_status refuses every status outside 2xx, redirects included.
        nb::object resp = httpx.attr("get")(full, "headers"_a = headers, "timeout"_a = kTimeoutSeconds);
        resp.attr("raise_for_status")();
        nb::object body = resp.attr("json")();
        if (!PyDict_Check(body.ptr())) return nb::object();
        return G.get(kResponse)(body);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    } catch (std::exception &) {  // a failed conversion inside nanobind
    }
    // The error (which may quote the header value) is discarded here, so it
    // cannot become the context of anything raised later.
    return nb::object();
}

// The same answer computed from the PSX timetable.
static nb::object local_answer() {
    nb::object datetime = G.get("datetime");
    nb::object t;
    nb::object tz;
    try {
        nb::object zone_info = G.get("ZoneInfo");
        if (!zone_info.is_none()) tz = zone_info("Asia/Karachi");
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        tz = nb::object();
    }
    t = (tz.is_valid() && !tz.is_none()) ? datetime.attr("now")(tz) : datetime.attr("now")();

    nb::object P = G.get("PSXMarketHours");
    nb::dict d;
    d["is_open"] = P.attr("is_market_open")(t);
    d["status"] = P.attr("get_trading_status")(t);
    d["status_text"] = "Local Calculation";
    d["timestamp"] = t.attr("isoformat")();
    d["is_weekend"] = P.attr("is_weekend")(t);
    d["can_trade"] = P.attr("can_start_trading")(t);
    d["can_paper_trade"] = P.attr("can_paper_trade")(t);
    d["is_pre_market"] = P.attr("is_pre_market")(t);
    d["is_post_market"] = P.attr("is_post_market")(t);
    d["next_market_open"] = P.attr("get_next_market_open")(t).attr("isoformat")();
    return G.get(kResponse)(d);
}

static nb::object get_status(nb::handle self, nb::handle force_refresh) {
    bool force = rt::arg_bool(force_refresh);
    // time.time() through the module global `time` (the interned name is also its key).
    PyObject *time_mod = PyDict_GetItemWithError(G.dict(), K.time);
    if (!time_mod) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'time' is not defined");
        rt::throw_current();
    }
    nb::object now = nb::steal(PyObject_CallMethodNoArgs(time_mod, K.time));
    if (!now.is_valid()) rt::throw_current();

    if (!force) {
        nb::object cached = nb::steal(PyObject_GetAttr(self.ptr(), K.cache));
        if (!cached.is_valid()) rt::throw_current();
        if (!cached.is_none()) {
            nb::object stamp = nb::steal(PyObject_GetAttr(self.ptr(), K.cache_time));
            nb::object ttl = stamp.is_valid() ? nb::steal(PyObject_GetAttr(self.ptr(), K.cache_ttl)) : nb::object();
            if (!ttl.is_valid()) rt::throw_current();
            int fresh;
            int overflow = 0;
            long long ttl_v = PyLong_CheckExact(ttl.ptr()) ? PyLong_AsLongLongAndOverflow(ttl.ptr(), &overflow) : 0;
            if (PyFloat_CheckExact(now.ptr()) && PyFloat_CheckExact(stamp.ptr()) && PyLong_CheckExact(ttl.ptr()) &&
                !overflow && ttl_v > -(1LL << 53) && ttl_v < (1LL << 53)) {
                // float - float < int, exactly as Python compares them (the int is exact as a double).
                fresh = (PyFloat_AS_DOUBLE(now.ptr()) - PyFloat_AS_DOUBLE(stamp.ptr())) < (double)ttl_v;
            } else {
                nb::object age = now - stamp;
                fresh = PyObject_RichCompareBool(age.ptr(), ttl.ptr(), Py_LT);
            }
            if (fresh < 0) rt::throw_current();
            if (fresh) return cached;
        }
    }

    nb::object url = self.attr("backend_url");
    nb::object token = self.attr("api_token");
    if (rt::arg_bool(url) && rt::arg_bool(token)) {
        nb::object record = ask_backend(url, token);
        if (record.is_valid()) {
            store(self, record, now, false);
            return record;
        }
    }

    nb::object record = local_answer();
    store(self, record, now, true);
    return record;
}

// The service's methods as the class holds them bind their arguments
// themselves, with the interpreter's call errors: the cache hit behind them
// runs on every loop iteration of the engine and of the order queue, so calls
// skip the generic binding layers. Each method object still wraps a bound
// nanobind function, for inspect and __wrapped__.
//
// Binds `args` to the parameters `names` (the first is `self`, required; the
// rest optional, left null when not given). False with a TypeError set when
// the call does not fit.
static bool bind_method_args(const char *where, const char *const *names, Py_ssize_t nparams, PyObject *const *args,
                             size_t nargsf, PyObject *kwnames, PyObject **bound) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > nparams) {
        if (nparams == 1)
            PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", where, nargs);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from 1 to %zd positional arguments but %zd were given", where,
                         nparams, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = 0;
        while (slot < nparams && PyUnicode_CompareWithASCIIString(name, names[slot]) != 0) ++slot;
        if (slot == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", where, name);
            return false;
        }
        if (bound[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", where, name);
            return false;
        }
        bound[slot] = args[nargs + k];
    }
    if (!bound[0]) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'", where);
        return false;
    }
    return true;
}


static PyObject *get_status_vectorcall(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self", "force_refresh"};
    PyObject *bound[2];
    if (!bind_method_args("MarketHoursService.get_status", names, 2, args, nargsf, kwnames, bound)) return nullptr;
    return rt::call_body([&] { return get_status(bound[0], bound[1] ? bound[1] : Py_False); });
}

static nb::object field_of_status(nb::handle self, const char *field) {
    return self.attr("get_status")().attr(field);
}

// A method of `self` alone: `Where` names it in call errors.
template <const char *Where, nb::object (*Body)(nb::handle)>
static PyObject *self_vectorcall(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    static const char *const names[] = {"self"};
    PyObject *bound[1];
    if (!bind_method_args(Where, names, 1, args, nargsf, kwnames, bound)) return nullptr;
    return rt::call_body([&] { return Body(bound[0]); });
}

constexpr char kIsMarketOpen[] = "MarketHoursService.is_market_open";
constexpr char kCanTradeNow[] = "MarketHoursService.can_trade_now";
constexpr char kCanPaperTradeNow[] = "MarketHoursService.can_paper_trade_now";
constexpr char kIsUsingFallback[] = "MarketHoursService.is_using_fallback";
static nb::object is_open_of(nb::handle self) { return field_of_status(self, "is_open"); }
static nb::object can_trade_of(nb::handle self) { return field_of_status(self, "can_trade"); }
static nb::object can_paper_trade_of(nb::handle self) { return field_of_status(self, "can_paper_trade"); }
static nb::object using_fallback_of(nb::handle self) { return self.attr("_using_fallback"); }

// The method object of `fn` with its calls bound by `vectorcall`.
template <typename F, typename... Extra>
static nb::object fast_method(const char *name, const char *doc, vectorcallfunc vectorcall, F &&fn,
                              const Extra &...extra) {
    nb::object method = rt::method_doc(kModule, kService, name, doc, std::forward<F>(fn), extra...);
    ((rt::MethodObject *)method.ptr())->vectorcall = vectorcall;
    return method;
}

static nb::object get_bourseoracle() {
    nb::object svc = G.get_or_none("_global_service");
    if (!svc.is_none()) return svc;
    nb::object created = G.get(kService)();
    // Building the client runs Python code (settings look-ups), so another
    // thread may have won the race meanwhile: everyone gets the first one.
    svc = G.get_or_none("_global_service");
    if (!svc.is_none()) return svc;
    G.set("_global_service", created);
    return created;
}

}  // namespace talvex::bourseoracle

// Load errors (the settings import above all) reach the importer unchanged.
TALVEX_MODULE(bourseoracle, m) {
    using namespace talvex;
    using namespace talvex::bourseoracle;
    m.doc() = "Market status client: backend answer to GET /market/status, cached by the wall clock, "
              "with a local answer from the PSX timetable as fallback.";
    G.bind(m);
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) rt::throw_current();

    m.attr("time") = rt::import("time");
    K.time = PyUnicode_InternFromString("time");
    K.cache = PyUnicode_InternFromString("_cache");
    K.cache_time = PyUnicode_InternFromString("_cache_time");
    K.cache_ttl = PyUnicode_InternFromString("cache_ttl");

    m.attr("settings") = rt::import("talvex.config").attr("settings");
    m.attr("PSXMarketHours") = rt::import("talvex.utils.bourseclock").attr("PSXMarketHours");
    m.attr("datetime") = rt::import("datetime").attr("datetime");
    nb::object zone_info = nb::none();
    try {
        zone_info = rt::import("zoneinfo").attr("ZoneInfo");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("ZoneInfo") = zone_info;
    m.attr("_global_service") = nb::none();

    // MarketHoursResponse
    nb::object none = nb::none();
    {
        nb::dict ns;
        ns["__doc__"] =
            "Answer of the market status service (remote or local): is_open, status, status_text, timestamp, "
            "is_weekend, can_trade, can_paper_trade, is_pre_market, is_post_market and the date-times "
            "next_market_open, session_start and session_end.";
        ns["__init__"] = rt::signed_method(kModule, kResponse, "__init__",
                                           "Build the record from the backend's JSON object (a dict).",
                                           {"self", "data"}, 2, nb::tuple(), response_init, "self"_a,
                                           "data"_a.none());
        std::string parse_q = std::string(kResponse) + "._parse_datetime";
        ns["_parse_datetime"] = rt::staticmethod(rt::wrap_method(
            rt::signed_function(nb::cpp_function(parse_datetime, nb::name("_parse_datetime"), "dt_str"_a.none()),
                                parse_q, {"dt_str"}, 1),
            kModule, parse_q,
            "Read an ISO 8601 date-time (YYYY-MM-DD[THH[:MM[:SS]][.fff|.ffffff]][+HH:MM[:SS[.ffffff]]]); "
            "None for None, empty or unreadable text ('Z' is not accepted)."));
        m.attr(kResponse) = rt::make_class(kModule, kResponse, nb::make_tuple(), ns);
    }

    // MarketHoursService
    {
        nb::dict ns;
        ns["__doc__"] = "Client of the backend's market status with a wall-clock cache (cache_ttl seconds) and a "
                        "local answer from PSXMarketHours when no backend is configured or it fails.";
        ns["__init__"] = rt::signed_method(
            kModule, kService, "__init__",
            "backend_url and api_token default to the settings' values; cache_ttl_seconds defaults to 300.",
            {"self", "backend_url", "api_token", "cache_ttl_seconds"}, 1, nb::make_tuple(none, none, 300),
            service_init, "self"_a, "backend_url"_a.none() = none, "api_token"_a.none() = none,
            "cache_ttl_seconds"_a.none() = 300);
        ns["get_status"] = fast_method(
            "get_status",
            "The cached answer while younger than cache_ttl seconds, else the backend's answer, else the local "
            "one.",
            get_status_vectorcall, get_status, "self"_a, "force_refresh"_a.none() = false);
        ns["is_market_open"] = fast_method("is_market_open", "is_open of get_status().",
                                           self_vectorcall<kIsMarketOpen, is_open_of>, is_open_of, "self"_a);
        ns["can_trade_now"] = fast_method("can_trade_now", "can_trade of get_status().",
                                          self_vectorcall<kCanTradeNow, can_trade_of>, can_trade_of, "self"_a);
        ns["can_paper_trade_now"] =
            fast_method("can_paper_trade_now", "can_paper_trade of get_status().",
                        self_vectorcall<kCanPaperTradeNow, can_paper_trade_of>, can_paper_trade_of, "self"_a);
        ns["is_using_fallback"] =
            fast_method("is_using_fallback", "True while the cached answer came from the local calculation.",
                        self_vectorcall<kIsUsingFallback, using_fallback_of>, using_fallback_of, "self"_a);
        m.attr(kService) = rt::make_class(kModule, kService, nb::make_tuple(), ns);
    }

    m.attr("get_bourseoracle") =
        rt::signed_function(nb::cpp_function(&get_bourseoracle, nb::name("get_bourseoracle")), "get_bourseoracle",
                            {}, 0, nb::tuple(), kModule,
                            "The process-wide MarketHoursService, built with no arguments on first use.");
    m.attr("__all__") = nb::make_tuple(kResponse, kService, "get_bourseoracle");
}
