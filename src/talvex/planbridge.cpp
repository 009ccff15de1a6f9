// StrategyAdapter: presents a user Strategy (talvex.strategy) to the engine.
//
// The engine asks its strategy one symbol at a time for a signal text
// (generate_signal); a user Strategy wants the frames of all its symbols at
// once (on_data) and queues order records. The adapter buffers each symbol's
// frame as the engine hands it over, runs the user's on_data once when the
// frames of all the strategy's symbols are in, and answers every call from the
// sides the orders of that run queued ("HOLD" for a symbol without one).
//
// On the engine's bar-close road the adapter forwards on_data, get_orders,
// clear_orders and symbols to the user strategy, so that road drives the user
// strategy too.
//
// Cycle state lives in the instance __dict__; a reset binds new empty objects
// instead of emptying the old ones, so whoever holds an old map (a context
// record, the map given to on_data) keeps its content.
#include <algorithm>

#include "rt/frames.hpp"
#include "rt/import_fallback.hpp"
#include "rt/lookup.hpp"
#include "rt/mapget.hpp"
#include "rt/plainmodule.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyops.hpp"
#include "rt/results.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::planbridge {

namespace pd = rt::pd;

constexpr const char *kModule = "talvex.planbridge";
constexpr const char *kClass = "StrategyAdapter";
constexpr long kTradesLimit = 100;

rt::Globals G;

// Attribute names and keys, interned once (deliberately leaked with the module).
struct Names {
    PyObject *user, *service, *min_bars, *current_symbol, *all_data, *prices, *expected, *cache, *processed,
        *last_symbols, *symbols;
    PyObject *upper, *set_context, *clear_orders, *on_data, *get_orders, *build_context, *generate_signal;
    PyObject *k_symbol, *k_side, *k_qty, *k_avg_cost, *close, *hold;
};
static Names N;

static void init_names() {
    N.user = rt::intern("user_strategy");
    N.service = rt::intern("portfolio_service");
    N.min_bars = rt::intern("min_history_bars");
    N.current_symbol = rt::intern("_current_symbol");
    N.all_data = rt::intern("_all_symbols_data");
    N.prices = rt::intern("_current_prices");
    N.expected = rt::intern("_expected_symbols");
    N.cache = rt::intern("_signals_cache");
    N.processed = rt::intern("_cycle_processed");
    N.last_symbols = rt::intern("_last_cycle_symbols");
    N.symbols = rt::intern("symbols");
    N.upper = rt::intern("upper");
    N.set_context = rt::intern("set_context");
    N.clear_orders = rt::intern("clear_orders");
    N.on_data = rt::intern("on_data");
    N.get_orders = rt::intern("get_orders");
    N.build_context = rt::intern("build_context");
    N.generate_signal = rt::intern("generate_signal");
    N.k_symbol = rt::intern("symbol");
    N.k_side = rt::intern("side");
    N.k_qty = rt::intern("qty");
    N.k_avg_cost = rt::intern("avg_cost");
    N.close = rt::intern("close");
    N.hold = rt::intern("HOLD");
}

// ---------------------------------------------------------------- small helpers

static nb::object new_set(nb::handle iterable) {
    PyObject *s = PySet_New(iterable.ptr());
    if (!s) rt::throw_current();
    return nb::steal(s);
}

static nb::object class_name(nb::handle obj) {
    return nb::handle((PyObject *)Py_TYPE(obj.ptr())).attr("__name__");
}

// Console lines go through the host's log_line, looked up when a line is due.
static void log_line(nb::handle line) { rt::import("talvex.trader_core.utils").attr("log_line")(line); }

static void print_trace(nb::python_error &e) {
    rt::import("traceback").attr("print_exception")(e.type(), e.value(), e.traceback());
}

// A copy of the engine's frame with the columns the user strategy expects:
// "close" (from "price", else "CLOSE") and "volume" (from "VOLUME", else 0).
// `close_values` receives the values given to an added "close" column.
static nb::object normalised_copy(nb::handle frame, nb::object &close_values) {
    nb::object df = frame.attr("copy")();
    std::vector<std::pair<const char *, nb::object>> added;
    if (!pd::has_column(df, "close")) {
        if (pd::has_column(df, "price"))
            added.emplace_back("close", pd::column_copy(df, "price"));
        else if (pd::has_column(df, "CLOSE"))
            added.emplace_back("close", pd::column_copy(df, "CLOSE"));
        if (!added.empty()) close_values = added.back().second;
    }
    if (!pd::has_column(df, "volume")) {
        if (pd::has_column(df, "VOLUME")) {
            added.emplace_back("volume", pd::column_copy(df, "VOLUME"));
        } else {
            int64_t *zeros;
            size_t n = (size_t)rt::length(df);
            nb::object column = pd::new_i64(n, &zeros);
            std::fill(zeros, zeros + n, int64_t(0));
            added.emplace_back("volume", column);
        }
    }
    return added.empty() ? df : pd::append_columns(df, added);
}

// The last "close" of a frame that has rows and the column, as a float; an
// invalid object otherwise. An added column's numpy values and a numpy
// float64/int64 column are read directly (a plain frame's from the array
// behind the column, without building its Series); any other column goes
// through float(df["close"].iloc[-1]).
static nb::object last_close(nb::handle df, nb::handle close_values) {
    Py_ssize_t rows = rt::length(df);
    if (rows == 0 || !pd::has_column(df, N.close)) return nb::object();
    if (close_values.is_valid() && (PyObject *)Py_TYPE(close_values.ptr()) == pd::api().ndarray_type) {
        nb::object last = nb::steal(PySequence_GetItem(close_values.ptr(), rows - 1));
        if (!last.is_valid()) rt::throw_current();
        return rt::to_float(last);
    }
    double last;
    if (pd::last_double(df, N.close, last)) return nb::steal(PyFloat_FromDouble(last));
    nb::object close = rt::get_item(df, N.close);
    pd::Column column;
    if (column.bind(close) && column.size() == (size_t)rows) {
        double last = column.visit([rows](const auto &values) { return values((size_t)rows - 1); });
        return nb::steal(PyFloat_FromDouble(last));
    }
    return rt::to_float(rt::get_item(close.attr("iloc"), nb::int_(-1)));
}

// ---------------------------------------------------------------- construction

static void init(nb::handle self, nb::handle user_strategy, nb::handle portfolio_service) {
    rt::set_attr(self, N.user, user_strategy);
    rt::set_attr(self, N.service, portfolio_service);
    rt::set_attr(self, N.min_bars, rt::getattr_or(user_strategy, "min_history_bars", nb::int_(0)));
    rt::set_attr(self, N.current_symbol, nb::none());
    rt::set_attr(self, N.all_data, nb::dict());
    rt::set_attr(self, N.prices, nb::dict());
    rt::set_attr(self, N.expected, nb::list());
    rt::set_attr(self, N.cache, nb::dict());
    rt::set_attr(self, N.processed, Py_False);
    rt::set_attr(self, N.last_symbols, nb::set());
}

static void set_portfolio_service(nb::handle self, nb::handle portfolio_service) {
    rt::set_attr(self, N.service, portfolio_service);
}

static void set_engine(nb::handle self, nb::handle engine) {
    rt::get_attr(self, N.user).attr("set_engine")(engine);
}

// ---------------------------------------------------------------- context

// The portfolio summary record of the context: the four amounts as floats and
// the update time as ISO 8601 text.
static nb::object summary_record(nb::handle summary) {
    nb::dict rec;
    for (const char *key : {"cash", "equity", "unrealized_pnl", "realized_pnl"})
        rec[key] = rt::to_float(summary.attr(key));
    nb::object updated = summary.attr("last_updated");
    nb::object stamp = updated.is_none() ? nb::none() : nb::object(updated.attr("isoformat")());
    rec["last_updated"] = stamp;
    return rec;
}

// One position record per position with a symbol, valued at the price map's
// price, else at its average cost.
static nb::object position_records(nb::handle positions, nb::handle price_map) {
    nb::list out;
    nb::object zero = nb::int_(0), zero_f = nb::float_(0.0);
    nb::object iter = nb::steal(PyObject_GetIter(positions.ptr()));
    if (!iter.is_valid()) rt::throw_current();
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object symbol, qty, avg_cost;
        if (PyDict_Check(entry.ptr())) {
            symbol = rt::mapping_get(entry, N.k_symbol, nb::none());
            qty = rt::mapping_get(entry, N.k_qty, zero);
            avg_cost = rt::mapping_get(entry, N.k_avg_cost, zero_f);
        } else {
            symbol = rt::getattr_or(entry, "symbol", nb::none());
            qty = rt::getattr_or(entry, "qty", zero);
            avg_cost = rt::getattr_or(entry, "avg_cost", zero_f);
        }
        if (symbol.is_none() || !rt::arg_bool(symbol)) continue;
        nb::object price = rt::mapping_get(price_map, symbol, avg_cost);
        nb::object value = nb::steal(PyNumber_Multiply(price.ptr(), qty.ptr()));
        if (!value.is_valid()) rt::throw_current();
        nb::dict rec;
        rec["symbol"] = symbol;
        rec["qty"] = qty;
        rec["avg_cost"] = avg_cost;
        rec["market_value"] = value;
        rec["current_price"] = price;
        out.append(rec);
    }
    if (PyErr_Occurred()) rt::throw_current();
    return out;
}

static nb::object build_context(nb::handle self, nb::handle prices) {
    if (!prices.is_none()) rt::check_dict("prices", prices);
    nb::object price_map =
        !prices.is_none() && PyDict_GET_SIZE(prices.ptr()) > 0 ? nb::borrow(prices) : rt::get_attr(self, N.prices);
    nb::dict context;
    context["current_prices"] = price_map;
    context["positions"] = nb::list();
    context["portfolio_summary"] = nb::dict();
    context["trades"] = nb::list();
    nb::object service = rt::get_attr(self, N.service);
    if (service.is_none() || !rt::arg_bool(service)) return context;
    try {
        nb::object summary = service.attr("get_summary")();
        context["portfolio_summary"] = summary_record(summary);
        context["positions"] = position_records(summary.attr("positions"), price_map);
        context["trades"] = service.attr("get_trades")("limit"_a = kTradesLimit);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line(rt::format_text("[StrategyAdapter] Warning: Could not build context: %S", e.value().ptr()));
    }
    return context;
}

// ---------------------------------------------------------------- batch-cycle road

// A new cycle: drop the buffer, the prices and the cached sides.
static void reset_cycle(nb::handle self) {
    rt::set_attr(self, N.all_data, nb::dict());
    rt::set_attr(self, N.prices, nb::dict());
    rt::set_attr(self, N.cache, nb::dict());
    rt::set_attr(self, N.processed, Py_False);
}

// Run the user strategy once on the buffered frames and cache the side of
// each symbol's last queued order.
static void process_cycle(nb::handle self, nb::handle symbol_upper, nb::handle collected) {
    nb::object user = rt::get_attr(self, N.user);
    nb::object context = rt::call_method(self, N.build_context);
    rt::call_method(user, N.set_context, context);
    rt::call_method(user, N.clear_orders);
    nb::object data = nb::steal(PyDict_New());
    if (!data.is_valid() || PyDict_Merge(data.ptr(), rt::get_attr(self, N.all_data).ptr(), 1) < 0) rt::throw_current();
    try {
        rt::call_method(user, N.on_data, data);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        // Orders queued before the error still count.
        log_line(rt::format_text("[StrategyAdapter] Error in %S.on_data: %S", class_name(user).ptr(),
                                 e.value().ptr()));
        print_trace(e);
    }
    nb::object orders = rt::call_method(user, N.get_orders);
    nb::dict cache;
    rt::set_attr(self, N.cache, cache);
    nb::object iter = nb::steal(PyObject_GetIter(orders.ptr()));
    if (!iter.is_valid()) rt::throw_current();
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object order = nb::steal(raw);
        nb::object order_symbol = rt::call_method(rt::get_item(order, N.k_symbol), N.upper);
        rt::set_item(cache, order_symbol, rt::get_item(order, N.k_side));
        // The engine asked this symbol earlier in the cycle and was told
        // "HOLD": it will not ask again, so the order cannot reach it.
        if (!rt::equal(order_symbol, symbol_upper) && rt::contains(collected, order_symbol)) {
            log_line(rt::format_text(
                "[StrategyAdapter] Order for %S not executed: the engine asked %S before the cycle's data was complete",
                order_symbol.ptr(), order_symbol.ptr()));
        }
    }
    if (PyErr_Occurred()) rt::throw_current();
    rt::set_attr(self, N.processed, Py_True);
    rt::set_attr(self, N.last_symbols, new_set(collected));
}

static nb::object generate_signal(nb::handle self, nb::handle symbol, nb::handle historical_data) {
    rt::check_str("symbol", symbol);
    rt::set_attr(self, N.current_symbol, symbol);
    nb::object close_values;
    nb::object df = normalised_copy(historical_data, close_values);
    nb::object symbol_upper = rt::call_method(symbol, N.upper);

    // The first expected symbol asked again after processing opens a new cycle.
    if (rt::arg_bool(rt::get_attr(self, N.processed))) {
        nb::object expected = rt::get_attr(self, N.expected);
        if (rt::length(expected) == 0 || rt::equal(rt::get_item(expected, nb::int_(0)), symbol_upper)) {
            reset_cycle(self);
            rt::set_attr(self, N.last_symbols, nb::set());
        }
    }
    // A symbol outside the last processed set: the symbol set changed, so the
    // expected symbols are read from the user strategy again.
    nb::object last_symbols = rt::get_attr(self, N.last_symbols);
    if (rt::length(last_symbols) > 0 && !rt::contains(last_symbols, symbol_upper)) {
        reset_cycle(self);
        rt::set_attr(self, N.expected, nb::list());
    }

    nb::object close = last_close(df, close_values);
    if (close.is_valid()) rt::set_item(rt::get_attr(self, N.prices), symbol_upper, close);
    nb::object buffer = rt::get_attr(self, N.all_data);
    rt::set_item(buffer, symbol_upper, df);

    nb::object expected = rt::get_attr(self, N.expected);
    if (rt::length(expected) == 0) {
        nb::object symbols = rt::getattr_opt(rt::get_attr(self, N.user), "symbols");
        if (symbols.is_valid() && !symbols.is_none() && rt::arg_bool(symbols)) {
            nb::list upper;
            for (nb::handle s : symbols) upper.append(rt::call_method(s, N.upper));
            rt::set_attr(self, N.expected, upper);
            expected = upper;
        }
    }

    nb::object collected = new_set(buffer);
    bool processed = rt::arg_bool(rt::get_attr(self, N.processed));
    bool should_process;
    if (rt::length(expected) > 0) {
        should_process = true;
        for (nb::handle s : new_set(expected))
            if (!rt::contains(collected, s)) {
                should_process = false;
                break;
            }
    } else {
        should_process = rt::length(collected) > 0 && !processed;
    }
    if (should_process && !processed) process_cycle(self, symbol_upper, collected);

    nb::object cache = rt::get_attr(self, N.cache);
    if (!rt::contains(cache, symbol_upper)) return nb::borrow(N.hold);
    return rt::expect_result(rt::get_item(cache, symbol_upper), rt::Kind::Str, true);
}

static nb::object generate_signals(nb::handle self, nb::handle historical_data) {
    nb::object buffer = rt::get_attr(self, N.all_data);
    if (rt::length(buffer) >= 2) {
        nb::object user = rt::get_attr(self, N.user);
        rt::call_method(user, N.set_context, rt::call_method(self, N.build_context));
        rt::call_method(user, N.clear_orders);
        try {
            rt::call_method(user, N.on_data, buffer);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log_line(rt::format_text("[StrategyAdapter] Error in multi-symbol on_data: %S", e.value().ptr()));
            print_trace(e);
        }
        rt::set_attr(self, N.all_data, nb::dict());
        rt::set_attr(self, N.prices, nb::dict());
    }
    nb::object result = historical_data.attr("copy")();
    nb::object symbol = rt::get_attr(self, N.current_symbol);
    if (symbol.is_none() || !rt::arg_bool(symbol)) symbol = nb::str("UNKNOWN");
    nb::object signal = rt::get_attr(self, N.generate_signal)(symbol, historical_data);
    long mark = rt::equal(signal, nb::str("BUY")) ? 1 : rt::equal(signal, nb::str("SELL")) ? -1 : 0;
    pd::set_column(result, "signal", nb::int_(mark));
    return result;
}

static nb::object get_name(nb::handle self) { return class_name(rt::get_attr(self, N.user)); }

// ---------------------------------------------------------------- bar-close road

// The user strategy's symbols, upper-cased (absent when it has none).
static nb::object symbols(nb::handle self) {
    nb::object own = rt::get_attr(rt::get_attr(self, N.user), N.symbols);
    nb::list out;
    if (own.is_none()) return out;
    for (nb::handle s : own) out.append(rt::call_method(s, N.upper));
    return out;
}

// One bar's data: the context (valued at the frames' last closes) first,
// then the user strategy's on_data. Errors reach the engine, which keeps the
// queued orders for the next bar.
static void on_data(nb::handle self, nb::handle data) {
    rt::check_dict("data", data);
    nb::dict prices;
    PyObject *key, *frame;
    Py_ssize_t pos = 0;
    nb::object snapshot = nb::steal(PyDict_Copy(data.ptr()));
    if (!snapshot.is_valid()) rt::throw_current();
    while (PyDict_Next(snapshot.ptr(), &pos, &key, &frame)) {
        nb::object close = last_close(frame, nb::handle());
        if (!close.is_valid()) continue;
        nb::object name = PyUnicode_Check(key) ? rt::call_method(key, N.upper) : nb::borrow(key);
        rt::set_item(prices, name, close);
    }
    nb::object user = rt::get_attr(self, N.user);
    rt::call_method(user, N.set_context, rt::call_method(self, N.build_context, prices));
    rt::call_method(user, N.on_data, data);
}

static nb::object get_orders(nb::handle self) { return rt::call_method(rt::get_attr(self, N.user), N.get_orders); }

static void clear_orders(nb::handle self) { rt::call_method(rt::get_attr(self, N.user), N.clear_orders); }

}  // namespace talvex::planbridge

TALVEX_MODULE(planbridge, m) {
    using namespace talvex;
    using namespace talvex::planbridge;
    m.doc() = "StrategyAdapter: runs a user Strategy as the engine's strategy.";
    G.bind(m);
    init_names();

    rt::bind_trader_core(m.attr("__file__"), [&](const std::string &prefix) {
        m.attr("BaseStrategy") = rt::import_name(prefix + ".strategies.base", "BaseStrategy");
    });
    m.attr("Strategy") = rt::import("talvex.strategy").attr("Strategy");

    nb::dict ns;
    ns["__doc__"] =
        "Runs a user Strategy as the engine's strategy.\n\n"
        "Batch cycles: the engine asks generate_signal(symbol, frame) once per symbol; the adapter\n"
        "buffers the frames and, once all of the user strategy's symbols are in, builds the context,\n"
        "runs the strategy's on_data once with every frame and answers each call with the side of\n"
        "the last order queued for that symbol, else \"HOLD\". Only the side reaches the engine, which\n"
        "sizes the order itself.\n\n"
        "Bar closes: on_data, get_orders, clear_orders and symbols forward to the user strategy.";
    const nb::tuple none1 = nb::make_tuple(nb::none());
    auto def = [&](const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                   nb::tuple defaults, auto fn, auto... extra) {
        ns[name] = rt::signed_method(kModule, kClass, name, doc, names, required, std::move(defaults), fn,
                                     nb::arg("self"), extra...);
    };
    def("__init__",
        "Wrap `user_strategy` (a Strategy); `portfolio_service` is the source of the context's portfolio part.",
        {"self", "user_strategy", "portfolio_service"}, 2, none1, init, nb::arg("user_strategy").none(),
        nb::arg("portfolio_service").none() = nb::none());
    def("set_portfolio_service", "Replace the portfolio service the context is built from.",
        {"self", "portfolio_service"}, 2, nb::tuple(), set_portfolio_service, nb::arg("portfolio_service").none());
    def("set_engine", "Hand the engine to the user strategy (for its buy_now and sell_now).", {"self", "engine"}, 2,
        nb::tuple(), set_engine, nb::arg("engine").none());
    def("build_context",
        "A new strategy context: {\"current_prices\", \"positions\", \"portfolio_summary\", \"trades\"}, from the "
        "portfolio service and `prices` (symbol -> price; the cycle's last closes when empty or None).",
        {"self", "prices"}, 1, none1, build_context, nb::arg("prices").none() = nb::none());
    def("generate_signal",
        "Buffer the symbol's frame; when the cycle's frames are complete run the user strategy once. Answers "
        "the side of the symbol's last queued order, else \"HOLD\".",
        {"self", "symbol", "historical_data"}, 3, nb::tuple(), generate_signal, nb::arg("symbol").none(),
        nb::arg("historical_data").none());
    def("generate_signals",
        "A copy of `historical_data` with an int \"signal\" column (1 buy, -1 sell, 0 none) from the current "
        "symbol's signal.",
        {"self", "historical_data"}, 2, nb::tuple(), generate_signals, nb::arg("historical_data").none());
    def("get_name", "The class name of the user strategy.", {"self"}, 1, nb::tuple(), get_name);
    def("on_data",
        "Bar close: build the context from the portfolio service and the frames' last closes, hand it to the "
        "user strategy, then call its on_data(data).",
        {"self", "data"}, 2, nb::tuple(), on_data, nb::arg("data").none());
    def("get_orders", "The user strategy's queued orders.", {"self"}, 1, nb::tuple(), get_orders);
    def("clear_orders", "Clear the user strategy's queued orders.", {"self"}, 1, nb::tuple(), clear_orders);
    ns["symbols"] = rt::property(rt::wrap_method(nb::cpp_function(symbols, nb::name("symbols"), nb::arg("self")),
                                                 kModule, std::string(kClass) + ".symbols",
                                                 "The user strategy's symbols, upper-cased."));

    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(G.get("BaseStrategy")), ns);
    nb::list all;
    all.append(kClass);
    m.attr("__all__") = all;
}
