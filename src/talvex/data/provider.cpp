// Market-data provider contract: one current quote and one price history per
// symbol, in a standard dictionary format whatever the source. Implementations
// derive from BaseDataProvider and must define both operations.
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::provider {
// This module path goes to both wrap_method calls and to make_class, so it is spelled in one
// place. The class name below is reused the same way, for the method names, the module attribute
// and __all__.
constexpr const char *kModule = "talvex.data.provider";
constexpr const char *kCls = "BaseDataProvider";

// The formats are stated as documentation only: nothing in this module checks what a subclass
// returns, so an implementation has to keep to them by itself.
constexpr const char *kClassDoc =
    "Abstract market-data provider.\n\n"
    "Standard formats every implementation returns:\n\n"
    "- quote (get_quote): {\"symbol\": str, \"last_price\": float, \"bid\": float (optional),\n"
    "  \"ask\": float (optional), \"volume\": int (optional), \"datetime\": ISO 8601 str}\n"
    "- history (get_history): a list of {\"symbol\": str, \"datetime\": ISO 8601 str,\n"
    "  \"open\": float, \"high\": float, \"low\": float, \"close\": float, \"volume\": int}\n\n"
    "Failures: SymbolNotFoundError when the symbol is unknown, DataProviderError when\n"
    "fetching fails (talvex.utils.exceptions).";

// The abstract bodies only check their arguments: a subclass calling the
// base gets None.
static nb::object get_quote(nb::handle self, nb::handle symbol) {
    // The call is made for its check and its result is dropped. The binding marks symbol with
    // none(), so that a None reaches this line instead of being turned away by nanobind's own
    // argument matching.
    rt::arg_str("symbol", symbol);
    return nb::none();
}

static nb::object get_history(nb::handle self, nb::handle symbol, nb::handle start, nb::handle end) {
    // Only the symbol is checked. start and end are accepted as they come, so a subclass has to
    // validate its own bounds.
    rt::arg_str("symbol", symbol);
    return nb::none();
}
}  // namespace talvex::provider

NB_MODULE(provider, m) {
    talvex::rt::install_error_texts();
    using namespace talvex;
    using namespace talvex::provider;
    m.doc() = "Market-data provider contract (BaseDataProvider): a quote and a price history per symbol.";

    nb::dict ns;
    ns["__doc__"] = kClassDoc;
    // Each qualified name is needed twice, once for the signature and once for the wrapper, so it
    // is built once here.
    std::string quote_q = std::string(kCls) + ".get_quote", history_q = std::string(kCls) + ".get_history";
    ns["get_quote"] = rt::wrap_method(
        rt::signed_function(nb::cpp_function(&get_quote, nb::name("get_quote"), "self"_a, "symbol"_a.none()),
                            quote_q, {"self", "symbol"}, 2),
        kModule, quote_q, "Current quote of `symbol` as a dict in the standard quote format.", true);
    // The 2 counts the required parameters, self included, and the tuple holds the defaults of the
    // rest: four names are two required plus two None defaults. Change the names, the count and
    // the tuple together.
    ns["get_history"] = rt::wrap_method(
        rt::signed_function(nb::cpp_function(&get_history, nb::name("get_history"), "self"_a, "symbol"_a.none(),
                                             "start"_a.none() = nb::none(), "end"_a.none() = nb::none()),
                            history_q, {"self", "symbol", "start", "end"}, 2, nb::make_tuple(nb::none(), nb::none())),
        kModule, history_q,
        "OHLCV history of `symbol`, optionally bounded by `start` and `end` datetimes, as a list of dicts "
        "in the standard history format.",
        true);
    // ABCMeta collects the abstract methods at the moment the class is created, so ns must already
    // hold both operations when make_class runs.
    nb::object abc = rt::import("abc");
    m.attr(kCls) = rt::make_class(kModule, kCls, nb::make_tuple(abc.attr("ABC")), ns, abc.attr("ABCMeta"));
    m.attr("__all__") = nb::make_tuple(kCls);
}
