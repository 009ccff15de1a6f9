// Shared declarations of the engine module's source files.
//
// `TradingEngine` is a Python-level class whose methods are C++ functions; its
// state lives in the instance __dict__ and its methods reach one another
// through the instance (`self.<name>`), so a method replaced on the instance,
// the class or a subclass takes effect everywhere. Each source file of the
// module defines the methods of one concern and registers them with
// CYCLOMAT_MEMBERS; module.cpp gathers them into the class in the order the
// class defines its members.
#pragma once

#include "rt/attrs.hpp"
#include "rt/lookup.hpp"
#include "rt/pyargs.hpp"
#include "rt/pyco.hpp"
#include "rt/rt.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace talvex::cyclomat {

namespace nb = nanobind;
using namespace nb::literals;

inline constexpr const char *kModule = "talvex.trader_core.execution.cyclomat";
inline constexpr const char *kClass = "TradingEngine";

// The module's globals (imported names, logger, records), looked up at each use.
extern rt::Globals G;

// ---------------------------------------------------------------- members

// Members a source file contributes to the class, in its own order.
struct Members {
    std::vector<std::pair<std::string, nb::object>> items;

    void add(const char *name, nb::object value) { items.emplace_back(name, std::move(value)); }

    // A method bound with the interpreter's call errors: `names` start with
    // "self"; the first `required` have no default, `defaults` are the values
    // of the rest; with `positional` >= 0 the parameters after the first
    // `positional` are keyword-only. `extra` are the nanobind annotations of
    // the C++ function (nb::arg("self") first).
    template <typename F, typename... Extra>
    void method(const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                nb::tuple defaults, F &&f, const Extra &...extra) {
        method_kw(name, doc, names, required, std::move(defaults), -1, std::forward<F>(f), extra...);
    }
    template <typename F, typename... Extra>
    void method_kw(const char *name, const char *doc, std::initializer_list<const char *> names, size_t required,
                   nb::tuple defaults, Py_ssize_t positional, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        std::string qualname = std::string(kClass) + "." + name;
        nb::object signed_fn =
            rt::signed_function(fn, qualname, names, required, std::move(defaults), kModule, nullptr, positional);
        add(name, rt::wrap_method(signed_fn, kModule, qualname, doc));
    }

    // An `async def name(self)` method: `body(self)` makes the coroutine, which
    // carries the method's names.
    template <typename Co>
    void coroutine(const char *name, const char *doc, Co (*body)(nb::object)) {
        std::string qualname = std::string(kClass) + "." + name;
        method(name, doc, {"self"}, 1, nb::tuple(),
               [body, name, qualname](nb::object self) -> rt::Coro {
                   rt::Coro c = body(std::move(self));
                   c.named(name, qualname.c_str());
                   return c;
               },
               nb::arg("self").none());
    }
};

using Registrar = void (*)(Members &);

inline std::vector<Registrar> &registrars() {
    static std::vector<Registrar> all;  // plain function pointers: nothing to finalise
    return all;
}

struct Registration {
    explicit Registration(Registrar r) { registrars().push_back(r); }
};

// Defines `void fn(Members &members)` and registers it when the module's
// shared library is loaded; module.cpp runs every registrar at import.
#define CYCLOMAT_MEMBERS(fn)                                   \
    static void fn(::talvex::cyclomat::Members &);             \
    static ::talvex::cyclomat::Registration fn##_registration{fn}; \
    static void fn(::talvex::cyclomat::Members &members)

// ---------------------------------------------------------------- small helpers

using rt::str_of;
using rt::text;
using rt::truthy;

// format(value, spec), as an f-string field formats it.
inline std::string fmt(nb::handle value, const char *spec = "") {
    nb::object s = nb::steal(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
    if (!s.is_valid()) rt::throw_current();
    return rt::shown_text(s);
}
inline std::string fmt(double value, const char *spec) { return fmt(nb::float_(value), spec); }

// float(value) with the interpreter's rules and errors.
inline double to_float(nb::handle value) {
    nb::object f = nb::steal(PyNumber_Float(value.ptr()));
    if (!f.is_valid()) rt::throw_current();
    return PyFloat_AS_DOUBLE(f.ptr());
}

// a <op> b with the interpreter's rules (TypeError for naive against aware ...).
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) rt::throw_current();
    return r == 1;
}

// `key in container`.
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) rt::throw_current();
    return r == 1;
}

// One console line through the platform's log_line global.
inline void log_line(const std::string &line) { G.get("log_line")(text(line)); }

// "[<text>] ", the tag that begins the engine's per-bot and per-symbol lines
// (built by appending: g++ 12 warns falsely on "literal" + std::string&&).
// Whether the class of `obj` (a portfolio service, say) offers `name`: a
// caller's own service may lack the ledger's later additions, and each is used
// only where it is offered.
inline bool offers(nb::handle obj, const char *name) {
    return PyObject_HasAttrString((PyObject *)Py_TYPE(obj.ptr()), name) == 1;
}

inline std::string tag_of(const std::string &what) { return std::string("[").append(what).append("] "); }
inline std::string bot_tag(nb::handle self) { return tag_of(fmt(self.attr("bot_id"))); }

// An interned name for attribute and key look-ups on per-cycle and per-fill
// paths, created once per call site (deliberately leaked, like the module).
#define CYCLOMAT_KEY(text)                                       \
    ([]() -> ::nanobind::handle {                                \
        static PyObject *key = ::talvex::rt::intern(text);       \
        return key;                                              \
    }())

// mapping.get(key, default) with a prepared key: a plain dict is read
// directly, anything else through its own get().
inline nb::object get_key(nb::handle mapping, nb::handle key, nb::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) rt::throw_current();
        return nb::borrow(v ? v : dflt.ptr());
    }
    return mapping.attr("get")(key, dflt);
}

// d[key] = value on a new dict being filled.
inline void put(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) rt::throw_current();
}

// Python's `a, b = value`: any iterable of exactly two items.
std::pair<nb::object, nb::object> unpack2(nb::handle value);

// The exchange time zone: the engine's `_local_tz`, else the zone named by the
// settings' `timezone` ("Asia/Karachi" without one), stored in `_local_tz`;
// None when that zone cannot be built (the next call tries again).
nb::object exchange_zone(nb::handle self);

// The entries of a symbol -> price mapping that are prices (numbers above zero
// and finite; true and false are none), as a dict (the given one when it is a
// dict holding nothing else): revaluations leave a holding without a price at
// its last valuation rather than marking it to zero.
nb::object usable_prices(nb::handle prices);

}  // namespace talvex::cyclomat

namespace talvex::cyclomat {

// Build the backend REST client (`talvex.client.Talvex`, time-out 5 s) when
// the configuration names a backend URL and an API token, store it in
// `_backend_client` and print that it is ready. Answers the construction
// error (after printing it), else an invalid object; nothing is built and
// nothing printed without both settings.
nb::object build_backend_client(nb::handle self);

// The engine attribute holding what the last cycle pass handed to the backend
// for the next open: a list of (symbol, side, quantity, signal price) tuples,
// one per signal queued there (or found already waiting there).
inline constexpr const char *kBackendHandoffs = "_backend_handoffs";

// The orders the backend holds queued for the bot (GET <base_url>/orders with
// status QUEUED, the bot id and a limit of 1000, through the backend client's
// HTTP reader): the answer's "orders" (an empty list when it has none). Any
// failure of the request or of its answer is raised.
nb::object backend_queued_orders(nb::handle self);

// The orders the bot holds at the backend with the given `status` (none: of
// any status), as backend_queued_orders reads them.
nb::object backend_orders(nb::handle self, const char *status);

// Orders handed to the backend (handoffs.cpp): each a mapping with "id",
// "symbol", "side", "quantity" and "order_id" (the backend's id, or None).
// `open_handoffs` answers those whose execution is not yet in the books (from
// the ledger, or this run's memory for a portfolio that keeps no record).
// A hand-over is recorded before its order is sent: `begin_handoff` answers
// its id (None where the ledger records it only once placed), then
// `handoff_placed` (with the backend's answer `order`) or `withdraw_handoff`
// (the backend refused the order) tells how the sending ended.
// `record_handoff` records an order found waiting at the backend.
// `settle_handoffs` closes each open one whose order the backend has finished
// (`all`: the bot's orders of any status, `open`: the unfinished ones, read
// before a replay that has since caught up) and whose executions the books
// hold.
nb::object open_handoffs(nb::handle self);
nb::object begin_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle quantity);
void handoff_placed(nb::handle self, nb::handle id, nb::handle symbol, nb::handle side, nb::handle quantity,
                    nb::handle order);
void withdraw_handoff(nb::handle self, nb::handle id);
void record_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle quantity, nb::handle order);
void settle_handoffs(nb::handle self, nb::handle all, nb::handle open);
// Close the open hand-over a refused execution of the symbol and side belongs
// to (by the backend's order id `order` when the execution names one, else
// the first of its symbol and side) as refused by the books; answers whether
// there was one.
bool refuse_handoff(nb::handle self, nb::handle symbol, nb::handle side, nb::handle order);
// The bot's orders at the backend as (all, open): every order the backend
// lists (of any status) and those it has not finished: any status but
// filled, cancelled, rejected or expired (`order_unfinished`). Any failure of
// the reads is raised: an order that cannot be read is not taken for none.
nb::tuple read_backend_orders(nb::handle self);
bool order_unfinished(nb::handle order);
// The first hand-over (or order) in `handoffs` (`orders`) of the symbol and,
// unless `side` is None, the side (texts compared without case); invalid when
// there is none.
nb::object handoff_for(nb::handle handoffs, nb::handle symbol, nb::handle side);
nb::object order_for(nb::handle orders, nb::handle symbol, nb::handle side);
// Whether the hand-over's order is among `open` (by the backend's id when
// the hand-over has one, else by symbol and side).
bool order_waits(nb::handle handoff, nb::handle open);
// The engine attribute counting, for a portfolio that keeps no record of
// executions, how much of each backend order (by id) the replay took in.
inline constexpr const char *kExecutedByOrder = "_executed_by_order";
// A quantity as the books show it: a whole float as an int (as text: without
// its ".0").
nb::object whole_quantity(nb::handle quantity);
std::string quantity_text(nb::handle quantity);

// The engine attribute telling whether the replay of backend executions has
// caught up in the current cycle step: the step sets it false before the
// replay, which sets it true once it has read every execution; without a
// backend to replay from it is true (absent: no step ran, taken as true).
inline constexpr const char *kReplayCaughtUp = "_replay_caught_up";

// One row of the run's metrics CSV (the `csv_writer`): the valuation, the
// metrics of `tm` (a TradeMetrics), the fees and the average slippage of the
// fills since the previous row, and the positions rows.
void write_metrics_row(nb::handle self, nb::handle when, nb::handle tm, double equity, double cash,
                       double positions_value, double unrealized, nb::handle realized, double fees,
                       double avg_slippage_bps, nb::handle rows);

// The TradeMetrics of a portfolio-metrics dictionary.
nb::object trade_metrics(nb::handle metrics);

// The books right after a fill: the ledger's summary, its cash, and the equity
// and unrealized result at the last seen prices with the fill's own price for
// its symbol.
struct FillValuation {
    nb::object summary;
    double cash, equity, unrealized;
};
FillValuation value_after_fill(nb::handle self, nb::handle symbol, double price);

// What a signal trades against a pass's books (`positions`: symbol -> held
// quantity, `cash_bucket`: {"value": cash}) at its signal price: the signal
// fill's sizing, shared by the paper fill and the hand-over to the backend.
// A BUY is cut to what the bucket affords, in whole lots; a SELL closes the
// whole holding (with short sales allowed: its own size, cut to the holding;
// with nothing held, a short sale). `note` says why nothing is traded
// ("no_signal", "insufficient_cash", "no_position_to_sell"); `requested` is
// set for a BUY or SELL, `quantity` when something is traded.
struct SignalSize {
    bool buy = false;
    const char *note = nullptr;
    nb::object requested, quantity;
    double price = 0.0, fill = 0.0, slip = 0.0, slippage_value = 0.0, notional = 0.0, commission = 0.0;
};
SignalSize size_signal(nb::handle self, nb::handle snapshot, nb::handle positions, nb::handle cash_bucket);
// Enter a sized signal into the pass's books: a BUY adds to the holding and
// takes its cost from the bucket (never below zero); a SELL takes from the
// holding and, with `credit_sale`, adds its proceeds to the bucket.
void book_signal(const SignalSize &sized, nb::handle symbol, nb::handle positions, nb::handle cash_bucket,
                 bool credit_sale);

// The BUY orders handed to the backend whose executions are not in the books
// yet will take cash when the backend executes them: `reserve_handed_over`
// takes what each open BUY hand-over of `handoffs` (see open_handoffs) will
// cost from the pass's cash bucket, once per hand-over (by its id, kept in
// `reserved`), valued at `prices` (symbol -> price), else at the price the
// engine last saw or can look up for its symbol. A hand-over whose symbol is
// in `skip` (its cost already taken) is passed over; one without any price
// empties the bucket. What the executions taken in already cover of a
// hand-over's order (a partly filled one) is in the books' cash, and is
// not taken twice.
void reserve_handed_over(nb::handle self, nb::handle handoffs, nb::handle prices, nb::handle cash_bucket,
                         nb::handle reserved, nb::handle skip);

// How much of the backend order `id` the executions taken in cover, or None
// when that cannot be told (the backend's executions do not name orders).
nb::object executed_for(nb::handle self, nb::handle id);

// A signal whose execution at the backend the books refused is done: the
// replay of executions reports the refused execution's symbol, side and order
// (`backend_execution_refused`). When it belongs to an open hand-over, that
// hand-over is closed as refused (refuse_handoff); then, or when they are
// those of the symbol's active signal handed over in this run, neither the
// cycle nor the processing of queued signals fills that side of the symbol on
// paper or hands it over again until the strategy signals otherwise for the
// symbol. The ledger keeps the refusals (`refused_handoffs`) and the end of
// their signal (`signal_ended`), so this holds after a restart: the signal a
// restarted run finds for that side is taken for the one refused, as the
// strategy has not been seen to say otherwise since.
inline constexpr const char *kRefusedAtBackend = "_refused_at_backend";
void backend_execution_refused(nb::handle self, nb::handle symbol, bool buy, nb::handle order);
// Whether a refusal holds a signal of the symbol and side (it is done).
bool refusal_holds(nb::handle self, nb::handle symbol, nb::handle side);

// The stream road's bar intervals (intervals.cpp). `stream_run_begin` starts
// the count of a run (`max_cycles` None: no limit); `stream_bar_admitted`
// tells whether a closed bar of one of the engine's symbols is still handed to
// the strategy (false once the limit is reached) and opens a new interval at a
// later bar time; `stream_bar_handled` closes the interval once every symbol
// of the engine has closed its bar; `stream_run_end` writes the metrics row of
// an interval still open, ends the run and answers its state ({"cycles",
// "limit_reached", ...}; None outside a run). Outside a stream run every bar
// is admitted.
void stream_run_begin(nb::handle self, nb::handle max_cycles);
bool stream_bar_admitted(nb::handle self, nb::handle bar);
void stream_bar_handled(nb::handle self);
nb::object stream_run_end(nb::handle self);

// A stream-road fill: its row in the run's trades CSV, and its fees and
// slippage in the current interval's tally.
void record_stream_fill(nb::handle self, nb::handle ts, nb::handle symbol, nb::handle side, nb::handle quantity,
                        double price, nb::handle trade, double commission, double slippage_bps,
                        double slippage_value);

// A fill's row in the run's trades CSV (the `csv_writer`), with the cash and
// equity right after it; a row that cannot be written is printed, never raised.
void write_trade_row(nb::handle self, nb::handle ts, nb::handle symbol, nb::handle side, nb::handle quantity,
                     double price, nb::handle trade, double slippage_value);

// The paper account's positions map of a portfolio summary's positions:
// symbol -> {"qty", "avg_cost"} (a later entry of a symbol wins).
nb::dict account_positions(nb::handle positions);

// Save the paper account from the ledger's books (cash, positions, equity),
// so that the account file is never more than the fill in flight behind the
// ledger: called after every fill and cash change. A failure to read the
// books is printed, never raised; the account store reports its own write
// failures.
void save_paper_account(nb::handle self);

// The run's tally of strategy evaluations, on both roads: the engine's
// `strategy_evaluations`, `strategy_errors`, `first_strategy_error` and
// `last_strategy_error` (the console texts of the first and the latest
// failure). `count_strategy_evaluation` counts one evaluation;
// `count_strategy_error` counts a failed one whose console text is `line` and
// answers whether `error` is new to the run, so that a fault the
// strategy repeats on every bar shows its traceback once (never raises).
// `record_strategy_evaluations` writes the tally to the paper log's system
// stream as the event "strategy_evaluations" (nothing before the first
// evaluation): the record the run's result is read from afterwards.
void count_strategy_evaluation(nb::handle self);
bool count_strategy_error(nb::handle self, const std::string &line, nb::handle error);
void record_strategy_evaluations(nb::handle self);

// Hand `payload` to the in-process push of the engine's sink (`telemetry`, a
// CallbackTelemetry or a CompositeTelemetry holding some): the dashboard of
// the run. Other sinks get nothing; what the callable raises is its own affair.
void deliver_in_process(nb::handle telemetry, nb::handle payload);

// Tell the in-process push (the dashboard) how the run stands: the record
// {"type": "run", "bot_id", "status" ("running" after an evaluation or a
// cycle, "stopped" when the engine stops), "timestamp" (the cycle's time),
// "evaluations", "failed", "first_error", "last_error"} with the run's tally
// of strategy evaluations. Never raises an ordinary error.
void publish_run_state(nb::handle self, nb::handle when, const char *status);

// The paper log's entry of a fill the ledger has booked (`trade`, a ledger
// Trade); `before` is the ledger's summary from before the fill.
void log_booked_fill(nb::handle self, nb::handle trade, nb::handle before);

}  // namespace talvex::cyclomat
