// Configuration record of a trading client and the location of a bot's local
// store file. Its TradingMode (BACKTEST / PAPER) is a text enum distinct from
// the data-source mode of talvex.data.sourcegate.
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::deskprefs {
constexpr const char *kModule = "talvex.deskprefs";
rt::Globals G;

// <package dir>/../../data/store, created with its parents.
static nb::object store_directory() {
    nb::object os = rt::import("os");
    nb::object path = os.attr("path");
    nb::object here = path.attr("abspath")(G.get("__file__"));
    nb::object base = here;
    for (int i = 0; i < 3; ++i) base = path.attr("dirname")(base);
    nb::object dir = path.attr("join")(base, "data", "store");
    os.attr("makedirs")(dir, "exist_ok"_a = true);
    return dir;
}

// A store name must stay one file-name component inside the store directory.
// Worked on the Python text itself, so names holding undecodable file-name
// bytes (lone surrogates) are judged like any other.
static void check_store_name(nb::handle name) {
    nb::object os = rt::import("os");
    nb::object path = os.attr("path");
    auto holds = [&](nb::handle part) {
        if (part.is_none()) return false;
        int r = PySequence_Contains(name.ptr(), part.ptr());
        if (r < 0) rt::throw_current();
        return r == 1;
    };
    bool bad = name.equal(nb::str(".")) || name.equal(nb::str("..")) || holds(nb::str("/")) ||
               holds(os.attr("sep")) || holds(os.attr("altsep")) || holds(nb::str("\0", 1)) ||
               rt::arg_bool(path.attr("isabs")(name)) || rt::arg_bool(path.attr("splitdrive")(name)[0]);
    if (bad) rt::raise_value_error("Invalid bot_id for store path: " + rt::str_of(nb::repr(name)));
}

static nb::object get_store_path(nb::handle self, nb::handle bot_id) {
    if (!bot_id.is_none() && !PyUnicode_CheckExact(bot_id.ptr())) rt::raise_arg_type("bot_id", "str", bot_id);
    nb::object dir = store_directory();
    // First non-empty of the argument, the field and "default"; a field that
    // is not text is named by its text form, as an f-string would.
    nb::object name;
    if (!bot_id.is_none() && rt::arg_bool(bot_id)) {
        name = nb::borrow(bot_id);
    } else {
        nb::object field = self.attr("bot_id");
        name = !field.is_none() && rt::arg_bool(field) ? nb::str(field) : nb::str("default");
    }
    check_store_name(name);
    return rt::import("os").attr("path").attr("join")(dir, name + nb::str(".db"));
}
}  // namespace talvex::deskprefs

NB_MODULE(deskprefs, m) {
    using namespace talvex;
    using namespace talvex::deskprefs;
    m.doc() = "Trading client configuration record (TradingConfig) and its BACKTEST/PAPER mode enum.";
    G.bind(m);

    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object mode = rt::make_enum(kModule, "TradingMode",
                                    {{"BACKTEST", nb::str("BACKTEST")}, {"PAPER", nb::str("PAPER")}}, str_type);
    mode.attr("__doc__") = "Trading mode of a client configuration; members are texts equal to their values.";
    m.attr("TradingMode") = mode;

    nb::handle bool_t = (PyObject *)&PyBool_Type;
    nb::object opt_str = rt::import("typing").attr("Optional")[nb::handle((PyObject *)&PyUnicode_Type)];
    nb::dict ns;
    ns["__doc__"] = "Settings of a trading client: order queueing, market-hours checks, bot and user ids, "
                    "trading mode and short selling.";
    ns["get_store_path"] = rt::signed_method(
        kModule, "TradingConfig", "get_store_path",
        "Path of the bot's store file <package>/../../data/store/<name>.db, the name being the first non-empty "
        "of bot_id, the record's bot_id and \"default\"; creates the directory. Names that would leave the "
        "directory raise ValueError.",
        {"self", "bot_id"}, 1, nb::make_tuple(nb::none()), get_store_path, "self"_a, "bot_id"_a.none() = nb::none());
    m.attr("TradingConfig") = rt::make_dataclass(
        kModule, "TradingConfig",
        {rt::field("queue_orders", bool_t, nb::bool_(false)), rt::field("check_bourseclock", bool_t, nb::bool_(true)),
         rt::field("bot_id", opt_str, nb::none()), rt::field("user_id", opt_str, nb::str("default")),
         rt::field("mode", mode, mode.attr("PAPER")), rt::field("allow_short", bool_t, nb::bool_(false))},
        ns);
    m.attr("__all__") = nb::make_tuple("TradingMode", "TradingConfig");
}
