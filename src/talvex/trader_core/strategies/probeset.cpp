// Long-only momentum strategy that rates every bar of an OHLCV history against
// fourteen weighted technical conditions, buys when the normalised score
// reaches a threshold and sells by rules that depend on how long the position
// has been held; plus three presets that only change its settings.
//
// The indicator series come from the `ta` package (and pandas for the simple
// derived series), so their values are exactly the package's; the conditions,
// the score and the bar loop run here, over the series' float64 buffers.
#include <climits>

#include "core/probeset_score.hpp"
#include "rt/frames.hpp"
#include "rt/lookup.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::probeset {
namespace core = talvex::core::probeset;

// The class names below each serve as the name given to rt::make_class, the module attribute and
// the `__all__` entry, so a rename here keeps the three in step.
constexpr const char *kModule = "talvex.trader_core.strategies.probeset";
constexpr const char *kProbeset = "ProbesetMomentumStrategy";
constexpr const char *kUp = "BuyingOnUpStrategy";
constexpr const char *kDown = "BuyingOnDownStrategy";
constexpr const char *kMl = "MLLayerMomentumStrategy";

// Filled while the module loads with the `ta` classes, BaseStrategy and TA_AVAILABLE, then read by
// name when a strategy is constructed or run.
rt::Globals G;

// Objects the operations need at every call; deliberately leaked so that no
// destructor runs after the interpreter has finalised.
struct State {
    // This and the next two fields are needed only by Values, when a series can't be bound
    // directly and has to be converted first.
    PyObject *ascontiguousarray = nullptr;
    PyObject *float64 = nullptr;
    PyObject *series_type = nullptr;
    PyObject *hold_days_fn = nullptr;  // the built-in _dynamic_hold_days
    // The preset classes are kept because their initialisers are plain C++ functions and must name
    // their own class explicitly in the super() call.
    PyObject *up_cls = nullptr;
    PyObject *down_cls = nullptr;
    PyObject *ml_cls = nullptr;
};
State S;

// ---------------------------------------------------------------- buffers

// The values of an indicator series as contiguous float64, without a copy for
// the plain float64 series pandas and `ta` produce; anything else is
// converted the way numpy would.
class Values {
  public:
    // Tries the series as it stands and converts only when that bind is refused. Pointers from
    // data() are handed on raw, so the object must outlive every reader of them.
    explicit Values(nb::handle series) {
        if (col_.bind(series)) return;
        nb::object arr = nb::borrow(S.ascontiguousarray)(series, "dtype"_a = nb::handle(S.float64));
        // The converted array is wrapped in a Series again because Column binds to a series, and
        // it is held in a member so that the new buffer lives as long as conv_col_ reads from it.
        converted_ = nb::borrow(S.series_type)(arr);
        if (!conv_col_.bind(converted_))
            rt::raise_value_error("indicator values are not one-dimensional numbers");
        bound_ = &conv_col_;
    }
    const double *data() { return bound_->f64(); }
    std::size_t size() const { return bound_->size(); }

  private:
    rt::pd::Column col_, conv_col_;
    nb::object converted_;
    // Points into this same object: at col_ by default, at conv_col_ after a conversion. A copied
    // or moved Values would still point at the columns of the one it came from, so instances have
    // to stay where they were built.
    rt::pd::Column *bound_ = &col_;
};

// ---------------------------------------------------------------- argument rules

// An integer cap clamped into the range of long long (a cap beyond it is never
// reached by a hold period or a bar count anyway).
static long long clamp_int(nb::handle int_obj) {
    int overflow = 0;
    // An overflow also returns -1 but sets no exception, it only sets the flag to 1 or -1. An
    // exception pending together with -1 is therefore a real failure, while a plain -1 is a valid
    // cap.
    long long v = PyLong_AsLongLongAndOverflow(int_obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) rt::throw_current();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

// float(x) with Python's own errors (TypeError for what is not a number).
static double as_double(nb::handle h) {
    // -1.0 is both a legal value and the error mark, so the pending exception decides which one it
    // is.
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) rt::throw_current();
    return v;
}

// Accepts None and str, including subclasses of str, and raises an argument type error for
// anything else. The result is a new reference to the same object.
static nb::object checked_symbol(nb::handle symbol) {
    if (!symbol.is_none() && !PyUnicode_Check(symbol.ptr())) rt::raise_arg_type("symbol", "str", symbol);
    return nb::borrow(symbol);
}

// ---------------------------------------------------------------- construction

static void probeset_init(nb::handle self, nb::handle symbol, nb::handle min_score_norm,
                          nb::handle max_hold_days) {
    // All three arguments and the availability of `ta` are checked before the first attribute is
    // set, so a refused construction leaves none of these attributes behind. A wrong argument type
    // is reported ahead of the missing package.
    nb::object sym = checked_symbol(symbol);
    double threshold = rt::arg_float("min_score_norm", min_score_norm);
    nb::object cap = rt::arg_int_object("max_hold_days", max_hold_days);
    if (!rt::arg_bool(G.get("TA_AVAILABLE")))
        rt::raise(
            PyExc_ImportError,
            "The 'ta' library is required for ProbesetMomentumStrategy. Install it with: pip install ta");

    nb::setattr(self, "symbol", sym);
    nb::setattr(self, "min_score_norm", nb::float_(threshold));
    // Stored as the Python integer itself rather than a C++ number, so a cap beyond the range of
    // long long is kept exactly; clamping happens only where it is compared.
    nb::setattr(self, "max_hold_days", cap);
    nb::setattr(self, "min_history_bars", nb::int_(60));
    // Each instance gets its own dict, which lets a preset or adapt_weights change weights in
    // place without touching other strategies.
    nb::dict weights;
    for (int c = 0; c < core::kConditionCount; ++c) {
        std::string_view name = core::kConditionNames[c];
        weights[nb::str(name.data(), name.size())] = nb::float_(core::kDefaultWeights[c]);
    }
    nb::setattr(self, "weights", weights);
    nb::setattr(self, "EARLY_EXIT_PCT", nb::float_(7.0));
    nb::setattr(self, "STOP_LOSS", nb::float_(4.0));
}

// super(cls, self).__init__(symbol=..., min_score_norm=..., max_hold_days=...)
static void init_as_preset(PyObject *cls, nb::handle self, nb::handle symbol, double min_score_norm,
                           int max_hold_days) {
    // The class passed must be the preset's own and not type(self): for a Python subclass of a
    // preset, super(type(self), self) would find the preset's `__init__` again and recurse without
    // end.
    nb::object parent = nb::borrow((PyObject *)&PySuper_Type)(nb::handle(cls), self);
    parent.attr("__init__")("symbol"_a = symbol, "min_score_norm"_a = min_score_norm,
                            "max_hold_days"_a = max_hold_days);
}

// Runs the parent's initialiser with threshold 0.55 and cap 7; weights and exit percentages stay
// at the parent's defaults.
static void up_init(nb::handle self, nb::handle symbol) {
    checked_symbol(symbol);
    init_as_preset(S.up_cls, self, symbol, 0.55, 7);
}

static void down_init(nb::handle self, nb::handle symbol) {
    checked_symbol(symbol);
    // Has to come first, because the parent creates the weights dict that is updated below and
    // sets the exit percentages 7.0 and 4.0 that are then replaced by 5.0 and 5.5.
    init_as_preset(S.down_cls, self, symbol, 0.35, 4);
    nb::dict changes;
    changes["Gap_Up"] = 0.2;
    changes["C_Ret5d_positive"] = 0.4;
    changes["C_Price_in_range"] = 0.6;
    // A merge, not a replacement: weights not listed in `changes` keep their defaults, and the
    // divisor of the score follows because it is summed anew on each generate_signals call.
    self.attr("weights").attr("update")(changes);
    nb::setattr(self, "EARLY_EXIT_PCT", nb::float_(5.0));
    nb::setattr(self, "STOP_LOSS", nb::float_(5.5));
}

static void ml_init(nb::handle self, nb::handle symbol, nb::handle learning_rate) {
    checked_symbol(symbol);
    // Checked before the parent runs, so a bad learning rate is reported before any attribute has
    // been set.
    double rate = rt::arg_float("learning_rate", learning_rate);
    init_as_preset(S.ml_cls, self, symbol, 0.5, 6);
    nb::setattr(self, "learning_rate", nb::float_(rate));
}

// ---------------------------------------------------------------- hold period

static nb::object dynamic_hold_days(nb::handle rsi, nb::handle atr_pct, nb::handle sma_short,
                                    nb::handle sma_long, nb::handle max_hold_days) {
    // Arguments are converted in signature order, so with several bad ones the first is the one
    // reported.
    double r = rt::arg_float("rsi", rsi);
    double a = rt::arg_float("atr_pct", atr_pct);
    double s = rt::arg_float("sma_short", sma_short);
    double l = rt::arg_float("sma_long", sma_long);
    nb::object cap = rt::arg_int_object("max_hold_days", max_hold_days);
    int hold = core::base_hold_days(r, a, s, l);
    // The result is the smaller of the base period and the cap. With a cap of 5, a base of 2 gives
    // 2 and a base of 6 gives 5. A cap of zero or below is smaller than any positive base period
    // and is returned as it is.
    if ((long long)hold < clamp_int(cap)) return nb::int_(hold);
    return cap;
}

// ---------------------------------------------------------------- signals

static nb::object ta_series(const char *cls, const char *output, nb::kwargs kw) {
    // Builds the indicator from keyword arguments, then calls the method named by `output` on it
    // to get the series. The class name must be one that module load put into G.
    return G.get(cls)(**kw).attr(output)();
}

// pandas' percent change over `periods` rows, in per cent, over the closes
// padded forward (what pct_change's deprecated default padding gives).
static nb::object percent_change(nb::handle close, int periods) {
    // Padding first means a gap counts as no change: closes 100, missing, 110 over one row become
    // 100, 100, 110 and yield missing, 0, 10. The first `periods` rows have no earlier close and
    // stay missing.
    return close.attr("ffill")().attr("pct_change")("periods"_a = periods, "fill_method"_a = nb::none()) *
           nb::int_(100);
}

static nb::object generate_signals(nb::handle self, nb::handle historical_data) {
    // Work is done on a copy, so the caller's frame does not gain the result columns.
    nb::object df = historical_data.attr("copy")();
    for (const char *name : {"open", "high", "low", "close", "volume"})
        if (!rt::pd::has_column(df, name))
            rt::raise_value_error(std::string("DataFrame must include '") + name + "' column");
    nb::handle float_type = (PyObject *)&PyFloat_Type;
    // The five columns become float64 up front, so integer prices or volumes give the same kind of
    // buffer to the indicators and to the bar loop.
    nb::object close = df["close"].attr("astype")(float_type);
    nb::object high = df["high"].attr("astype")(float_type);
    nb::object low = df["low"].attr("astype")(float_type);
    nb::object volume = df["volume"].attr("astype")(float_type);
    nb::object open_price = df["open"].attr("astype")(float_type);

    // Packs name and value pairs into keyword arguments; the fold expression stores one entry for
    // each pair.
    auto kw = [](auto... args) {
        nb::kwargs k;
        ((k[args.first] = args.second), ...);
        return k;
    };
    using P = std::pair<const char *, nb::object>;
    nb::object sma3 =
        ta_series("SMAIndicator", "sma_indicator", kw(P{"close", close}, P{"window", nb::int_(3)}));
    nb::object sma20 =
        ta_series("SMAIndicator", "sma_indicator", kw(P{"close", close}, P{"window", nb::int_(20)}));
    nb::object sma50 =
        ta_series("SMAIndicator", "sma_indicator", kw(P{"close", close}, P{"window", nb::int_(50)}));
    nb::object rsi = ta_series("RSIIndicator", "rsi", kw(P{"close", close}, P{"window", nb::int_(14)}));
    nb::object stoch =
        ta_series("StochasticOscillator", "stoch",
                  kw(P{"high", high}, P{"low", low}, P{"close", close}, P{"window", nb::int_(14)}));
    // Not made through ta_series because three outputs are needed, and one MACD object can supply
    // the line, the signal and the histogram from the same calculation.
    nb::object macd_obj = G.get("MACD")("close"_a = close);
    nb::object macd_line = macd_obj.attr("macd")();
    nb::object macd_signal = macd_obj.attr("macd_signal")();
    nb::object macd_hist = macd_obj.attr("macd_diff")();
    nb::object bb_upper =
        ta_series("BollingerBands", "bollinger_hband",
                  kw(P{"close", close}, P{"window", nb::int_(20)}, P{"window_dev", nb::int_(2)}));
    nb::object atr =
        ta_series("AverageTrueRange", "average_true_range",
                  kw(P{"high", high}, P{"low", low}, P{"close", close}, P{"window", nb::int_(14)}));
    nb::object obv = ta_series("OnBalanceVolumeIndicator", "on_balance_volume",
                               kw(P{"close", close}, P{"volume", volume}));

    // Series whose exact values depend on pandas' own conventions (padding in
    // pct_change, the rolling-mean algorithm) come from pandas itself. The
    // padding is asked for explicitly: pct_change's own default padding is
    // deprecated.
    nb::object ret5d = percent_change(close, 5);
    nb::object vol_avg_5d = volume.attr("rolling")(5).attr("mean")();
    nb::object vol_avg_20d = volume.attr("rolling")(20).attr("mean")();
    // Kept apart from sma50, which comes from `ta`; the two reach the conditions as separate
    // inputs, b.price_ma50 and b.sma50.
    nb::object price_ma50 = close.attr("rolling")(50).attr("mean")();

    // Score terms, in the order of the weights; every weight counts in the
    // divisor, only those naming a condition add to the score.
    nb::object weights = self.attr("weights");
    // Plain left-to-right addition, as the score itself is accumulated: the
    // builtin sum() compensates rounding on newer interpreters, which would
    // keep a bar meeting every condition just below a normalised score of 1.
    nb::object total = nb::int_(0);
    for (nb::handle w : weights.attr("values")()) total = total + nb::borrow(w);
    double total_weight = as_double(total);
    std::vector<core::Term> terms;
    for (nb::handle item : weights.attr("items")()) {
        nb::object key = item[0];
        // A key that is not text cannot name a condition. It is skipped here, after its weight has
        // already gone into the total.
        if (!PyUnicode_Check(key.ptr())) continue;
        Py_ssize_t len = 0;
        const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &len);
        // Text with lone surrogates cannot be encoded as UTF-8 and so matches no condition name.
        // The error must be cleared, or it would stay pending and surface in some later, unrelated
        // Python call.
        if (!text) {
            PyErr_Clear();
            continue;
        }
        int c = core::condition_index(std::string_view(text, (std::size_t)len));
        // An unknown name lowers the normalised score: with one met condition of weight 1 and an
        // unknown key of weight 1, the score is 1, the divisor 2 and the normalised score 0.5.
        if (c < 0) continue;
        // PyNumber_Float on its own would parse text such as "0.5", but the summation above has
        // already raised TypeError for adding text to a number.
        nb::object w = nb::steal(PyNumber_Float(nb::object(item[1]).ptr()));
        if (!w.is_valid()) rt::throw_current();
        terms.push_back({c, PyFloat_AS_DOUBLE(w.ptr())});
    }
    // Read from the instance on each call, so a threshold assigned after construction takes
    // effect, and a value of the wrong type is reported here.
    double threshold = rt::arg_float("min_score_norm", self.attr("min_score_norm"));

    // These locals must stay alive until run_bars has returned, because Bars holds only raw
    // pointers into them. High and low are absent since they feed just the stochastic and the ATR.
    Values v_open(open_price), v_close(close), v_volume(volume), v_sma3(sma3), v_sma20(sma20), v_sma50(sma50),
        v_rsi(rsi), v_stoch(stoch), v_macd(macd_line), v_macd_signal(macd_signal), v_macd_hist(macd_hist),
        v_bb_upper(bb_upper), v_atr(atr), v_obv(obv), v_ret5d(ret5d), v_vol5(vol_avg_5d),
        v_vol20(vol_avg_20d), v_ma50(price_ma50);
    core::Bars b;
    // The close sets the bar count for everything that follows, which is why it is not in the list
    // checked below.
    b.n = v_close.size();
    for (Values *v :
         {&v_open, &v_volume, &v_sma3, &v_sma20, &v_sma50, &v_rsi, &v_stoch, &v_macd, &v_macd_signal,
          &v_macd_hist, &v_bb_upper, &v_atr, &v_obv, &v_ret5d, &v_vol5, &v_vol20, &v_ma50})
        if (v->size() != b.n) rt::raise_value_error("indicator series do not match the length of the frame");
    b.open = v_open.data();
    b.close = v_close.data();
    b.volume = v_volume.data();
    b.sma3 = v_sma3.data();
    b.sma20 = v_sma20.data();
    b.sma50 = v_sma50.data();
    b.rsi = v_rsi.data();
    b.stoch = v_stoch.data();
    b.macd = v_macd.data();
    b.macd_signal = v_macd_signal.data();
    b.macd_hist = v_macd_hist.data();
    b.bb_upper = v_bb_upper.data();
    b.atr = v_atr.data();
    b.obv = v_obv.data();
    b.ret5d = v_ret5d.data();
    b.vol_avg_5d = v_vol5.data();
    b.vol_avg_20d = v_vol20.data();
    b.price_ma50 = v_ma50.data();

    double *score = nullptr, *score_norm = nullptr;
    std::int64_t *signals = nullptr;
    // Each call returns the Python object that later becomes a column and sets the pointer through
    // which the core functions write its values.
    nb::object score_arr = rt::pd::new_f64(b.n, &score);
    nb::object norm_arr = rt::pd::new_f64(b.n, &score_norm);
    nb::object signal_arr = rt::pd::new_i64(b.n, &signals);
    // Must run before run_bars, which takes its entry decisions from score_norm.
    core::score_bars(b, terms, total_weight, score, score_norm);

    // The hold period: computed here unless a subclass or the instance
    // replaced _dynamic_hold_days, in which case that one is asked per entry.
    nb::object hold_fn = nb::getattr(self, "_dynamic_hold_days");
    // Comparing addresses works because a static method is handed out unbound, as the same object
    // at each lookup. The presets inherit that object and so also take the direct path.
    const bool own_hold = hold_fn.ptr() == S.hold_days_fn;
    bool have_cap = false;
    long long cap = 0;
    auto hold_for = [&](std::size_t i) -> double {
        core::HoldInputs in = core::hold_inputs(b, i);
        if (!own_hold) {
            // A replacement receives the current max_hold_days as its last argument, and its
            // answer is used without applying the cap again. Any result that converts to a float
            // is accepted, fractions included.
            nb::object r = hold_fn(in.rsi, in.atr_pct, in.sma_short, in.sma_long, self.attr("max_hold_days"));
            return as_double(r);
        }
        // The cap is read at the first entry and kept for the rest of this call. A max_hold_days
        // of the wrong type thus raises only if some bar asks for a hold period.
        if (!have_cap) {
            cap = clamp_int(rt::arg_int_object("max_hold_days", self.attr("max_hold_days")));
            have_cap = true;
        }
        // Gives the same minimum as dynamic_hold_days, without a Python call for each entry; a
        // change to the rule in one place has to be made in the other.
        long long hold = core::base_hold_days(in.rsi, in.atr_pct, in.sma_short, in.sma_long);
        return (double)(hold < cap ? hold : cap);
    };
    // Passed as a function rather than as values, so the two attributes are read, and their types
    // checked, only when run_bars asks for them.
    auto exits = [&]() {
        return core::ExitSettings{rt::arg_float("EARLY_EXIT_PCT", self.attr("EARLY_EXIT_PCT")),
                                  rt::arg_float("STOP_LOSS", self.attr("STOP_LOSS"))};
    };
    core::run_bars(b, score_norm, threshold, hold_for, exits, signals);

    // Through the bound __setitem__: pandas takes a frame held by fewer than
    // three references for a chained-assignment temporary and warns, and a
    // frame only C++ holds looks like one.
    nb::object set_column = df.attr("__setitem__");
    // A column already carrying one of these four names is replaced in the copy.
    set_column("signal", signal_arr);
    set_column("score", score_arr);
    set_column("score_norm", norm_arr);
    // Uses the same padding as ret5d but over one row: closes 100 and 102 give a missing value and
    // then 2.0.
    set_column("gain_pct", percent_change(close, 1));
    return df;
}

// ---------------------------------------------------------------- adaptive weights

static void adapt_weights(nb::handle self, nb::handle returns) {
    if (rt::arg_bool(returns.attr("empty"))) return;
    // The tail is taken before missing values are dropped, so the mean covers at most the last
    // five rows and does not reach further back to make up for gaps.
    nb::object recent = returns.attr("tail")(5).attr("dropna")();
    // Needed as well as the first test: the mean of an empty series is NaN, which would turn the
    // weights into NaN.
    if (rt::arg_bool(recent.attr("empty"))) return;
    double avg_return = as_double(recent.attr("mean")());
    double rate = rt::arg_float("learning_rate", self.attr("learning_rate"));
    // With a rate of 0.1 and a mean return of 2.0 the factor is 1.2, so a weight of 0.5 becomes
    // 0.6. A mean of -9.5 gives a factor of 0.05, the weight falls to 0.025 and is lifted to 0.1.
    nb::float_ adjustment(1.0 + rate * avg_return);
    nb::object weights = self.attr("weights");
    // The keys are copied into a list first, so that the loop does not walk the dict while
    // assigning to it.
    nb::list keys = nb::list(weights);
    for (nb::handle key : keys) {
        // weight * adjustment as Python multiplies them: a weight that is not
        // a number raises TypeError rather than being parsed.
        double v = as_double(nb::object(weights[key]) * adjustment);
        // The floor also catches negative products, which occur when rate times mean falls below
        // -1. The dict is changed in place, so repeated calls compound and the next
        // generate_signals uses the new weights.
        weights[key] = nb::float_(0.1 > v ? 0.1 : v);
    }
}

// ---------------------------------------------------------------- module load

// `from <module> import <name>` into the module's globals; false when that
// import fails with ImportError (a missing name counts as one, as in Python).
static bool from_import(const char *module, std::initializer_list<const char *> names) {
    // Names are stored one by one, so those found before a missing name stay set even though the
    // result is false.
    try {
        nb::object mod = rt::import(module);
        for (const char *name : names) {
            nb::object v = rt::getattr_opt(mod, name);
            if (!v.is_valid()) return false;
            G.set(name, v);
        }
        return true;
    } catch (nb::python_error &e) {
        // Matches subclasses too, such as ModuleNotFoundError. Any other exception raised while
        // importing passes through and makes the load of this module fail.
        if (e.matches(PyExc_ImportError)) return false;
        throw;
    }
}

}  // namespace talvex::probeset

NB_MODULE(probeset, m) {
    using namespace talvex;
    using namespace talvex::probeset;
    m.doc() =
        "Weighted multi-condition momentum strategy (ProbesetMomentumStrategy) and its presets "
        "BuyingOnUpStrategy, BuyingOnDownStrategy and MLLayerMomentumStrategy.";
    // Must precede the G.set and G.get calls below, which work on the module bound here.
    G.bind(m);

    nb::object np = rt::import("numpy");
    // Takes an extra reference and never gives it back, which is what lets the raw pointers in S
    // stay valid for the life of the process.
    auto keep = [](nb::handle h) { return nb::borrow(h).release().ptr(); };
    S.ascontiguousarray = keep(np.attr("ascontiguousarray"));
    S.float64 = keep(np.attr("float64"));

    nb::object pandas = rt::import("pandas");
    S.series_type = keep(pandas.attr("Series"));
    G.set("pd", pandas);
    // Unlike the `ta` imports this one is not optional: without the base class there is nothing to
    // derive from, and the error ends the load.
    G.set("BaseStrategy", rt::import("talvex.trader_core.strategies.base").attr("BaseStrategy"));
    // The chain stops at the first failure, leaving later names unset. The module still loads with
    // TA_AVAILABLE false, and it is probeset_init that then refuses to construct a strategy.
    bool ta_ok = from_import("ta.trend", {"SMAIndicator", "MACD"}) &&
                 from_import("ta.momentum", {"RSIIndicator", "StochasticOscillator"}) &&
                 from_import("ta.volatility", {"BollingerBands", "AverageTrueRange"}) &&
                 from_import("ta.volume", {"OnBalanceVolumeIndicator"});
    G.set("TA_AVAILABLE", nb::bool_(ta_ok));

    nb::object base = G.get("BaseStrategy");
    // A derived class needs a metaclass compatible with that of its base, so the base's own type
    // is reused for all four classes.
    nb::object meta = nb::borrow((PyObject *)Py_TYPE(base.ptr()));

    // ProbesetMomentumStrategy
    nb::dict ns;
    ns["__doc__"] =
        "Long-only momentum strategy over OHLCV bars.\n\n"
        "Each bar is rated against fourteen weighted conditions on `ta` indicators (moving averages, RSI, "
        "stochastic, MACD, Bollinger bands, ATR, on-balance volume) and price/volume changes; the weighted "
        "sum "
        "divided by the sum of all weights is the normalised score. A position is opened when the normalised "
        "score reaches `min_score_norm` (on a positive, finite close) and closed by the early-exit band "
        "while "
        "the hold period lasts, then by profit target, stop loss, a falling score, RSI below 50, a negative "
        "MACD histogram or a close below the 20-bar average.";
    // The none() marks let None through nanobind's argument check, so that the function body
    // decides on it: valid for `symbol`, left to the rt argument checks for the other two.
    ns["__init__"] = rt::method_doc(
        kModule, kProbeset, "__init__",
        "Create the strategy: `symbol` (text or None), `min_score_norm` (entry threshold on the normalised "
        "score, a float) and `max_hold_days` (cap of the hold period in bars, an integer). Raises "
        "ImportError "
        "when the `ta` package is not available.",
        probeset_init, "self"_a, "symbol"_a.none() = nb::none(), "min_score_norm"_a.none() = nb::float_(0.45),
        "max_hold_days"_a.none() = nb::int_(5));
    ns["generate_signals"] = rt::method_doc(
        kModule, kProbeset, "generate_signals",
        "Return a copy of `historical_data` (columns open, high, low, close and volume, oldest bar first) "
        "with the columns \"signal\" (1 entry, -1 exit, 0 otherwise), \"score\", \"score_norm\" and "
        "\"gain_pct\" (bar-to-bar change of the close in percent).",
        generate_signals, "self"_a, "historical_data"_a.none());
    nb::object hold_fn = nb::cpp_function(dynamic_hold_days, nb::name("_dynamic_hold_days"), "rsi"_a.none(),
                                          "atr_pct"_a.none(), "sma_short"_a.none(), "sma_long"_a.none(),
                                          "max_hold_days"_a.none());
    nb::object hold_method = rt::wrap_method(
        hold_fn, kModule, std::string(kProbeset) + "._dynamic_hold_days",
        "Hold period in bars of an entry: 2 by default, 3 (or 5 when `sma_short` > `sma_long`) when 45 <= "
        "rsi "
        "<= 55 and atr_pct < 4, 6 when `sma_short` > `sma_long`, rsi >= 48 and atr_pct < 3; at most "
        "`max_hold_days`.");
    // This must be the wrapped object that goes into the class, not the bare hold_fn. Otherwise
    // the address test in generate_signals would fail and each entry would go through a Python
    // call.
    S.hold_days_fn = nb::object(hold_method).release().ptr();
    ns["_dynamic_hold_days"] = rt::staticmethod(hold_method);
    nb::object probeset_cls = rt::make_class(kModule, kProbeset, nb::make_tuple(base), ns, meta);
    m.attr(kProbeset) = probeset_cls;

    // BuyingOnUpStrategy
    nb::dict up;
    up["__doc__"] = "Momentum preset that waits for a stronger score (0.55) and may hold up to 7 bars.";
    up["__init__"] =
        rt::method_doc(kModule, kUp, "__init__", "Create the preset for `symbol` (text or None).", up_init,
                       "self"_a, "symbol"_a.none() = nb::none());
    // Deriving from probeset_cls supplies generate_signals and the hold rule; the preset's own
    // namespace holds just a docstring and an initialiser.
    nb::object up_cls = rt::make_class(kModule, kUp, nb::make_tuple(probeset_cls), up, meta);
    // up_init reads this pointer for its super() call, so it has to be set before the first
    // instance is made. The same holds for the other two presets.
    S.up_cls = nb::object(up_cls).release().ptr();
    m.attr(kUp) = up_cls;

    // BuyingOnDownStrategy
    nb::dict down;
    down["__doc__"] =
        "Contrarian dip-buying preset: entry threshold 0.35, hold at most 4 bars, less weight on a positive "
        "5-bar return and on gaps up, more on a price near its 50-bar average, an early-exit band of 5 % and "
        "a "
        "stop loss of 5.5 %.";
    down["__init__"] =
        rt::method_doc(kModule, kDown, "__init__", "Create the preset for `symbol` (text or None).",
                       down_init, "self"_a, "symbol"_a.none() = nb::none());
    nb::object down_cls = rt::make_class(kModule, kDown, nb::make_tuple(probeset_cls), down, meta);
    S.down_cls = nb::object(down_cls).release().ptr();
    m.attr(kDown) = down_cls;

    // MLLayerMomentumStrategy
    nb::dict ml;
    ml["__doc__"] =
        "Momentum preset with entry threshold 0.5 and hold of at most 6 bars whose condition weights can be "
        "scaled by recent returns with `adapt_weights`.";
    ml["__init__"] = rt::method_doc(
        kModule, kMl, "__init__",
        "Create the preset for `symbol` (text or None) with `learning_rate` (a float) for `adapt_weights`.",
        ml_init, "self"_a, "symbol"_a.none() = nb::none(), "learning_rate"_a.none() = nb::float_(0.1));
    // Defined on this preset alone, as it depends on the learning_rate attribute that only ml_init
    // sets.
    ml["adapt_weights"] = rt::method_doc(
        kModule, kMl, "adapt_weights",
        "Scale every weight by 1 + learning_rate * (mean of the last five non-missing values of the returns "
        "series), keeping each at least 0.1. An empty series, or one whose last five values are all missing, "
        "changes nothing.",
        adapt_weights, "self"_a, "returns"_a.none());
    nb::object ml_cls = rt::make_class(kModule, kMl, nb::make_tuple(probeset_cls), ml, meta);
    S.ml_cls = nb::object(ml_cls).release().ptr();
    m.attr(kMl) = ml_cls;

    m.attr("__all__") = nb::make_tuple("TA_AVAILABLE", kProbeset, kUp, kDown, kMl);
}
