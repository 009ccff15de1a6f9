// Order id generation: a random UUID4 text, or a UTC-second timestamp followed
// by 8 random hex digits so that ids sort by creation second.
#include "rt/rt.hpp"

namespace nb = nanobind;

namespace talvex::tagmint {

static nb::str uuid4_text() { return nb::str(rt::import("uuid").attr("uuid4")()); }

static nb::str generate_order_id() { return uuid4_text(); }

static nb::str generate_order_id_with_timestamp() {
    // Timestamp first, then the UUID, both through the interpreter so that a
    // patched clock or random source is honoured.
    nb::object dt = rt::import("datetime");
    nb::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    std::string ts = nb::cast<std::string>(now.attr("strftime")("%Y%m%d%H%M%S"));
    std::string u = nb::cast<std::string>(uuid4_text());
    ts += '-';
    ts += u.substr(0, 8);
    return nb::str(ts.c_str());
}

}  // namespace talvex::tagmint

NB_MODULE(tagmint, m) {
    using namespace talvex::tagmint;
    m.doc() = "Unique order identifiers: random UUID4 texts and time-sortable ids.";
    m.def("generate_order_id", &generate_order_id, "A fresh random UUID4 in canonical text form (36 characters).");
    m.def("generate_order_id_with_timestamp", &generate_order_id_with_timestamp,
          "UTC timestamp %Y%m%d%H%M%S, a hyphen and 8 random hex digits (23 characters).");
}
