// Cached adapter over the outside velquin market-data library (deprecated: its
// data lag the exchange by 15 minutes). VelquinService turns the library's data
// frames into plain lists and dictionaries and keeps every answer in the shared
// TTL cache; the market watch of one symbol falls back on two PSX Terminal REST
// requests when the library gives nothing usable.
//
// Everything the module imports (the library functions, SQLiteCache, the
// exceptions, the logger, the lifetimes) is a module global looked up at each
// use, so callers and tests can rebind it.
#include "rt/cachekey.hpp"
#include "rt/envint.hpp"
#include "rt/plainmodule.hpp"
#include "rt/rt.hpp"

#include <array>

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::velquinbridge {
// Serves as the logger name, as the name on load-time log lines, and as the module name given to
// the service class and its methods.
constexpr const char *kModule = "talvex.data.velquinbridge";
constexpr const char *kClass = "VelquinService";
// Directory name that discover_checkouts looks for beside this module and in the directories above
// it.
constexpr const char *kCheckoutName = "velquin-library-main";
// Starts with a full stop because library_function appends it straight after the name of what
// could not be fetched, as in "Cannot fetch indices. Please ensure ...".
constexpr const char *kInstallHint = ". Please ensure velquin-library is installed: pip install velquin-library";
constexpr const char *kDefaultTerminalUrl = "https://psxterminal.com/api";
constexpr const char *kDeprecation =
    "VelquinService has 15-minute data delay. For live/paper trading, use PSXTerminalService instead: "
    "from talvex.data.quotedesk import PSXTerminalService";

// Library functions, in the order they are bound at load.
constexpr std::array<const char *, 9> kLibNames = {
    "get_indices",   "get_market_watch", "get_company_fundamentals", "get_snapshot", "get_business_description",
    "get_sector_constituents", "get_historical", "get_intraday", "get_symbols"};

// Bound to the module at load, so no getter or fetch step may run before G.bind(m). Look names up
// through it at each use; holding a result in a static would defeat rebinding.
rt::Globals G;

// ---------------------------------------------------------------- small helpers

using rt::text;
using rt::str_of;
using rt::truthy;
using rt::error_text;
// Data frames are recognised by this method alone, so the module never needs to import the frame
// library. An answer without it, None included, is treated as plain data.
static bool has_to_dict(nb::handle h) { return nb::hasattr(h, "to_dict"); }

// Through the module's `logger` global, with the message already formatted.
static void log(const char *level, const std::string &message) { G.get("logger").attr(level)(text(message)); }

// The cause, when given, is chained to the new exception. Being noreturn, this lets callers such
// as library_function go on without a return after the call.
[[noreturn]] static void raise_provider_error(const std::string &message, nb::handle cause = nb::handle()) {
    rt::raise(G.get("DataProviderError"), message, cause);
}

// Declared results: "Expected list, got dict" (none allowed where optional).
static nb::object expect(nb::object value, const char *kind, bool allow_none) {
    // None passes only where the getter documents it as an answer; elsewhere it fails the type
    // test below like any other wrong type.
    if (allow_none && value.is_none()) return value;
    // The checks are exact, so a subclass of list, dict or str is refused. Any kind other than
    // "list" or "dict" is tested as str, so a new kind needs its own branch here.
    bool ok = std::strcmp(kind, "list") == 0   ? PyList_CheckExact(value.ptr())
              : std::strcmp(kind, "dict") == 0 ? PyDict_CheckExact(value.ptr())
                                               : PyUnicode_CheckExact(value.ptr());
    if (!ok) rt::raise_type_error(std::string("Expected ") + kind + ", got " + rt::py_type_name(value));
    return value;
}

// `needle in haystack`.
static bool contains(nb::handle haystack, nb::handle needle) {
    // For two strings this is a substring test, which get_index_overview relies on; for lists,
    // sets and column indexes it is membership. A result of -1 means a Python error is pending and
    // has to be thrown.
    int r = PySequence_Contains(haystack.ptr(), needle.ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

// The error's own text, str(e).

// ---------------------------------------------------------------- fetch steps

// The functions a getter hands to _get_cached_or_call. Each knows the shape of
// the value it stores, so that a value another service stored under a shared key
// (the PSX Terminal client writes "indices", "symbols", ... in shapes of its own)
// is not served as ours but counts as a miss.
enum class Kind {
    // A new kind needs a case in name() and in operator(), or it is logged as "fetch" and answers
    // None. accepts_cached has a default that takes any value, so a kind stored under a shared key
    // needs a case there as well.
    Indices, Summary, Snapshot, Prices, Funds, BusDesc, Metadata, Syms, MarketWatch, Intraday, Hist
};

// Holds the arguments of one getter call, so the fetch can run later, and only on a cache miss.
// Getters fill it through step_for; cached() then moves it into a Python object that
// _get_cached_or_call can call like a function.
struct FetchStep {
    Kind kind = Kind::Metadata;
    std::string symbol;
    // Only fetch_mw reads this. step_for sets it to true for each kind, and get_market_watch then
    // overwrites it to tell one symbol from the whole market.
    bool has_symbol = false;
    // Kept as the caller wrote them, with no value standing for None. fetch_hist normalises them
    // only when it really fetches.
    std::optional<std::string> start, end;
    std::string interval;

    // Reaches Python as __name__ through the type's __getattr__, which is how func_name finds it
    // for the error log.
    const char *name() const {
        switch (kind) {
            case Kind::Indices: return "fetch_indices";
            case Kind::Summary: return "fetch_summary";
            case Kind::Snapshot: return "fetch_snapshot";
            case Kind::Prices: return "fetch_prices";
            case Kind::Funds: return "fetch_funds";
            case Kind::BusDesc: return "fetch_business_desc";
            case Kind::Metadata: return "fetch_metadata";
            case Kind::Syms: return "fetch_syms";
            case Kind::MarketWatch: return "fetch_mw";
            case Kind::Intraday: return "fetch_intraday";
            case Kind::Hist: return "fetch_hist";
        }
        // The switch has no default, so compilers can warn when an enumerator is left out; this
        // line only serves a value outside the enum.
        return "fetch";
    }

    nb::object operator()() const;
    bool accepts_cached(nb::handle value) const;
};

// The argument must already be known to be a list, since the size and item macros do no check. An
// empty list gives true, so a stored "no rows" answer still counts as a hit.
static bool all_dicts(nb::handle list) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyDict_Check(PyList_GET_ITEM(list.ptr(), i))) return false;
    return true;
}

// Shapes this service writes under the keys it shares with the PSX Terminal
// client: lists of row dictionaries (records of a frame), one snapshot row, and
// the column-to-rows dictionary of the fundamentals frame. Keys of its own kinds
// are served whatever they hold.
bool FetchStep::accepts_cached(nb::handle value) const {
    switch (kind) {
        // For example, a stored ["ABC", "XYZ"] under the symbols key is refused and fetched again,
        // while [{"symbol": "ABC"}] is served.
        case Kind::Indices:
        case Kind::Summary:
        case Kind::Prices:
        case Kind::Syms:
        case Kind::Intraday: return PyList_Check(value.ptr()) && all_dicts(value);
        // An empty dictionary passes, so the {} stored for an empty snapshot frame is served until
        // it expires.
        case Kind::Snapshot: return PyDict_Check(value.ptr());
        // The value must be nested one level: {"price": {0: 81.5}} passes and the flat {"price":
        // 81.5} is refused. An empty dictionary has nothing to refuse and passes.
        case Kind::Funds: {
            if (!PyDict_Check(value.ptr())) return false;
            // PyDict_Next hands out borrowed references, so nothing is released here. The
            // dictionary must not change during the walk, and the type check runs no Python code
            // that could change it.
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(value.ptr(), &pos, &k, &v))
                if (!PyDict_Check(v)) return false;
            return true;
        }
        // Business description, metadata, market watch and history take this path; their getters
        // check the type afterwards where they promise one.
        default: return true;
    }
}

// The library function bound under `lib_<name>`, or the availability error
// naming what could not be fetched.
static nb::object library_function(const char *global, const std::string &what) {
    // The global is None when the import at load failed. The error is raised inside the fetch
    // step, so _get_cached_or_call logs it and wraps it with "Library call failed: " in front. A
    // fresh cached answer is therefore still served without the library.
    nb::object fn = G.get(global);
    if (fn.is_none())
        raise_provider_error("velquin library is not available. Cannot fetch " + what + kInstallHint);
    return fn;
}

// Gives one dictionary per row, keyed by column, and drops the frame's index. Callers whose index
// holds data must call reset_index first or lose it.
static nb::object records(nb::handle frame) { return frame.attr("to_dict")("orient"_a = "records"); }

static nb::object fetch_indices() {
    nb::object answer = library_function("lib_get_indices", "indices")();
    if (!has_to_dict(answer)) return answer;
    // Moves the index into the first column, because the records would otherwise leave it out.
    nb::object frame = answer.attr("reset_index")();
    nb::object first = frame.attr("columns")[0];
    // An index without a name comes out of reset_index as "index", and a label of 0 is handled the
    // same way. Either is renamed to "symbol", the key get_index_overview reads; an index with
    // another name keeps it.
    if (first.equal(nb::int_(0)) || first.equal(nb::str("index"))) {
        nb::dict mapping;
        // The label object itself is the key, so the rename matches whether the label is the
        // number 0 or a string.
        mapping[first] = "symbol";
        frame = frame.attr("rename")("columns"_a = mapping);
    }
    return records(frame);
}

// Summary and prices share this step. The index is not reset, so only the frame's columns reach
// the rows; head completes the availability error.
static nb::object fetch_frame_records(const char *global, const std::string &head) {
    nb::object answer = library_function(global, head)();
    return has_to_dict(answer) ? records(answer) : answer;
}

static nb::object fetch_snapshot(const std::string &symbol) {
    nb::object answer = library_function("lib_get_snapshot",
                                         "snapshot for " + symbol)(text(symbol));
    if (!has_to_dict(answer)) return answer;
    nb::object rows = records(answer);
    // An empty frame becomes {} rather than None. The difference matters to the cache: {} is
    // stored and served again, while None makes the next call ask the library once more.
    if (nb::len(rows) == 0) return nb::dict();
    return rows[0];
}

static nb::object fetch_funds(const std::string &symbol) {
    nb::object answer = library_function("lib_get_company_fundamentals",
                                         "fundamentals for " + symbol)(
        text(symbol));
    // Without an orient argument to_dict gives column -> row label -> value, the nested form that
    // accepts_cached demands for this kind.
    return has_to_dict(answer) ? answer.attr("to_dict")() : answer;
}

static nb::object fetch_business_desc(const std::string &symbol) {
    // Passed on without conversion; get_business_description then insists on str or None.
    return library_function("lib_get_business_description",
                            "business description for " + symbol)(
        text(symbol));
}

static nb::object fetch_syms() {
    nb::object answer =
        library_function("lib_get_symbols", "symbols")();
    // Anything but a list, None included, turns into an empty list. That is not None, so it is
    // stored and answers later calls for the metadata lifetime.
    if (!PyList_Check(answer.ptr())) return nb::list();
    Py_ssize_t n = PyList_GET_SIZE(answer.ptr());
    // Only the first element decides. A list that starts with a string is wrapped, ["ABC", "XYZ"]
    // becoming [{"symbol": "ABC"}, {"symbol": "XYZ"}]; an empty list or one that starts with
    // something else is returned as it is.
    if (n == 0 || !PyUnicode_Check(PyList_GET_ITEM(answer.ptr(), 0))) return answer;
    nb::list out;
    // The size is read again on each pass because building the rows can run other Python code, and
    // the item macro does no bounds check.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(answer.ptr()); ++i) {
        nb::dict row;
        // The macro returns a reference still owned by the list, so it must be borrowed; stealing
        // it would release the list's own reference.
        row["symbol"] = nb::borrow(PyList_GET_ITEM(answer.ptr(), i));
        out.append(row);
    }
    return out;
}

// ---- market watch with the PSX Terminal synthesis fallback

// One row built from the symbol's fundamentals and its latest daily kline.
static nb::object synthesise_row(const std::string &symbol) {
    // The upper-case form goes into both request paths and into the finished row, where
    // get_market_watch compares it with the upper-cased request.
    nb::object upper = text(symbol).attr("upper")();
    std::string upper_s = rt::shown_text(upper);
    // The symbol is one path segment of the request; dot segments would move
    // the request to another path of the service.
    if (upper_s == "." || upper_s == "..")
        raise_provider_error("Invalid symbol for PSX Terminal request: " + str_of(nb::repr(upper)));
    // From here on any ordinary failure, a missing requests package or a malformed reply included,
    // ends as a warning and an empty list. The symbol check stands before the try so that its
    // error reaches the caller instead.
    try {
        nb::object requests = rt::import("requests");
        nb::object environ = rt::import("os").attr("environ");
        // The environment is read on each call, so a changed base address takes effect without a
        // reload. Trailing slashes are stripped because the prefix adds exactly one.
        nb::object base = environ.attr("get")("PSX_TERMINAL_BASE_URL", kDefaultTerminalUrl).attr("rstrip")("/");
        // An empty safe set makes quote encode the slash too, so "A/B" becomes "A%2FB" and stays
        // one segment. Dots are never encoded, which is why the dot segments are refused above.
        nb::object segment = rt::import("urllib.parse").attr("quote")(upper, "safe"_a = "");
        nb::object prefix = base + nb::str("/");

        // The timeout is in seconds and bounds the connection and each wait for data. The two
        // requests run one after the other, so an unresponsive service is waited for twice.
        nb::object resp = requests.attr("get")(prefix + nb::str("fundamentals/") + segment, "timeout"_a = 10);
        // A status other than 200 counts as no data, not as a failure, so the other request can
        // still supply a row.
        nb::object fundamentals = resp.attr("status_code").equal(nb::int_(200))
                                      ? resp.attr("json")().attr("get")("data", nb::dict())
                                      : nb::object(nb::dict());
        nb::object klines_url = prefix + nb::str("klines/") + segment + nb::str("/1d?limit=1");
        resp = requests.attr("get")(klines_url, "timeout"_a = 10);
        nb::object klines = resp.attr("status_code").equal(nb::int_(200))
                                ? resp.attr("json")().attr("get")("data", nb::list())
                                : nb::object(nb::list());
        // The request asks for one kline, so the first entry is the latest. An empty dictionary
        // stands in when there is none, and its lookups below then give None.
        nb::object latest = truthy(klines) ? nb::object(klines[0]) : nb::object(nb::dict());

        // A row is built as soon as either source has data. With neither, the empty list is still
        // an answer and is cached for the market-watch lifetime.
        if (!truthy(fundamentals) && !truthy(latest)) return nb::list();
        // A price that is missing or zero gives way to the kline's close: price 0 with close 81.5
        // yields 81.5. If both are missing the row carries None.
        nb::object price = fundamentals.attr("get")("price");
        if (!truthy(price)) price = latest.attr("get")("close");
        nb::dict row;
        row["symbol"] = upper;
        // The same figure is stored under both names, so readers of either key find it.
        row["current"] = price;
        row["price"] = price;
        // Both change figures come only from the fundamentals and the volume only from the kline;
        // a source that is missing leaves None in its fields.
        row["change"] = fundamentals.attr("get")("change");
        row["change_percent"] = fundamentals.attr("get")("changePercent");
        row["volume"] = latest.attr("get")("volume");
        nb::list out;
        out.append(row);
        return out;
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through here
        // and through the like tests below instead of being swallowed.
        if (!e.matches(PyExc_Exception)) throw;
        log("warning", "Velquin synthesis fallback failed: " + error_text(e));
        return nb::list();
    }
}

static nb::object fetch_mw(const std::string &symbol, bool has_symbol) {
    // Looked up outside the try, so a library that is not installed raises the availability error
    // and does not start the fallback. Only a failing or empty call does.
    nb::object fn = library_function("lib_get_market_watch", "market watch");
    try {
        nb::object answer = fn();
        nb::object rows = has_to_dict(answer) ? records(answer) : answer;
        // Only a list with at least one row ends the search; None, an empty frame or another type
        // goes on to the fallback. The rows cover the whole market even when a symbol was asked
        // for, and get_market_watch picks out the wanted ones.
        if (PyList_Check(rows.ptr()) && PyList_GET_SIZE(rows.ptr()) > 0) return rows;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("warning", "Velquin market watch failed: " + error_text(e) + ". Attempting synthesis fallback...");
    }
    // The fallback builds a row for a single symbol, so a request for the whole market ends here
    // with an empty list.
    if (!has_symbol || symbol.empty()) return nb::list();
    return synthesise_row(symbol);
}

static nb::object fetch_intraday(const std::string &symbol) {
    nb::object answer = library_function("lib_get_intraday",
                                         "intraday data")(text(symbol));
    // The index is turned into a column first, or the row labels would be missing from the
    // records.
    return has_to_dict(answer) ? records(answer.attr("reset_index")()) : answer;
}

// ---- history

static std::string shown(const std::optional<std::string> &s) { return s ? *s : "None"; }

// An ISO 8601 date or date-time ("Z" read as UTC) becomes its calendar date as
// written; other texts pass unchanged, empty ones become none.
static std::optional<std::string> normalise_date(const std::optional<std::string> &date) {
    // Empty text becomes none here, so the library receives None instead of "".
    if (!date || date->empty()) return std::nullopt;
    try {
        // Older Python releases refuse "Z" in fromisoformat. "2024-01-05T23:30:00Z" is read with
        // offset +00:00 and gives "2024-01-05"; no conversion to another zone takes place, so the
        // day never shifts.
        nb::object iso = text(*date).attr("replace")("Z", "+00:00");
        nb::object parsed = rt::import("datetime").attr("datetime").attr("fromisoformat")(iso);
        return rt::shown_text(parsed.attr("date")().attr("isoformat")());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Text that does not parse goes to the library as it stands, leaving the library to accept
        // or reject it.
        return date;
    }
}

static nb::object opt_text(const std::optional<std::string> &s) { return s ? nb::object(text(*s)) : nb::none(); }

static nb::object fetch_hist(const FetchStep &step) {
    // Fetched before anything else, so a missing library gives the availability error at once. The
    // function itself is called only if the endpoint below cannot be used.
    nb::object fallback = library_function("lib_get_historical",
                                           "historical data");
    std::optional<std::string> start = normalise_date(step.start), end = normalise_date(step.end);
    const std::string &symbol = step.symbol;
    log("info", "[" + symbol + "] Fetching historical data: " + shown(start) + " to " + shown(end) +
                    " (interval: " + step.interval + ")");

    nb::object answer;
    // The endpoint's own function is tried first because it takes the worker count and the
    // progress switch; the package-level function is called below with the dates alone.
    try {
        nb::object fromlist = nb::make_tuple("get_historical_data");
        // The non-empty fromlist makes the import return the submodule
        // velquin.endpoints.historical; without it the top package velquin would come back. A null
        // result leaves a Python error pending, which the next line throws.
        nb::object endpoint =
            nb::steal(PyImport_ImportModuleLevel("velquin.endpoints.historical", nullptr, nullptr, fromlist.ptr(), 0));
        if (!endpoint.is_valid()) rt::throw_current();
        // Mirrors "from ... import ...": a missing name becomes an ImportError, which the handler
        // below answers with the fallback.
        if (!nb::hasattr(endpoint, "get_historical_data"))
            rt::raise(PyExc_ImportError, "cannot import name 'get_historical_data' from 'velquin.endpoints.historical'");
        answer = endpoint.attr("get_historical_data")(text(symbol), "start_date"_a = opt_text(start),
                                                      "end_date"_a = opt_text(end), "max_workers"_a = 3,
                                                      "show_progress"_a = false);
    } catch (nb::python_error &e) {
        // The endpoint call is inside the try as well, so an ImportError or AttributeError raised
        // within it also leads to the fallback. Other failures, such as network errors, go on to
        // _get_cached_or_call without a second attempt.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        answer = fallback(text(symbol), "start_date"_a = opt_text(start), "end_date"_a = opt_text(end));
    }
    if (!has_to_dict(answer)) return answer;

    // Turns the index into an ordinary column, so that one named TIME can be renamed to "date"
    // below and kept in the records.
    nb::object frame = answer.attr("reset_index")();
    size_t n = nb::len(frame);
    // An empty frame gives an empty list, which is cached like any answer, so the same range is
    // not asked for again until the entry expires.
    if (n == 0) {
        log("warning", "[" + symbol + "] No historical data found for " + shown(start) + " to " + shown(end));
        return nb::list();
    }
    log("info", "[" + symbol + "] Loaded " + std::to_string(n) + " records");
    // Renaming skips names the frame lacks and leaves other columns alone, so extra library
    // columns appear in the rows under their own names.
    nb::dict names;
    names["TIME"] = "date";
    names["OPEN"] = "open";
    names["HIGH"] = "high";
    names["LOW"] = "low";
    names["CLOSE"] = "close";
    names["VOLUME"] = "volume";
    frame = frame.attr("rename")("columns"_a = names);
    // Dates become plain text so that the rows hold no timestamp objects. The test keeps a frame
    // without such a column from failing on the lookup.
    if (contains(frame.attr("columns"), nb::str("date"))) {
        nb::object date = frame.attr("__getitem__")("date");
        frame.attr("__setitem__")("date", date.attr("astype")(nb::borrow((PyObject *)&PyUnicode_Type)));
    }
    return records(frame);
}

nb::object FetchStep::operator()() const {
    switch (kind) {
        case Kind::Indices: return fetch_indices();
        // Summary and Prices read the same library function but stay separate kinds, each with its
        // own cache key, lifetime and error wording.
        case Kind::Summary:
            return fetch_frame_records("lib_get_market_watch",
                                       "market summary");
        case Kind::Snapshot: return fetch_snapshot(symbol);
        case Kind::Prices:
            return fetch_frame_records("lib_get_market_watch", "prices");
        case Kind::Funds: return fetch_funds(symbol);
        case Kind::BusDesc: return fetch_business_desc(symbol);
        // Built locally without library_function, so this kind works even when the library is not
        // installed.
        case Kind::Metadata: {
            nb::dict out;
            out["symbol"] = text(symbol);
            return out;
        }
        case Kind::Syms: return fetch_syms();
        case Kind::MarketWatch: return fetch_mw(symbol, has_symbol);
        case Kind::Intraday: return fetch_intraday(symbol);
        case Kind::Hist: return fetch_hist(*this);
    }
    return nb::none();
}

// ---------------------------------------------------------------- the cached-call frame

static nb::object func_name(nb::handle func) {
    // For a fetch step the lookup ends in the type's __getattr__ and gives a name such as
    // "fetch_hist". Callables without a name, such as a functools.partial, are logged by their
    // repr.
    nb::object name = nb::getattr(func, "__name__", nb::none());
    return name.is_none() ? nb::object(nb::repr(func)) : name;
}

// Every getter but those built on another getter reaches the cache through here. The order is
// fixed: read the cache, judge the value, call func, store, return. Only func's failures are
// turned into DataProviderError.
static nb::object get_cached_or_call(nb::handle self, nb::handle cache_key, nb::handle ttl_seconds, nb::handle func,
                                     nb::args args, nb::kwargs kwargs) {
    // Called for the type check alone, so a wrong key fails before the cache is touched.
    rt::arg_str("cache_key", cache_key);
    nb::object ttl = rt::arg_int_object("ttl_seconds", ttl_seconds);
    nb::object cache = self.attr("cache");

    // A failing cache read is the cache's own error, before any library call.
    nb::object entry = cache.attr("get")(cache_key);
    // A missing entry and an expired one are treated alike: both lead to a new call.
    if (!entry.is_none() && !truthy(entry.attr("expired"))) {
        nb::object value = entry.attr("value");
        // The shape test applies only to the module's own steps; with any other callable the
        // cached value is served as it is. A refused value is replaced by the set call below once
        // the fetch gives an answer.
        if (!nb::isinstance<FetchStep>(func) || nb::cast<const FetchStep &>(func).accepts_cached(value)) return value;
        log("debug", "Cached value under " + rt::shown_text(cache_key) + " has another shape; fetching again");
    }

    nb::object result;
    try {
        // The getters pass no extra arguments, since a fetch step carries its own; args and kwargs
        // serve other callers of the method.
        result = func(*args, **kwargs);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        log("error", "Error calling " + str_of(func_name(func)) + ": " + message);
        // The caught exception becomes the cause, so its traceback stays reachable from the
        // DataProviderError.
        raise_provider_error("Library call failed: " + message, e.value());
    }
    // None is never stored, so the next call asks the library again. Empty lists and dictionaries
    // are stored like any other answer.
    if (!result.is_none()) {
        // The fresh answer stands even when it cannot be kept.
        try {
            cache.attr("set")(cache_key, result, ttl);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("error", "Cache write failed for " + rt::shown_text(cache_key) + ": " + error_text(e));
        }
    }
    return result;
}

// ---------------------------------------------------------------- getters

static nb::object cached(nb::handle self, nb::object key, const char *ttl_global, FetchStep step) {
    // Goes through the attribute on self, so a subclass or a test can replace the method. The
    // lifetime is looked up by name on each call, so a rebound TTL global applies at once to new
    // entries.
    return self.attr("_get_cached_or_call")(key, G.get(ttl_global), nb::cast(std::move(step)));
}

static nb::object key_of(const char *kind) { return G.get("_build_cache_key")(kind); }
// Parts are lower-cased, so "ABC" and "abc" both give "snapshot::abc" and share one entry.
static nb::object key_of(const char *kind, nb::handle part) { return G.get("_build_cache_key")(kind, part); }

// Kinds without a symbol leave it empty.
static FetchStep step_for(Kind kind, const std::string &symbol = std::string()) {
    FetchStep s;
    s.kind = kind;
    s.symbol = symbol;
    s.has_symbol = true;
    return s;
}

static nb::object get_indices(nb::handle self) {
    return expect(cached(self, key_of("indices"), "MARKET_WATCH_TTL_SECONDS", step_for(Kind::Indices)), "list", true);
}

static nb::object get_live_summary(nb::handle self) {
    nb::object value = cached(self, key_of("live_summary"), "MARKET_WATCH_TTL_SECONDS", step_for(Kind::Summary));
    // The library answers either with rows, which are wrapped here, or with a dictionary of its
    // own, which passes below; None passes too and other types raise a TypeError.
    if (PyList_Check(value.ptr())) {
        nb::dict out;
        out["summary"] = value;
        return out;
    }
    return expect(value, "dict", true);
}

static nb::object get_company_snapshot(nb::handle self, nb::handle symbol) {
    // The check yields a C++ string for the fetch step, while the key is built from the Python
    // object. Checking first keeps a value of the wrong type out of the cache key.
    std::string s = rt::arg_str("symbol", symbol);
    return expect(cached(self, key_of("snapshot", symbol), "PRICES_TTL_SECONDS", step_for(Kind::Snapshot, s)), "dict",
                  true);
}

static nb::object get_all_prices(nb::handle self) {
    nb::dict out;
    // The answer is wrapped without a type check, so None from the library becomes {"symbols":
    // None}. The key and lifetime differ from those of the live summary, so the two can show
    // different moments of the market.
    out["symbols"] = cached(self, key_of("all_prices"), "PRICES_TTL_SECONDS", step_for(Kind::Prices));
    return out;
}

static nb::object get_company_fundamentals(nb::handle self, nb::handle symbol) {
    std::string s = rt::arg_str("symbol", symbol);
    return expect(cached(self, key_of("fundamentals", symbol), "METADATA_TTL_SECONDS", step_for(Kind::Funds, s)),
                  "dict", true);
}

static nb::object get_business_description(nb::handle self, nb::handle symbol) {
    std::string s = rt::arg_str("symbol", symbol);
    return expect(cached(self, key_of("bus_desc", symbol), "METADATA_TTL_SECONDS", step_for(Kind::BusDesc, s)), "str",
                  true);
}

static nb::object get_metadata(nb::handle self, nb::handle symbol) {
    std::string s = rt::arg_str("symbol", symbol);
    return expect(cached(self, key_of("metadata", symbol), "METADATA_TTL_SECONDS", step_for(Kind::Metadata, s)), "dict",
                  true);
}

static nb::object get_symbols(nb::handle self) {
    return expect(cached(self, key_of("symbols"), "METADATA_TTL_SECONDS", step_for(Kind::Syms)), "list", true);
}

// ---- index overview

struct AliasGroup {
    const char *name;
    // Compared and matched in upper case. Each group lists its own name as well, so asking for
    // that name also brings in the other spellings.
    std::vector<const char *> members;
};

// Built once, on first use. The order counts: the search stops at the first group with a matching
// member, so a spelling repeated in a later group would not be reached there.
static const std::vector<AliasGroup> &index_aliases() {
    static const std::vector<AliasGroup> groups = {
        {"KSE100", {"KSE100", "KSE 100", "KSE-100", "KSE100INDEX"}},
        {"KSE30", {"KSE30", "KSE 30", "KSE-30", "KMI30"}},
        {"ALLSHR", {"ALLSHR", "ALL SHARE", "KMIALLSHR", "KMI ALLSHR", "KMI ALLSHARE"}},
        {"OGTI", {"OGTI", "OGT", "OGTI INDEX"}},
    };
    return groups;
}

// The str() call comes first so that a field holding None or a number can be folded as well: 5
// becomes "5" and None becomes "NONE".
static nb::object folded(nb::handle value) { return nb::str(value).attr("upper")().attr("strip")(); }


static nb::object get_index_overview(nb::handle self, nb::handle index_symbol) {
    rt::arg_str("index_symbol", index_symbol);
    // Called through self, so the rows come from the cached index list and an override of
    // get_indices is respected.
    nb::object all_indices = self.attr("get_indices")();
    nb::object search = index_symbol.attr("upper")().attr("strip")();

    // The searched text is a candidate in its own right, so an index in no alias group can still
    // be found.
    std::vector<nb::object> candidates{search};
    for (const AliasGroup &group : index_aliases()) {
        bool hit = false;
        for (const char *member : group.members)
            if (nb::str(member).attr("upper")().equal(search)) hit = true;
        // For example, "kse-100 " is folded to "KSE-100", hits the first group and adds KSE100,
        // KSE 100, KSE-100 and KSE100INDEX. The repeated entry does no harm, as candidates are
        // only compared.
        if (hit) {
            for (const char *member : group.members) candidates.push_back(nb::str(member).attr("upper")());
            break;
        }
    }

    // None from the library means no match, not an error.
    if (!PyList_Check(all_indices.ptr())) return nb::dict();
    nb::str empty("");
    for (nb::handle row : all_indices) {
        nb::object get = row.attr("get");
        nb::object idx_symbol = folded(get("symbol", empty));
        // The name may sit under any of three spellings; NAME wins over Name, and Name over name.
        nb::object name = get("NAME", get("Name", get("name", empty)));
        nb::object idx_name = folded(name);
        // Rows form the outer loop, so the first row that fits any candidate is returned, whatever
        // that candidate's place in the list.
        for (const nb::object &cand : candidates) {
            // Three tests: equal symbols; a candidate inside the row's name, as "KSE 100" in "KSE
            // 100 INDEX"; or the row's symbol inside a candidate, as "KSE100" in "KSE100INDEX".
            if (idx_symbol.equal(cand) || contains(idx_name, cand) || contains(cand, idx_symbol))
                return expect(nb::borrow(row), "dict", false);
        }
    }
    return nb::dict();
}

// ---- market watch, intraday, history

// str(row.get("symbol", "")).upper(), without attribute look-ups for plain dicts.
static nb::object row_symbol_upper(nb::handle row) {
    nb::object value;
    if (PyDict_CheckExact(row.ptr())) {
        // Made once per process and interned, so scanning a whole market of rows does not build
        // the key again for each row.
        static PyObject *key = PyUnicode_InternFromString("symbol");  // deliberately leaked
        PyObject *v = PyDict_GetItemWithError(row.ptr(), key);
        // A null result means either a missing key or an error; only the pending-error test tells
        // them apart. A missing key then counts as an empty symbol.
        if (!v && PyErr_Occurred()) rt::throw_current();
        value = v ? nb::borrow(v) : nb::object(nb::str(""));
    } else {
        value = row.attr("get")("symbol", "");
    }
    // Values that are not plain strings go through str(), so a numeric symbol can still be
    // compared.
    nb::object text = PyUnicode_CheckExact(value.ptr()) ? value : nb::object(nb::str(value));
    return text.attr("upper")();
}

static nb::object get_market_watch(nb::handle self, nb::handle symbol) {
    std::optional<std::string> s = rt::arg_opt_str("symbol", symbol);
    // An empty string is treated like None and asks for the whole market.
    bool requested = s && !s->empty();
    // The whole market is stored under "market_watch::all" and the symbol ABC under
    // "market_watch::abc".
    nb::object key = requested ? key_of("market_watch", symbol) : key_of("market_watch", nb::str("all"));
    FetchStep step = step_for(Kind::MarketWatch, requested ? *s : std::string());
    // Overrides the true set by step_for, so that fetch_mw does not try to build a row for a
    // request without a symbol.
    step.has_symbol = requested;
    nb::object answer = cached(self, key, "MARKET_WATCH_TTL_SECONDS", std::move(step));
    // What is cached under a symbol's key may be the full market list, so the filter runs on each
    // call, cache hits included. The row built by the fallback has an upper-case symbol and passes
    // it too.
    if (requested && PyList_Check(answer.ptr())) {
        nb::object wanted = symbol.attr("upper")();
        nb::list out;
        for (nb::handle row : answer)
            if (row_symbol_upper(row).equal(wanted)) out.append(row);
        return out;
    }
    // None is not allowed here: a market watch without data is an empty list.
    return expect(answer, "list", false);
}

static nb::object get_market_watch_bulk(nb::handle self, nb::handle symbols) {
    // The names are copied first because the argument may be an iterator that can be walked only
    // once, and so that a wrong type is reported before the market watch is fetched.
    nb::list requested;
    for (nb::handle s : symbols) {
        rt::arg_str("symbols", s);
        requested.append(s);
    }
    // Asks for the whole market, so any number of symbols costs at most one fetch and shares the
    // "all" entry.
    nb::object watch = self.attr("get_market_watch")();
    nb::object wanted = nb::steal(PySet_New(nullptr));
    for (nb::handle s : requested) {
        if (PySet_Add(wanted.ptr(), s.attr("upper")().ptr()) < 0) rt::throw_current();
    }
    nb::dict out;
    if (!PyList_Check(watch.ptr())) return out;
    for (nb::handle row : watch) {
        nb::object sym = row_symbol_upper(row);
        // The result follows the order of the market watch, not of the request. Symbols it lacks
        // are left out, and when a symbol occurs twice the later row replaces the earlier one.
        if (contains(wanted, sym)) out[sym] = row;
    }
    return out;
}

static nb::object get_market_watch_quote(nb::handle self, nb::handle symbol) {
    rt::arg_str("symbol", symbol);
    nb::object rows = self.attr("get_market_watch")(symbol);
    // Covers an empty list, so an unknown symbol gives None instead of an index error.
    if (!truthy(rows)) return nb::none();
    return expect(rows[0], "dict", true);
}

static nb::object get_intraday(nb::handle self, nb::handle symbol, nb::handle lookback_days, nb::handle use_cache) {
    std::string s = rt::arg_str("symbol", symbol);
    rt::arg_int_object("lookback_days", lookback_days);  // any size: it changes nothing
    // Only the type is checked; the cache is consulted whatever the value.
    rt::arg_bool(use_cache);
    return expect(cached(self, key_of("intraday", symbol), "INTRADAY_TTL_SECONDS", step_for(Kind::Intraday, s)),
                  "list", true);
}

static nb::object get_historical(nb::handle self, nb::handle symbol, nb::handle start_date, nb::handle end_date,
                                 nb::handle interval, nb::handle use_cache) {
    FetchStep step = step_for(Kind::Hist, rt::arg_str("symbol", symbol));
    step.start = rt::arg_opt_str("start_date", start_date);
    step.end = rt::arg_opt_str("end_date", end_date);
    step.interval = rt::arg_str("interval", interval);
    rt::arg_bool(use_cache);
    // The key is built from the arguments as given, before normalise_date: symbol ABC with no
    // dates gives "historical_v2::abc::none::none::1d". Two spellings of one day therefore have
    // separate entries.
    nb::object key = G.get("_build_cache_key")("historical_v2", symbol, start_date, end_date, interval);
    nb::dict out;
    out["symbol"] = symbol;
    // The rows are not type-checked, so an answer of None appears as "data": None.
    out["data"] = cached(self, key, "HISTORICAL_TTL_SECONDS", std::move(step));
    return out;
}

// ---------------------------------------------------------------- construction

static void init(nb::handle self, nb::handle cache) {
    rt::warn(PyExc_DeprecationWarning, kDeprecation, 2);
    // Any cache that tests false is replaced by a new SQLiteCache, not just None, so a cache class
    // whose length can be zero needs care here.
    nb::object chosen = truthy(cache) ? nb::borrow(cache) : G.get("SQLiteCache")();
    // _get_cached_or_call reads this attribute on each call, so the cache can be exchanged after
    // construction.
    nb::setattr(self, "cache", chosen);
    // Construction goes on without the library: cached answers and metadata still work, and other
    // calls raise when they need to fetch.
    if (G.get("velquin").is_none()) log("error", "Velquin library not available. Service will fail.");
}

// ---------------------------------------------------------------- module load

// A checkout goes on the module search path only when no other user can change
// what it holds: not writable by others (group-writable only for our own group)
// and owned by us, by root, or by the owner of this module's own file.
static bool trusted_checkout(nb::handle path, nb::handle current_file) {
    nb::object os = rt::import("os");
    // Owner ids and write bits carry this meaning only on POSIX systems, so elsewhere the checkout
    // is accepted without them.
    if (rt::shown_text(os.attr("name")) != "posix") return true;
    // stat follows symbolic links, so the permissions judged are those of the target. A failure
    // raises OSError, which discover_checkouts turns into a refusal.
    nb::object st = os.attr("stat")(path);
    long mode = nb::cast<long>(st.attr("st_mode"));
    long uid = nb::cast<long>(st.attr("st_uid"));
    long gid = nb::cast<long>(st.attr("st_gid"));
    long me = nb::cast<long>(os.attr("geteuid")());
    long file_owner = nb::cast<long>(os.attr("stat")(current_file).attr("st_uid"));
    // Mode 0777 is refused here. Mode 0775 passes only if the directory belongs to our own group,
    // and 0755 goes straight on to the owner test.
    if (mode & 0002) return false;
    if ((mode & 0020) && gid != nb::cast<long>(os.attr("getegid")())) return false;
    return uid == me || uid == 0 || uid == file_owner;
}

static void discover_checkouts(nb::module_ &m) {
    nb::object path_cls = rt::import("pathlib").attr("Path");
    // Resolving links first makes the walk upwards follow the file's real location.
    nb::object current_file = path_cls(m.attr("__file__")).attr("resolve")();
    nb::list search_paths;
    // Published before the search; search_paths is the same list object that is filled below, so
    // its entries show up on the module.
    m.attr("current_file") = current_file;
    m.attr("search_paths") = search_paths;

    nb::object p = current_file.attr("parent");
    // Starts in this file's own directory and covers six levels. The parent of the root is the
    // root again, so a shallow path may list one candidate twice; the membership test below keeps
    // it from being appended twice.
    for (int i = 0; i < 6; ++i) {
        nb::object candidate = p / nb::str(kCheckoutName);
        if (truthy(candidate.attr("exists")())) search_paths.append(candidate);
        p = p.attr("parent");
    }

    // Appended after everything else: a checkout never shadows the standard
    // library or installed packages.
    nb::object sys_path = rt::import("sys").attr("path");
    for (nb::handle entry : search_paths) {
        if (!truthy(entry.attr("exists")())) continue;
        nb::str entry_text = nb::str(entry);
        // Also keeps the path from growing when the module is loaded again in one process.
        if (contains(sys_path, entry_text)) continue;
        bool ok = false;
        try {
            ok = trusted_checkout(entry, current_file);
        } catch (nb::python_error &e) {
            // A checkout that vanished or cannot be examined leaves ok false and is skipped with
            // the warning below; it does not stop the load.
            if (!e.matches(PyExc_OSError)) throw;
        }
        if (!ok) {
            // Uses rt::log with the module name because the `logger` global is bound only later in
            // the load.
            rt::log(kModule, rt::Level::Warning,
                    "Ignoring velquin checkout " + rt::shown_text(entry_text) +
                        ": it can be changed by other users");
            continue;
        }
        sys_path.attr("append")(entry_text);
    }
}

static void import_library(nb::module_ &m) {
    // The import is all or nothing: either the module and all nine functions are bound, or every
    // one of them is None. Getters need to test only the function they use.
    nb::object lib = nb::none();
    std::vector<nb::object> fns(kLibNames.size(), nb::none());
    try {
        nb::object module = nb::steal(PyImport_ImportModule("velquin"));
        if (!module.is_valid()) rt::throw_current();
        nb::list names;
        for (const char *n : kLibNames) names.append(n);
        // With no dot in the name this returns velquin itself, and the fromlist also lets names
        // that are submodules be imported. Each name still has to be checked below, since a
        // missing one raises nothing here.
        nb::object from = nb::steal(
            PyImport_ImportModuleLevel("velquin", PyModule_GetDict(m.ptr()), nullptr, nb::tuple(names).ptr(), 0));
        if (!from.is_valid()) rt::throw_current();
        for (size_t i = 0; i < kLibNames.size(); ++i) {
            if (!nb::hasattr(from, kLibNames[i]))
                rt::raise(PyExc_ImportError, std::string("cannot import name '") + kLibNames[i] + "' from 'velquin'");
            fns[i] = from.attr(kLibNames[i]);
        }
        // Set only after every name was found, so `velquin` is never bound beside missing
        // functions.
        lib = module;
    } catch (nb::python_error &e) {
        // Only an ImportError means "not installed". Any other exception from the library's own
        // start-up spreads and fails the load of this module.
        if (!e.matches(PyExc_ImportError)) throw;
        rt::log(kModule, rt::Level::Warning, "Could not import velquin library. Ensure it is installed.");
        // Clears the functions collected before the failing name, so that no partial set is bound.
        std::fill(fns.begin(), fns.end(), nb::none());
    }
    m.attr("velquin") = lib;
    // These names, such as lib_get_indices, are the ones library_function looks up. They are bound
    // even when None, so a failed import gives the availability error and not a missing global.
    for (size_t i = 0; i < kLibNames.size(); ++i) m.attr((std::string("lib_") + kLibNames[i]).c_str()) = fns[i];
}

static void read_lifetimes(nb::module_ &m) {
    // Each row gives the global, its environment variable and the default in seconds. They are
    // bound at load, so a later change of the environment has no effect on a running process,
    // though the globals can be rebound.
    rt::bind_env_ints(m, {
                             {"INTRADAY_TTL_SECONDS", "TALVEX_INTRADAY_TTL", "600"},
                             {"HISTORICAL_TTL_SECONDS", "TALVEX_HISTORICAL_TTL", "21600"},
                             {"METADATA_TTL_SECONDS", "TALVEX_METADATA_TTL", "86400"},
                             {"PRICES_TTL_SECONDS", "TALVEX_PRICES_TTL", "60"},
                             {"MARKET_WATCH_TTL_SECONDS", "TALVEX_MARKET_WATCH_TTL", "30"},
                         });
}

}  // namespace talvex::velquinbridge

TALVEX_MODULE(velquinbridge, m) {
    using namespace talvex;
    using namespace talvex::velquinbridge;
    m.doc() =
        "Deprecated cached adapter over the velquin market-data library (15-minute delayed data): "
        "VelquinService answers reference data, market watch, intraday rows and history from the "
        "shared TTL cache or the library.";
    // Comes first because the service code finds its helpers, exceptions and lifetimes through G.
    G.bind(m);

    // Has to run before import_library: a checkout can be imported only once its directory is on
    // the search path.
    discover_checkouts(m);
    import_library(m);

    m.attr("SQLiteCache") = rt::import("talvex.data.cache.ttlshelf").attr("SQLiteCache");
    nb::object exceptions = rt::import("talvex.utils.exceptions");
    m.attr("DataProviderError") = exceptions.attr("DataProviderError");
    m.attr("SymbolNotFoundError") = exceptions.attr("SymbolNotFoundError");

    // The log helper needs this global; code that runs earlier in the load must use rt::log.
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    read_lifetimes(m);

    // key_of and get_historical reach this through the module globals, so a replacement bound
    // under the same name changes the keys of all getters.
    m.def(
        "_build_cache_key", [](nb::args args, nb::kwargs kwargs) { return rt::build_cache_key_call(args, kwargs); },
        nb::sig("def _build_cache_key(kind: str, *parts) -> str"),
        "Cache key of the market-data caches: kind, then each part as lower-case text (None as 'none'), joined "
        "by '::'.");

    // The fetch steps handed to _get_cached_or_call: callables named like the
    // nested functions of the getters, whose names appear in the error log.
    // (Registered once per process: a module imported again reuses it.)
    if (!nb::type<FetchStep>().is_valid()) {
        // Without this registration nb::cast in cached() could not turn a step into a Python
        // object, and each getter that uses it would fail.
        nb::class_<FetchStep> fetch_type(m, "_FetchStep");
        fetch_type
            .def("__call__", [](const FetchStep &s) { return s(); })
            // The type's own __name__ slot cannot hold a property: answer the
            // instance's names from __getattr__.
            .def("__getattr__",
                 [](const FetchStep &s, const std::string &attr) -> nb::object {
                     // Python calls __getattr__ only after the normal lookup has failed, so other
                     // attributes are unaffected. The AttributeError for unknown names is what
                     // makes getattr with a default work.
                     if (attr == "__name__" || attr == "__qualname__") return nb::str(s.name());
                     rt::raise(PyExc_AttributeError, "'_FetchStep' object has no attribute '" + attr + "'");
                 })
            .def("__repr__", [](const FetchStep &s) { return std::string("<fetch step ") + s.name() + ">"; });
        // Not part of the module's names; the type lives as long as the process
        // (nanobind forgets a type whose object is freed).
        fetch_type.inc_ref();
        // Removes only the module attribute. The type stays registered, and steps can still be
        // created through nb::cast.
        nb::delattr(m, "_FetchStep");
    }

    const char *mod = kModule;
    // Collects the class namespace under Python names; make_class at the end turns it into the
    // service type.
    nb::dict ns;
    ns["__doc__"] =
        "Deprecated market-data service over the velquin library (data delayed by 15 minutes). "
        "Every answer is kept in the TTL cache (attribute `cache`) for a lifetime set by the environment. "
        "For live and paper trading use talvex.data.quotedesk.PSXTerminalService.";
    ns["__init__"] = rt::method_doc(mod, kClass, "__init__",
                                    "Warn about the data delay and use `cache` (or a new default SQLiteCache).", init,
                                    "self"_a, "cache"_a.none() = nb::none());
    // The none() marks let None through the binding layer to the method, whose own argument checks
    // then decide what to answer.
    ns["_get_cached_or_call"] = rt::method_doc(
        mod, kClass, "_get_cached_or_call",
        "Return the fresh cached value under cache_key, else func(*args, **kwargs), stored for ttl_seconds "
        "unless None. Failures of func raise DataProviderError('Library call failed: ...').",
        get_cached_or_call, "self"_a, "cache_key"_a.none(), "ttl_seconds"_a.none(), "func"_a.none(), "args"_a,
        "kwargs"_a);
    ns["get_indices"] =
        rt::method_doc(mod, kClass, "get_indices", "Index rows (list of dictionaries) or None.", get_indices, "self"_a);
    ns["get_index_overview"] = rt::method_doc(
        mod, kClass, "get_index_overview",
        "The index row matching index_symbol or one of its aliases (KSE-100, KMI30, ...), or an empty dict.",
        get_index_overview, "self"_a, "index_symbol"_a.none());
    ns["get_live_summary"] = rt::method_doc(mod, kClass, "get_live_summary",
                                            "The market watch as {'summary': rows}, or the library's own dict.",
                                            get_live_summary, "self"_a);
    ns["get_company_snapshot"] =
        rt::method_doc(mod, kClass, "get_company_snapshot", "The library's snapshot row of a symbol, or None.",
                       get_company_snapshot, "self"_a, "symbol"_a.none());
    ns["get_all_prices"] = rt::method_doc(mod, kClass, "get_all_prices", "The market watch as {'symbols': rows}.",
                                          get_all_prices, "self"_a);
    ns["get_company_fundamentals"] =
        rt::method_doc(mod, kClass, "get_company_fundamentals",
                       "A symbol's fundamentals (column -> row label -> value), or None.", get_company_fundamentals,
                       "self"_a, "symbol"_a.none());
    ns["get_business_description"] =
        rt::method_doc(mod, kClass, "get_business_description", "A symbol's business description text, or None.",
                       get_business_description, "self"_a, "symbol"_a.none());
    ns["get_metadata"] = rt::method_doc(mod, kClass, "get_metadata", "{'symbol': symbol}; needs no library.",
                                        get_metadata, "self"_a, "symbol"_a.none());
    ns["get_symbols"] = rt::method_doc(mod, kClass, "get_symbols", "Listed symbols as [{'symbol': s}, ...], or None.",
                                       get_symbols, "self"_a);
    // With no argument the symbol is None, which asks for the whole market; get_market_watch_bulk
    // calls it this way.
    ns["get_market_watch"] = rt::method_doc(
        mod, kClass, "get_market_watch",
        "Market-watch rows: all of them, or those of one symbol (built from PSX Terminal fundamentals and the "
        "latest daily kline when the library has nothing).",
        get_market_watch, "self"_a, "symbol"_a.none() = nb::none());
    ns["get_market_watch_bulk"] =
        rt::method_doc(mod, kClass, "get_market_watch_bulk",
                       "Upper-case symbol -> market-watch row, for the requested symbols the market watch holds.",
                       get_market_watch_bulk, "self"_a, "symbols"_a.none());
    ns["get_market_watch_quote"] =
        rt::method_doc(mod, kClass, "get_market_watch_quote", "The first market-watch row of a symbol, or None.",
                       get_market_watch_quote, "self"_a, "symbol"_a.none());
    // The defaults are type-checked like passed values, but neither reaches the fetch step or the
    // cache key, so one symbol has one entry.
    ns["get_intraday"] = rt::method_doc(
        mod, kClass, "get_intraday",
        "A symbol's intraday rows (list of dictionaries) or None; lookback_days and use_cache change nothing.",
        get_intraday, "self"_a, "symbol"_a.none(), "lookback_days"_a.none() = 2, "use_cache"_a.none() = true);
    // The interval default becomes part of the cache key, so changing it would leave existing
    // default entries unused.
    ns["get_historical"] = rt::method_doc(
        mod, kClass, "get_historical",
        "{'symbol': symbol, 'data': rows} with date/open/high/low/close/volume columns; dates are read as ISO "
        "8601 and passed on as YYYY-MM-DD.",
        get_historical, "self"_a, "symbol"_a.none(), "start_date"_a.none() = nb::none(),
        "end_date"_a.none() = nb::none(), "interval"_a.none() = "1d", "use_cache"_a.none() = true);
    m.attr(kClass) = rt::make_class(mod, kClass, nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), ns);
    // A star import brings in the service class alone; the other globals stay reachable as module
    // attributes for rebinding.
    m.attr("__all__") = nb::make_tuple(kClass);
}
