// Order id generation: a random UUID4 text, or a UTC-second timestamp followed
// by 8 random hex digits so that ids sort by creation second.
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;

namespace talvex::tagmint {
constexpr const char *kModule = "talvex.utils.tagmint";

// uuid, datetime and timezone are module globals looked up at each call, so a
// patched clock or random source is honoured.
rt::Globals G;

static nb::str uuid4_text() { return nb::str(G.get("uuid").attr("uuid4")()); }

static nb::str generate_order_id() { return uuid4_text(); }

static nb::str generate_order_id_with_timestamp() {
    // The timestamp is taken before the UUID is drawn.
    nb::object now = G.get("datetime").attr("now")(G.get("timezone").attr("utc"));
    std::string ts = nb::cast<std::string>(now.attr("strftime")("%Y%m%d%H%M%S"));
    std::string u = nb::cast<std::string>(uuid4_text());
    ts += '-';
    ts += u.substr(0, 8);
    return nb::str(ts.c_str());
}

}  // namespace talvex::tagmint

NB_MODULE(tagmint, m) {
    using namespace talvex;
    using namespace talvex::tagmint;
    m.doc() = "Unique order identifiers: random UUID4 texts and time-sortable ids.";
    G.bind(m);
    nb::object datetime = rt::import("datetime");
    m.attr("uuid") = rt::import("uuid");
    m.attr("datetime") = datetime.attr("datetime");
    m.attr("timezone") = datetime.attr("timezone");
    // No arguments; a call with any fails with the interpreter's own wording.
    m.attr("generate_order_id") = rt::signed_function(
        nb::cpp_function(&generate_order_id, nb::name("generate_order_id")), "generate_order_id", {}, 0,
        nb::tuple(), kModule, "A fresh random UUID4 in canonical text form (36 characters).");
    m.attr("generate_order_id_with_timestamp") = rt::signed_function(
        nb::cpp_function(&generate_order_id_with_timestamp, nb::name("generate_order_id_with_timestamp")),
        "generate_order_id_with_timestamp", {}, 0, nb::tuple(), kModule,
        "UTC timestamp %Y%m%d%H%M%S, a hyphen and 8 random hex digits (23 characters).");
    m.attr("__all__") = nb::make_tuple("generate_order_id", "generate_order_id_with_timestamp");
}
