// Data-source modes: which market-data source a run uses (live stream,
// historical backtest, or warm start = replay then stream) and the rules
// derived from the mode.
#include "rt/rt.hpp"

namespace nb = nanobind;

namespace talvex::sourcegate {
constexpr const char *kModule = "talvex.data.sourcegate";

// The three rules compare this lower-case text, so they depend on the values passed to make_enum
// below, not on the member names: "warm_start" matches, "WARM_START" would not.
static std::string value_of(nb::handle self) { return rt::shown_text(self.attr("_value_")); }
}  // namespace talvex::sourcegate

NB_MODULE(sourcegate, m) {
    talvex::rt::install_error_texts();
    using namespace talvex;
    using namespace talvex::sourcegate;
    m.doc() = "Data-source modes of a trading run (LIVE, BACKTEST, WARM_START) and their rules.";

    nb::object mode = rt::make_enum(kModule, "TradingMode",
                                    {{"LIVE", nb::str("live")},
                                     {"BACKTEST", nb::str("backtest")},
                                     {"WARM_START", nb::str("warm_start")}});
    mode.attr("__doc__") = "Source of market data for a run; its text form is its value.";
    // A plain Enum member prints as TradingMode.LIVE; with this override str() gives "live", the
    // text the member was made from.
    nb::setattr(mode, "__str__",
                rt::method(kModule, "TradingMode", "__str__",
                           [](nb::handle self) { return nb::str(self.attr("_value_")); }));
    nb::setattr(mode, "requires_websocket",
                rt::property(rt::method(kModule, "TradingMode", "requires_websocket", [](nb::handle self) {
                    std::string v = value_of(self);
                    // Lists the modes that qualify, so a mode added to the enum later answers
                    // False here until it is named.
                    return v == "live" || v == "warm_start";
                })));
    nb::setattr(mode, "allows_historical",
                rt::property(rt::method(kModule, "TradingMode", "allows_historical", [](nb::handle self) {
                    std::string v = value_of(self);
                    // WARM_START appears in this rule and in requires_websocket, because it
                    // replays history first and streams afterwards.
                    return v == "backtest" || v == "warm_start";
                })));
    // Defined by exclusion, unlike the two rules above: BACKTEST and WARM_START give True, and so
    // would a newly added mode.
    nb::setattr(mode, "allows_rest_fallback",
                rt::property(rt::method(kModule, "TradingMode", "allows_rest_fallback",
                                        [](nb::handle self) { return value_of(self) != "live"; })));
    m.attr("TradingMode") = mode;
    m.attr("__all__") = nb::make_tuple("TradingMode");
}
