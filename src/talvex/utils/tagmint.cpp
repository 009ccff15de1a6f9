// Order id generation: a random UUID4 text, or a UTC-second timestamp followed
// by 8 random hex digits so that ids sort by creation second.
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;

namespace talvex::tagmint {
constexpr const char *kModule = "talvex.utils.tagmint";

// uuid, datetime and timezone are module globals looked up at each call, so a
// patched clock or random source is honoured. While they (and uuid.uuid4 and
// os.urandom, which uuid4 reads) are the originals, the id is made here from
// the same sources: the system's random bytes and the real-time clock.
rt::Globals G;

struct Originals {
    PyObject *uuid, *uuid4, *os, *urandom, *datetime, *timezone;  // deliberately leaked references
} orig;

static bool same_attr(PyObject *obj, const char *name, PyObject *expected) {
    PyObject *v = PyObject_GetAttrString(obj, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    bool same = v == expected;
    Py_DECREF(v);
    return same;
}

// n random bytes from the kernel, as os.urandom draws them; false when that fails.
static bool system_random(unsigned char *out, size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got, n -= (size_t)got;
    }
    return true;
}

static bool own_random_source() {
    return G.get("uuid").ptr() == orig.uuid && same_attr(orig.uuid, "uuid4", orig.uuid4) &&
           same_attr(orig.os, "urandom", orig.urandom);
}

static std::string hex(const unsigned char *b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += digits[b[i] >> 4], out += digits[b[i] & 15];
    return out;
}

static nb::str uuid4_text() {
    unsigned char b[16];
    if (!own_random_source() || !system_random(b, sizeof b)) return nb::str(G.get("uuid").attr("uuid4")());
    b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string t = hex(b, 4) + '-' + hex(b + 4, 2) + '-' + hex(b + 6, 2) + '-' + hex(b + 8, 2) + '-' + hex(b + 10, 6);
    return nb::str(t.data(), t.size());
}

static nb::str generate_order_id() { return uuid4_text(); }

// The current UTC second as %Y%m%d%H%M%S.
static std::string utc_stamp() {
    if (G.get("datetime").ptr() == orig.datetime && G.get("timezone").ptr() == orig.timezone) {
        using namespace std::chrono;
        auto now = floor<seconds>(system_clock::now());
        auto day = floor<days>(now);
        year_month_day ymd{day};
        hh_mm_ss hms{now - day};
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02d", (int)ymd.year(), (unsigned)ymd.month(),
                      (unsigned)ymd.day(), (int)hms.hours().count(), (int)hms.minutes().count(),
                      (int)hms.seconds().count());
        return buf;
    }
    nb::object now = G.get("datetime").attr("now")(G.get("timezone").attr("utc"));
    return rt::shown_text(now.attr("strftime")("%Y%m%d%H%M%S"));
}

static nb::str generate_order_id_with_timestamp() {
    // The timestamp is taken before the UUID is drawn.
    std::string id = utc_stamp();
    Py_ssize_t n = 0;
    nb::str u = uuid4_text();
    const char *text = PyUnicode_AsUTF8AndSize(u.ptr(), &n);
    if (!text) rt::throw_current();
    id += '-';
    id.append(text, std::min<size_t>((size_t)n, 8));
    return nb::str(id.data(), id.size());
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
    nb::object os = rt::import("os");
    orig = {nb::object(m.attr("uuid")).release().ptr(), nb::object(m.attr("uuid").attr("uuid4")).release().ptr(),
            os.release().ptr(), nb::object(rt::import("os").attr("urandom")).release().ptr(),
            nb::object(m.attr("datetime")).release().ptr(), nb::object(m.attr("timezone")).release().ptr()};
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
