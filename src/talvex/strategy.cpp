// The base class users derive their trading strategies from.
//
// A strategy overrides the hooks (on_start, on_data, on_end), queues orders
// with buy/sell, reads the portfolio, positions, last prices and recent trades
// of the current cycle through read-only views over the context its driver
// hands in (set_context), keeps metadata per held position, and can have an
// order filled at once through the engine (buy_now/sell_now).
//
// The class only records and reads: it never calls a portfolio service, a
// data service or the backend. Its state lives in the instance __dict__, so a
// user subclass may add attributes, override any method or property and call
// the base through super() exactly as with a Python base class.
#include "rt/plainmodule.hpp"
#include "rt/mapget.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyops.hpp"
#include "rt/results.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::strategy {

constexpr const char *kModule = "talvex.strategy";
// Used for the class itself, the qualified names of its methods and properties, and the __all__
// list, so that these cannot drift apart.
constexpr const char *kClass = "Strategy";

// Asked for one name, "datetime", which the module init block sets to the datetime class, not to
// the module of that name.
rt::Globals G;

// Follows the method name in the error text, as in "buy_now() requires engine context...", so both
// immediate calls share one wording.
constexpr const char *kNoEngineTail =
    " requires engine context. This method can only be called when the strategy is running in a "
    "TradingEngine. For standalone scripts, use client.place_manual_order() instead.";

// Instance attribute names, interned once (deliberately leaked with the module).
struct Names {
    // Instance attribute names. The pointers are null until init_names has run, so no method of
    // the class may run before it.
    PyObject *symbols, *config, *orders, *context, *metadata, *engine, *positions;
    // Dictionary keys of order records, contexts, positions and metadata entries.
    PyObject *k_symbol, *k_side, *k_quantity, *k_positions, *k_qty, *k_avg_cost, *k_market_value,
        *k_current_price, *k_buy_date, *k_buy_price, *k_current_prices, *k_trades, *k_summary;
    // The two side values put into orders and the name of the text method that queue calls.
    PyObject *buy, *sell, *upper;
};
static Names N;

// Runs once from the module init block, before the class is created. A new member of Names needs
// its line here, or it stays null and fails at first use.
static void init_names() {
    N.symbols = rt::intern("symbols");
    N.config = rt::intern("config");
    N.orders = rt::intern("_orders");
    N.context = rt::intern("_context");
    N.metadata = rt::intern("_position_metadata");
    N.engine = rt::intern("_engine");
    N.positions = rt::intern("positions");
    N.k_symbol = rt::intern("symbol");
    N.k_side = rt::intern("side");
    N.k_quantity = rt::intern("quantity");
    // The same word serves as the property name and as the context key, so one interned text is
    // shared.
    N.k_positions = N.positions;
    N.k_qty = rt::intern("qty");
    N.k_avg_cost = rt::intern("avg_cost");
    N.k_market_value = rt::intern("market_value");
    N.k_current_price = rt::intern("current_price");
    N.k_buy_date = rt::intern("buy_date");
    N.k_buy_price = rt::intern("buy_price");
    N.k_current_prices = rt::intern("current_prices");
    N.k_trades = rt::intern("trades");
    N.k_summary = rt::intern("portfolio_summary");
    N.buy = rt::intern("BUY");
    N.sell = rt::intern("SELL");
    N.upper = rt::intern("upper");
}

// ---------------------------------------------------------------- small helpers

static nb::object new_float(double v) { return nb::steal(PyFloat_FromDouble(v)); }
static nb::object zero_float() { return new_float(0.0); }

// Local time without a time zone. Dates compared with it must be without one too; see
// get_position_hold_days.
static nb::object now() { return G.get("datetime").attr("now")(); }

// The stored context when there is one with content; an invalid object otherwise.
static nb::object live_context(nb::handle self) {
    // An empty dict counts as no context, like the None set by the constructor. Callers must test
    // is_valid() before using the result, since the invalid object holds a null pointer.
    nb::object ctx = rt::get_attr(self, N.context);
    if (ctx.is_none() || !rt::arg_bool(ctx)) return nb::object();
    return ctx;
}

// ---------------------------------------------------------------- construction and hooks

static void init(nb::handle self, nb::handle symbols, nb::handle config) {
    // Both arguments are checked before an attribute is set, so a refused call does not leave a
    // half-filled instance. The size macros below do no type check of their own and depend on
    // these lines.
    if (!symbols.is_none()) rt::check_list("symbols", symbols);
    if (!config.is_none()) rt::check_dict("config", config);
    // A non-empty list or dict is kept by reference; an empty one is replaced
    // by a new object, so that strategies never share one empty default.
    bool keep_symbols = !symbols.is_none() && PyList_GET_SIZE(symbols.ptr()) > 0;
    bool keep_config = !config.is_none() && PyDict_GET_SIZE(config.ptr()) > 0;
    // The other methods read these attributes without a fallback, so a subclass with its own
    // __init__ must call this one before it queues orders or uses the views. A kept list or dict
    // is shared: later changes made by the caller are seen by the strategy.
    rt::set_attr(self, N.symbols, keep_symbols ? nb::borrow(symbols) : nb::object(nb::list()));
    rt::set_attr(self, N.config, keep_config ? nb::borrow(config) : nb::object(nb::dict()));
    rt::set_attr(self, N.orders, nb::list());
    rt::set_attr(self, N.context, nb::none());
    rt::set_attr(self, N.metadata, nb::dict());
    rt::set_attr(self, N.engine, nb::none());
}

static void on_start(nb::handle self) {}

// Does nothing with the data beyond checking that it is a dict; an override that does not call the
// base skips this check.
static void on_data(nb::handle self, nb::handle data) { rt::check_dict("data", data); }

static void on_end(nb::handle self) {}

// ---------------------------------------------------------------- order queue

static void queue(nb::handle self, nb::handle symbol, nb::handle quantity, PyObject *side) {
    nb::object qty = rt::arg_int_object("quantity", quantity);
    rt::check_str("symbol", symbol);
    // Upper-cased but not trimmed: "ogdc" is queued as "OGDC", while outer blanks stay.
    // buy("ogdc", 100) appends {"symbol": "OGDC", "side": "BUY", "quantity": 100}.
    nb::object upper = rt::call_method(symbol, N.upper);
    nb::dict order;
    order[nb::handle(N.k_symbol)] = upper;
    order[nb::handle(N.k_side)] = nb::handle(side);
    order[nb::handle(N.k_quantity)] = qty;
    nb::object orders = rt::get_attr(self, N.orders);
    // The direct append is limited to an exact list. A list subclass may define its own append,
    // which PyList_Append would bypass, so it and other containers take the method call below.
    if (PyList_CheckExact(orders.ptr())) {
        if (PyList_Append(orders.ptr(), order.ptr()) < 0) rt::throw_current();
    } else {
        orders.attr("append")(order);
    }
}

static void buy(nb::handle self, nb::handle symbol, nb::handle quantity) { queue(self, symbol, quantity, N.buy); }

static void sell(nb::handle self, nb::handle symbol, nb::handle quantity) { queue(self, symbol, quantity, N.sell); }

// The copy lets a driver walk the orders while the strategy queues more or the queue is cleared.
// An order record changed through the copy is changed in the queue too.
static nb::object get_orders(nb::handle self) {
    nb::object orders = rt::get_attr(self, N.orders);
    return rt::to_list(orders);
}

// Empties the existing object instead of storing a new list, so code that holds the queue itself
// sees it emptied. A container put in place of the list must offer clear as well as append.
static void clear_orders(nb::handle self) { rt::get_attr(self, N.orders).attr("clear")(); }

// ---------------------------------------------------------------- context and views

static nb::object get_context(nb::handle self) { return rt::get_attr(self, N.context); }

// One position of the list form, reduced to the four keys the views promise.
static nb::object position_record(nb::handle entry) {
    // Keys other than these four are dropped, and missing ones are filled: {"symbol": "OGDC",
    // "qty": 10, "avg_cost": 100.0} gives qty 10, avg_cost 100.0, market_value 0.0 and
    // current_price 0.0. The filled keys let get_position_pnl_pct read them without a default.
    nb::dict rec;
    nb::object zero = zero_float();
    rec[nb::handle(N.k_qty)] = rt::mapping_get(entry, N.k_qty, nb::int_(0));
    rec[nb::handle(N.k_avg_cost)] = rt::mapping_get(entry, N.k_avg_cost, zero);
    rec[nb::handle(N.k_market_value)] = rt::mapping_get(entry, N.k_market_value, zero);
    rec[nb::handle(N.k_current_price)] = rt::mapping_get(entry, N.k_current_price, zero);
    return rec;
}

// Takes positions in two shapes. A dict is handed out as it is, so changes to it reach the
// context. A list is turned into a new dict on each read, so changes to that dict are lost with
// it. No context, or positions of another kind, gives an empty dict.
static nb::object positions_view(nb::handle self) {
    nb::object ctx = live_context(self);
    if (!ctx.is_valid()) return nb::dict();
    nb::object positions = rt::mapping_get(ctx, N.k_positions, nb::list());
    // The dict form is not reduced to the four keys, so its values must already have the shape
    // readers expect.
    if (PyDict_Check(positions.ptr())) return rt::expect_result(positions, rt::Kind::Dict);
    if (!PyList_Check(positions.ptr()) || PyList_GET_SIZE(positions.ptr()) == 0) return nb::dict();
    nb::dict out;
    // Iterate a snapshot: the list may belong to the caller and is not ours to hold open.
    nb::object items = rt::to_list(positions);
    for (nb::handle entry : items) {
        // Entries that are not dicts, or that lack a symbol or have an empty one, are skipped
        // rather than failing the whole view.
        if (!PyDict_Check(entry.ptr())) continue;
        nb::object symbol = rt::mapping_get(entry, N.k_symbol, nb::none());
        if (symbol.is_none() || !rt::arg_bool(symbol)) continue;
        // When a symbol occurs twice in the list, the later entry replaces the earlier one;
        // quantities are not added up.
        rt::set_item(out, symbol, position_record(entry));
    }
    return out;
}

// Built anew on each read, so writing to the result does not change the context. A summary that is
// not a dict raises TypeError, unlike positions, where an unfit kind counts as empty.
static nb::object portfolio_view(nb::handle self) {
    nb::object ctx = live_context(self);
    nb::object summary = ctx.is_valid() ? rt::mapping_get(ctx, N.k_summary, nb::dict()) : nb::object(nb::dict());
    // Any dictionary serves, a derived kind included: only the five keys are read.
    if (!PyDict_Check(summary.ptr())) rt::raise_type_error("Expected dict, got " + rt::py_type_name(summary));
    nb::dict out;
    // Each missing key gets its own 0.0, so before the first context all four amounts read as zero
    // instead of raising.
    for (const char *key : {"cash", "equity", "unrealized_pnl", "realized_pnl"})
        out[key] = rt::mapping_get(summary, key, zero_float());
    out["last_updated"] = rt::mapping_get(summary, "last_updated", nb::none());
    return out;
}

// With a context, a dict found there is handed out uncopied. Without one, the result is a new
// empty dict that is not stored, so entries written to it do not appear at the next read.
static nb::object current_prices_view(nb::handle self) {
    nb::object ctx = live_context(self);
    if (!ctx.is_valid()) return nb::dict();
    return rt::expect_result(rt::mapping_get(ctx, N.k_current_prices, nb::dict()), rt::Kind::Dict, true);
}

// Same pattern as current_prices_view, with a list in place of the dict.
static nb::object trades_view(nb::handle self) {
    nb::object ctx = live_context(self);
    if (!ctx.is_valid()) return nb::list();
    return rt::expect_result(rt::mapping_get(ctx, N.k_trades, nb::list()), rt::Kind::List, true);
}

static nb::object position_metadata_view(nb::handle self) { return rt::get_attr(self, N.metadata); }

// Store the context, then bring the metadata in step with its positions: a
// new entry (buy date now, buy price the average cost) for each newly held
// symbol, and no entry for a symbol no longer held.
static void set_context(nb::handle self, nb::handle context) {
    rt::check_dict("context", context);
    // Stored before the metadata step, because the positions property read below looks at the
    // stored context, not at the argument.
    rt::set_attr(self, N.context, context);
    // Absent and empty positions differ. Without the key nothing is known about holdings, so the
    // metadata stays untouched; with an empty list the view is empty and all metadata is removed
    // below.
    if (!rt::contains(context, N.k_positions)) return;
    // Read as an attribute, not by calling positions_view, so a subclass that overrides the
    // property decides what counts as held. Being in the view is the test; the quantity is not
    // looked at.
    nb::object view = rt::get_attr(self, N.positions);
    nb::object metadata = rt::get_attr(self, N.metadata);
    nb::object symbols = rt::to_list(view);
    for (nb::handle symbol : symbols) {
        // An existing entry is left alone, so the first recorded buy date and user notes last from
        // cycle to cycle. With metadata for A and B and a view of B and C, C is added here, B is
        // kept and A goes in the second loop.
        if (rt::contains(metadata, symbol)) continue;
        nb::object position = rt::get_item(view, symbol);
        nb::dict entry;
        entry[nb::handle(N.k_buy_date)] = now();
        // For the dict form the average cost may be missing, in which case the buy price is
        // recorded as 0.0.
        entry[nb::handle(N.k_buy_price)] = rt::mapping_get(position, N.k_avg_cost, zero_float());
        rt::set_item(metadata, symbol, entry);
    }
    // The symbols are copied first, because Python does not allow a dict to change size while it
    // is being iterated.
    nb::object held = rt::to_list(metadata);
    for (nb::handle symbol : held)
        if (!rt::contains(view, symbol) && PyObject_DelItem(metadata.ptr(), symbol.ptr()) < 0) rt::throw_current();
}

// ---------------------------------------------------------------- position metadata

static nb::object get_position_hold_days(nb::handle self, nb::handle symbol) {
    rt::check_str("symbol", symbol);
    nb::object metadata = rt::get_attr(self, N.metadata);
    // Reads the metadata and not the positions: a symbol without an entry has no known buy date,
    // even if it is held.
    if (!rt::contains(metadata, symbol)) return nb::none();
    nb::object buy_date = rt::mapping_get(rt::get_item(metadata, symbol), N.k_buy_date, nb::none());
    // Entries can be written by the user, so the date may be missing or empty; this gives None
    // rather than an error.
    if (buy_date.is_none() || !rt::arg_bool(buy_date)) return nb::none();
    if (PyUnicode_Check(buy_date.ptr())) buy_date = G.get("datetime").attr("fromisoformat")(buy_date);
    // Both sides must be without a time zone, since now() has none and Python refuses to subtract
    // a zoned datetime from it. That applies to ISO text with an offset as well.
    nb::object held = nb::steal(PyNumber_Subtract(now().ptr(), buy_date.ptr()));
    if (!held.is_valid()) rt::throw_current();
    // Python's days field rounds down: 2 days and 23 hours give 2, and a buy date one hour ahead
    // gives -1.
    return held.attr("days");
}

// Works from prices alone, so the quantity has no effect. Average cost 80 and current price 100
// give a gain of 20, a ratio of 0.25 and a result of 25.0. The steps use Python arithmetic, so
// number types other than float take part by their own rules until the final conversion.
static nb::object get_position_pnl_pct(nb::handle self, nb::handle symbol) {
    rt::check_str("symbol", symbol);
    nb::object positions = rt::get_attr(self, N.positions);
    if (!rt::contains(positions, symbol)) return nb::none();
    nb::object position = rt::get_item(positions, symbol);
    // Looked up without a default: the list form has both keys filled in by position_record, while
    // a dict form must supply them itself.
    nb::object avg_cost = rt::get_item(position, nb::handle(N.k_avg_cost));
    nb::object current = rt::get_item(position, nb::handle(N.k_current_price));
    // Guards the division below. A list entry without an average cost ends here too, because
    // position_record filled it with 0.0.
    if (rt::equal(avg_cost, nb::int_(0))) return nb::none();
    nb::object gain = nb::steal(PyNumber_Subtract(current.ptr(), avg_cost.ptr()));
    if (!gain.is_valid()) rt::throw_current();
    nb::object ratio = nb::steal(PyNumber_TrueDivide(gain.ptr(), avg_cost.ptr()));
    if (!ratio.is_valid()) rt::throw_current();
    nb::object pct = nb::steal(PyNumber_Multiply(ratio.ptr(), nb::int_(100).ptr()));
    if (!pct.is_valid()) rt::throw_current();
    return rt::to_float(pct);
}

static void update_position_metadata(nb::handle self, nb::handle symbol, nb::handle metadata) {
    rt::check_str("symbol", symbol);
    rt::check_dict("metadata", metadata);
    nb::object table = rt::get_attr(self, N.metadata);
    // An entry made here for a symbol not held lasts until the next set_context with positions,
    // which removes it. If the symbol is held by then, set_context finds the entry and adds no buy
    // date of its own.
    if (!rt::contains(table, symbol)) rt::set_item(table, symbol, nb::dict());
    // Merges in place, so given keys overwrite, buy_date and buy_price included, and the others
    // stay.
    rt::get_item(table, symbol).attr("update")(metadata);
}

// ---------------------------------------------------------------- immediate orders

static void set_engine(nb::handle self, nb::handle engine) { rt::set_attr(self, N.engine, engine); }

// Shared body of buy_now and sell_now. It goes straight to the engine and leaves the order queue
// alone. Arguments are checked before the engine, so a wrong quantity is reported even when no
// engine is set.
static nb::object immediate(nb::handle self, nb::handle symbol, nb::handle quantity, nb::handle price,
                            PyObject *side, const char *what) {
    nb::object qty = rt::arg_int_object("quantity", quantity);
    // None is passed on as None and not as 0.0, so the engine can tell "no price given" from a
    // price.
    nb::object px = price.is_none() ? nb::none() : new_float(rt::arg_float("price", price));
    rt::check_str("symbol", symbol);
    nb::object engine = rt::get_attr(self, N.engine);
    // Holds after construction and again after set_engine(None), which detaches the engine.
    if (engine.is_none()) rt::raise_runtime_error(std::string(what) + kNoEngineTail);
    // Called by keyword, so an engine must name its parameters symbol, side, quantity and price.
    // The symbol goes on as given, while queue upper-cases it.
    nb::object result = engine.attr("execute_immediate")("symbol"_a = symbol, "side"_a = nb::handle(side),
                                                         "quantity"_a = qty, "price"_a = px);
    return rt::expect_result(result, rt::Kind::Dict, true);
}

static nb::object buy_now(nb::handle self, nb::handle symbol, nb::handle quantity, nb::handle price) {
    return immediate(self, symbol, quantity, price, N.buy, "buy_now()");
}

static nb::object sell_now(nb::handle self, nb::handle symbol, nb::handle quantity, nb::handle price) {
    return immediate(self, symbol, quantity, price, N.sell, "sell_now()");
}

}  // namespace talvex::strategy

TALVEX_MODULE(strategy, m) {
    using namespace talvex;
    using namespace talvex::strategy;
    m.doc() = "Strategy, the base class of user trading strategies.";
    G.bind(m);
    // Must come before the class is made, since its methods use the interned names without
    // checking them.
    init_names();

    nb::object abc = rt::import("abc");
    m.attr("ABC") = abc.attr("ABC");
    // Stored on the module because now() and the ISO parsing fetch the class through G by this
    // name.
    m.attr("datetime") = rt::import("datetime").attr("datetime");

    // The class body is gathered in this dict and becomes a class in the make_class call at the
    // end; an entry has to be added before that call.
    nb::dict ns;
    ns["__doc__"] =
        "Base class of user trading strategies.\n\n"
        "Override the hooks on_start(), on_data(data) and on_end(); queue orders with buy() and\n"
        "sell(); read the current cycle through the read-only views portfolio, positions,\n"
        "current_prices and trades; keep per-position notes in position_metadata; and fill an\n"
        "order at once with buy_now()/sell_now() while an engine drives the strategy.\n\n"
        "Everything the strategy knows arrives through set_context() (a dict built by its driver)\n"
        "and set_engine(); the class itself never calls a portfolio, data service or backend.";
    // Shared by the methods without optional parameters. def takes its defaults by value, so the
    // move inside it empties a copy and not this tuple.
    const nb::tuple no_defaults;
    // self is listed in names and counted in required, while nb::arg("self") is added here and
    // must not be repeated in extra. For buy_now, four names with three required leave one
    // default, the price.
    auto def = [&](const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                   nb::tuple defaults, auto fn, auto... extra) {
        ns[name] = rt::signed_method(kModule, kClass, name, doc, names, required, std::move(defaults), fn,
                                     nb::arg("self"), extra...);
    };
    // Properties get a getter and no setter, and take self alone.
    auto prop = [&](const char *name, const char *doc, auto fn) {
        ns[name] = rt::property(rt::wrap_method(nb::cpp_function(fn, nb::name(name), nb::arg("self")), kModule,
                                                std::string(kClass) + "." + name, doc));
    };

    // The None defaults stand for "not given"; init replaces them with a new list and dict for
    // each instance.
    def("__init__",
        "symbols: the symbols the strategy trades (a list, kept as given when not empty); config: user "
        "settings (a dict, kept as given when not empty; the base never reads it).",
        {"self", "symbols", "config"}, 1, nb::make_tuple(nb::none(), nb::none()), init,
        nb::arg("symbols").none() = nb::none(), nb::arg("config").none() = nb::none());
    def("on_start", "Hook called once before trading; empty in the base.", {"self"}, 1, no_defaults, on_start);
    def("on_data", "Hook called with a dict symbol -> data frame once per cycle or bar; empty in the base.",
        {"self", "data"}, 2, no_defaults, on_data, nb::arg("data").none());
    def("on_end", "Hook called once after a run; empty in the base.", {"self"}, 1, no_defaults, on_end);
    def("buy",
        "Queue {\"symbol\": symbol upper-cased, \"side\": \"BUY\", \"quantity\": int(quantity)}; no other "
        "check (the executing side refuses what it cannot fill).",
        {"self", "symbol", "quantity"}, 3, no_defaults, buy, nb::arg("symbol").none(), nb::arg("quantity").none());
    def("sell", "Queue {\"symbol\": symbol upper-cased, \"side\": \"SELL\", \"quantity\": int(quantity)}.",
        {"self", "symbol", "quantity"}, 3, no_defaults, sell, nb::arg("symbol").none(), nb::arg("quantity").none());
    def("get_orders", "A new list of the queued order records, oldest first (the records are shared).",
        {"self"}, 1, no_defaults, get_orders);
    def("clear_orders", "Empty the queue in place; lists returned by get_orders() keep their records.", {"self"}, 1,
        no_defaults, clear_orders);
    def("set_context",
        "Store the strategy context (by reference). When it has \"positions\", position metadata is brought "
        "in step: new entries for newly held symbols, none for symbols no longer held.",
        {"self", "context"}, 2, no_defaults, set_context, nb::arg("context").none());
    def("get_context", "The stored context itself, or None before the first set_context().", {"self"}, 1,
        no_defaults, get_context);
    prop("portfolio",
         "Portfolio view: a new dict with \"cash\", \"equity\", \"unrealized_pnl\", \"realized_pnl\" (0.0 when "
         "absent) and \"last_updated\" (None when absent).",
         portfolio_view);
    prop("positions",
         "Positions view: symbol -> {\"qty\", \"avg_cost\", \"market_value\", \"current_price\"} built from the "
         "context's list of positions, or the context's own dict when it holds one.",
         positions_view);
    prop("current_prices", "The context's \"current_prices\" (symbol -> last price) itself; {} when absent.",
         current_prices_view);
    prop("trades", "The context's \"trades\" list itself; [] when absent.", trades_view);
    prop("position_metadata",
         "The live metadata dict: symbol -> {\"buy_date\", \"buy_price\", ...}; changes made through it stay.",
         position_metadata_view);
    def("get_position_hold_days",
        "Whole days since the position's recorded buy date (a datetime or ISO 8601 text), or None.",
        {"self", "symbol"}, 2, no_defaults, get_position_hold_days, nb::arg("symbol").none());
    def("get_position_pnl_pct",
        "Unrealised gain of the position in percent, (current_price - avg_cost) / avg_cost * 100, or None "
        "without a position or with an average cost of 0.",
        {"self", "symbol"}, 2, no_defaults, get_position_pnl_pct, nb::arg("symbol").none());
    def("update_position_metadata", "Merge `metadata` into the symbol's metadata entry (created when missing).",
        {"self", "symbol", "metadata"}, 3, no_defaults, update_position_metadata, nb::arg("symbol").none(),
        nb::arg("metadata").none());
    def("set_engine", "Store the engine that buy_now() and sell_now() execute through.", {"self", "engine"}, 2,
        no_defaults, set_engine, nb::arg("engine").none());
    def("buy_now",
        "Buy at once through the engine's execute_immediate() and return its result dict (a refusal is a "
        "result with \"success\" False). price None lets the engine find the execution price.",
        {"self", "symbol", "quantity", "price"}, 3, nb::make_tuple(nb::none()), buy_now, nb::arg("symbol").none(),
        nb::arg("quantity").none(), nb::arg("price").none() = nb::none());
    def("sell_now", "Sell at once through the engine's execute_immediate() and return its result dict.",
        {"self", "symbol", "quantity", "price"}, 3, nb::make_tuple(nb::none()), sell_now, nb::arg("symbol").none(),
        nb::arg("quantity").none(), nb::arg("price").none() = nb::none());

    // ABC as base with ABCMeta as metaclass lets subclasses mark abstract methods of their own.
    // The hooks here have working empty bodies, so a subclass overrides just those it needs.
    m.attr(kClass) = rt::make_class(kModule, kClass, nb::make_tuple(abc.attr("ABC")), ns, abc.attr("ABCMeta"));
    nb::list all;
    all.append(kClass);
    m.attr("__all__") = all;
}
