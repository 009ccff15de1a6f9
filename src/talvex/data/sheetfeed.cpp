// CSV history provider: price history for one or more symbols read from a
// delimited text file of any column layout. The column roles come from a
// CSVColumnMapping, given or detected from the header line; get_historical
// re-reads the whole file on every call and returns the rows of the requested
// symbol and range as dicts (UTC time texts, float prices), sorted by time.
//
// pandas reads the file and parses the times; the per-row work (symbol match,
// range, price conversion, row dicts, ordering) runs natively over the
// columns' buffers.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/epochtext.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::sheetfeed {
constexpr const char *kModule = "talvex.data.sheetfeed";
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

rt::Globals G;

// Interned row keys (deliberately leaked: live as long as the module).
struct Keys {
    PyObject *datetime, *date, *ts, *open, *high, *low, *close, *volume;
    PyObject *row_template;  // {key: None for every key}, in row order
};
Keys K;

// Texts go through messages as UTF-8 with lone surrogates kept (a path or
// name holding undecodable file-name bytes), so a message never fails to build.
static std::string utf8(nb::handle text) {
    nb::object b = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) rt::throw_current();
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}
static std::string str_of(nb::handle h) { return utf8(nb::str(h)); }

[[noreturn]] static void fail(const std::string &message, nb::handle cause = nb::handle()) {
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(message.data(), (Py_ssize_t)message.size(), "surrogatepass"));
    if (!text.is_valid()) rt::throw_current();
    nb::object exc = G.get("DataProviderError")(text);
    if (cause.is_valid() && !cause.is_none()) {
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    }
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    rt::throw_current();
}

// Exactly a text (none too when `optional`), checked without converting it.
static void check_text(const char *name, nb::handle h, bool optional = false) {
    if (optional && h.is_none()) return;
    if (!PyUnicode_CheckExact(h.ptr())) rt::raise_arg_type(name, "str", h);
}
// The standard text form of a list of names: ['a', 'b'].
static std::string list_text(nb::handle names) { return str_of(nb::repr(nb::list(names))); }
using rt::truthy;
static nb::object lower(nb::handle s) { return s.attr("lower")(); }

// ---------------------------------------------------------------- CSVColumnMapping

static void mapping_post_init(nb::handle self) {
    if (!truthy(self.attr("timestamp"))) rt::raise_value_error("timestamp column is required");
    for (const char *f : {"price", "open", "high", "low", "close"})
        if (truthy(self.attr(f))) return;
    rt::raise_value_error("At least one price column (price, open, high, low, or close) is required");
}

// ---------------------------------------------------------------- header detection

// A text file opened by the interpreter, closed when the scope ends (keeping
// any pending error intact).
struct OpenFile {
    nb::object f;
    OpenFile(nb::handle path, nb::handle encoding) {
        f = rt::import("builtins").attr("open")(path, "r", "encoding"_a = encoding, "newline"_a = "");
    }
    ~OpenFile() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *r = PyObject_CallMethod(f.ptr(), "close", nullptr);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
    }
    // next(iterator), or an invalid object at the end.
    static nb::object next(nb::handle it) {
        PyObject *r = PyIter_Next(it.ptr());
        if (!r && PyErr_Occurred()) rt::throw_current();
        return nb::steal(r);
    }
};

// The first data row as csv.DictReader gives it, or None when the file has
// no data row.
static nb::object first_data_row(nb::handle self) {
    OpenFile file(self.attr("csv_path"), self.attr("encoding"));
    nb::object reader = G.get("csv").attr("DictReader")(file.f, "delimiter"_a = self.attr("delimiter"));
    nb::object row = OpenFile::next(reader);
    return row.is_valid() ? row : nb::none();
}

// float(value) succeeds.
static bool converts_to_float(nb::handle value) {
    PyObject *r = PyUnicode_Check(value.ptr()) ? PyFloat_FromString(value.ptr()) : PyNumber_Float(value.ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return false;
    }
    rt::throw_current();
}

static nb::object auto_detect_mapping(nb::handle self) {
    nb::object header;
    try {
        OpenFile file(self.attr("csv_path"), self.attr("encoding"));
        nb::object reader = G.get("csv").attr("reader")(file.f, "delimiter"_a = self.attr("delimiter"));
        header = OpenFile::next(reader);
        if (!header.is_valid()) {
            PyErr_SetNone(PyExc_StopIteration);
            rt::throw_current();
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object cause = nb::borrow(e.value());
        fail("Failed to read CSV header: " + str_of(cause), cause);
    }

    // Normalised names (lower-cased, then stripped) and the names as written.
    nb::list names = nb::list(header);
    std::vector<nb::object> written, normal;
    for (nb::handle h : names) {
        written.push_back(nb::borrow(h));
        normal.push_back(lower(h).attr("strip")());
    }
    // Where two names normalise alike, the later one in the header wins.
    auto as_written = [&](const nb::object &norm) -> nb::object {
        for (size_t i = written.size(); i-- > 0;)
            if (normal[i].equal(norm)) return written[i];
        return norm;
    };

    nb::object timestamp_col;
    for (const char *pattern : {"timestamp", "ts", "date", "datetime", "time"}) {
        nb::str p(pattern);
        for (const nb::object &n : normal) {
            int r = PySequence_Contains(n.ptr(), p.ptr());
            if (r < 0) rt::throw_current();
            if (r) {
                timestamp_col = as_written(n);
                break;
            }
        }
        if (timestamp_col.is_valid()) break;
    }
    if (!timestamp_col.is_valid())
        fail("Could not auto-detect timestamp column. Found columns: " + list_text(names) +
             ". Please specify column_mapping manually.");

    struct Role {
        std::initializer_list<const char *> names;
        nb::object col = nb::none();
    };
    Role price{{"price", "p", "last_price", "last"}}, open{{"open", "o"}}, high{{"high", "h"}},
        low{{"low", "l"}}, close{{"close", "c", "closing_price"}},
        volume{{"volume", "vol", "v", "qty", "quantity"}}, symbol{{"symbol", "sym", "ticker", "stock"}};
    Role *roles[] = {&price, &open, &high, &low, &close, &volume, &symbol};
    for (const nb::object &n : normal) {
        if (!PyUnicode_Check(n.ptr())) continue;
        std::string key = rt::shown_text(n);
        for (Role *role : roles)
            for (const char *candidate : role->names)
                if (key == candidate) role->col = as_written(n);
    }
    if (price.col.is_none() && !close.col.is_none()) price.col = close.col;

    // Numeric fallback: the first column (other than time and symbol names)
    // whose first data value is a number. A file without a data row, or a
    // first row shorter than the header, simply has no such value.
    if (price.col.is_none()) {
        nb::object ts_lower = lower(timestamp_col);
        bool row_read = false;
        nb::object first_row;
        for (const nb::object &col : written) {
            nb::object cl = lower(col);
            if (cl.equal(ts_lower) || cl.equal(nb::str("symbol")) || cl.equal(nb::str("sym")) ||
                cl.equal(nb::str("ticker")))
                continue;
            if (!row_read) {
                first_row = first_data_row(self);
                row_read = true;
            }
            if (first_row.is_none()) break;
            PyObject *value = PyDict_Check(first_row.ptr())
                                  ? PyDict_GetItemWithError(first_row.ptr(), col.ptr())
                                  : nullptr;
            if (!value) {
                if (PyErr_Occurred()) rt::throw_current();
                continue;
            }
            if (value == Py_None) continue;
            if (converts_to_float(value)) {
                price.col = col;
                break;
            }
        }
    }
    if (price.col.is_none() && open.col.is_none() && high.col.is_none() && low.col.is_none() &&
        close.col.is_none())
        fail("Could not auto-detect price column. Found columns: " + list_text(names) +
             ". Please specify column_mapping manually.");

    return G.get("CSVColumnMapping")("timestamp"_a = timestamp_col, "price"_a = price.col, "open"_a = open.col,
                                     "high"_a = high.col, "low"_a = low.col, "close"_a = close.col,
                                     "volume"_a = volume.col, "symbol"_a = symbol.col);
}

// ---------------------------------------------------------------- provider

static void provider_init(nb::handle self, nb::handle csv_path, nb::handle column_mapping, nb::handle symbol,
                          nb::handle delimiter, nb::handle encoding) {
    check_text("symbol", symbol, true);
    check_text("delimiter", delimiter);
    check_text("encoding", encoding);
    nb::object path = G.get("Path")(csv_path);
    if (!truthy(path.attr("exists")())) fail("CSV file not found: " + str_of(csv_path));
    nb::setattr(self, "csv_path", path);
    nb::setattr(self, "delimiter", delimiter);
    nb::setattr(self, "encoding", encoding);
    bool has_symbol = !symbol.is_none() && PyUnicode_GET_LENGTH(symbol.ptr()) > 0;
    nb::setattr(self, "symbol", has_symbol ? symbol.attr("upper")() : nb::none());
    nb::object mapping = column_mapping.is_none() ? self.attr("_auto_detect_mapping")() : nb::borrow(column_mapping);
    nb::setattr(self, "column_mapping", mapping);
}

// ---- column access

// A contiguous numpy buffer held for the scope.
struct Buffer {
    nb::object array;
    Py_buffer view{};
    bool held = false;
    void bind(nb::object arr) {
        array = std::move(arr);
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) rt::throw_current();
        held = true;
    }
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    template <typename T>
    const T *data() const {
        return (const T *)view.buf;
    }
};

static char dtype_kind(nb::handle series) {
    return rt::shown_text(series.attr("dtype").attr("kind"))[0];
}

// A numeric column of the frame, read as float(cell) would read it.
class NumberColumn {
  public:
    bool present = false;

    void bind(nb::handle df, nb::handle name) {
        nb::object s = df[name];
        present = true;
        char kind = dtype_kind(s);
        if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
            nb::object np = rt::import("numpy");
            buf_.bind(np.attr("ascontiguousarray")(s.attr("to_numpy")(), "dtype"_a = "float64"));
            f64_ = buf_.data<double>();
        } else {
            cells_ = s.attr("tolist")();
        }
    }

    // The cell at `pos` as a float; false when it does not convert.
    bool get(size_t pos, double &out) const {
        if (f64_) {
            out = f64_[pos];
            return true;
        }
        PyObject *cell = PyList_GET_ITEM(cells_.ptr(), (Py_ssize_t)pos);
        if (PyFloat_CheckExact(cell)) {
            out = PyFloat_AS_DOUBLE(cell);
            return true;
        }
        PyObject *r = PyUnicode_Check(cell) ? PyFloat_FromString(cell) : PyNumber_Float(cell);
        if (!r) {
            if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                return false;
            }
            rt::throw_current();
        }
        out = PyFloat_AS_DOUBLE(r);
        Py_DECREF(r);
        return true;
    }

  private:
    Buffer buf_;
    const double *f64_ = nullptr;
    nb::object cells_;
};

// Python's str.strip() white space, for ASCII text.
static inline bool ascii_space(unsigned char c) { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32); }

// Rows whose symbol cell, upper-cased then stripped, equals `target`.
static std::vector<uint8_t> symbol_mask(nb::handle series, nb::handle target) {
    if (dtype_kind(series) != 'O') {
        // Not a column of texts: pandas' own string operations decide (and
        // raise for a column of numbers).
        nb::object eq = series.attr("str").attr("upper")().attr("str").attr("strip")().attr("__eq__")(target);
        nb::object arr = eq.attr("to_numpy")("dtype"_a = "bool", "na_value"_a = false);
        Buffer b;
        b.bind(rt::import("numpy").attr("ascontiguousarray")(arr, "dtype"_a = "uint8"));
        const uint8_t *p = b.data<uint8_t>();
        return std::vector<uint8_t>(p, p + b.view.len);
    }
    nb::object cells = series.attr("tolist")();
    Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    std::vector<uint8_t> mask((size_t)n, 0);
    // The ASCII fast path needs an ASCII target; any other target (lone
    // surrogates included) is only compared with non-ASCII cells below.
    bool target_ascii = PyUnicode_IS_ASCII(target.ptr());
    Py_ssize_t tlen = target_ascii ? PyUnicode_GET_LENGTH(target.ptr()) : 0;
    const char *t = target_ascii ? (const char *)PyUnicode_DATA(target.ptr()) : nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *cell = PyList_GET_ITEM(cells.ptr(), i);
        if (!PyUnicode_Check(cell)) continue;  // missing or non-text cells never match
        if (PyUnicode_IS_ASCII(cell)) {
            if (!target_ascii) continue;
            const unsigned char *s = (const unsigned char *)PyUnicode_DATA(cell);
            Py_ssize_t b = 0, e = PyUnicode_GET_LENGTH(cell);
            while (b < e && ascii_space(s[b])) ++b;
            while (e > b && ascii_space(s[e - 1])) --e;
            if (e - b != tlen) continue;
            bool same = true;
            for (Py_ssize_t k = 0; k < tlen && same; ++k) {
                unsigned char c = s[b + k];
                if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 32);
                same = c == (unsigned char)t[k];
            }
            mask[(size_t)i] = same;
        } else {
            nb::object norm = nb::handle(cell).attr("upper")().attr("strip")();
            mask[(size_t)i] = norm.equal(target);
        }
    }
    return mask;
}

// Nanoseconds since the epoch in UTC of every parsed time (kNaT where
// missing): times without zone are taken as UTC, aware ones converted.
static std::vector<int64_t> utc_nanos(nb::handle parsed) {
    nb::object pd = G.get("pd");
    nb::object s = nb::borrow(parsed);
    if (nb::isinstance(s.attr("dtype"), pd.attr("DatetimeTZDtype")))
        s = s.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(nb::none());
    if (dtype_kind(s) == 'M') {
        Buffer b;
        nb::object arr = s.attr("to_numpy")("dtype"_a = "datetime64[ns]");
        b.bind(rt::import("numpy").attr("ascontiguousarray")(arr).attr("view")("int64"));
        const int64_t *p = b.data<int64_t>();
        return std::vector<int64_t>(p, p + b.view.len / 8);
    }
    // Mixed zones (or anything else): one Timestamp at a time.
    nb::object cells = s.attr("tolist")();
    nb::object isna = pd.attr("isna");
    nb::object timestamp = pd.attr("Timestamp");
    std::vector<int64_t> out;
    out.reserve(PyList_GET_SIZE(cells.ptr()));
    for (nb::handle cell : cells) {
        if (truthy(isna(cell))) {
            out.push_back(kNaT);
            continue;
        }
        nb::object t = timestamp(cell);
        t = t.attr("tzinfo").is_none() ? t.attr("tz_localize")("UTC") : t.attr("tz_convert")("UTC");
        out.push_back(nb::cast<int64_t>(t.attr("as_unit")("ns").attr("value")));
    }
    return out;
}

// A range bound as UTC nanoseconds: a bound without zone is read as UTC, an
// aware one converted; bounds beyond the nanosecond range clamp.
static int64_t bound_nanos(nb::handle bound) {
    nb::object t = G.get("pd").attr("Timestamp")(bound);
    if (!t.attr("tzinfo").is_none()) t = t.attr("tz_convert")("UTC").attr("tz_localize")(nb::none());
    try {
        return nb::cast<int64_t>(t.attr("as_unit")("ns").attr("value"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError)) throw;
        return nb::cast<long long>(t.attr("year")) < 1970 ? kNaT + 1 : std::numeric_limits<int64_t>::max();
    }
}

// An end bound that is a date alone (a date object, or a date text without a
// time of day) stands for its whole day: its rows up to the day's last instant.
static bool date_only(nb::handle bound) {
    nb::object dt = rt::import("datetime");
    if (nb::isinstance(bound, dt.attr("datetime"))) return false;
    if (nb::isinstance(bound, dt.attr("date"))) return true;
    if (!PyUnicode_Check(bound.ptr())) return false;
    nb::object s = bound.attr("strip")();
    if (PyUnicode_GET_LENGTH(s.ptr()) != 10) return false;
    try {
        dt.attr("date").attr("fromisoformat")(s);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

static int64_t end_bound_nanos(nb::handle bound) {
    constexpr int64_t kDayLessOne = 86'400'000'000'000LL - 1;
    int64_t hi = bound_nanos(bound);
    if (!date_only(bound) || hi > std::numeric_limits<int64_t>::max() - kDayLessOne) return hi;
    return hi + kDayLessOne;
}

// Times without zone against a zone-aware bound: pandas refuses that
// comparison, and so does the provider, with pandas' own error. (A bound
// without zone against zone-aware times is read as UTC instead.)
static void refuse_like_pandas(nb::handle parsed, nb::handle bound, const char *op) {
    if (bound.is_none() || dtype_kind(parsed) != 'M') return;
    nb::object pd = G.get("pd");
    if (nb::isinstance(parsed.attr("dtype"), pd.attr("DatetimeTZDtype"))) return;
    nb::object t = pd.attr("Timestamp")(bound);
    if (t.attr("tzinfo").is_none()) return;
    parsed.attr(op)(t);
}

// pandas' parsing warnings ("Could not infer format ...", mixed column types,
// a delimiter its fast reader does not take) are kept in while the file is
// read: the rows they concern are kept or skipped by the rules here, and what
// was skipped is left on the provider (`_skipped_rows`) for its caller to
// report, so the library's own words never reach a user.
class QuietParsing {
  public:
    QuietParsing() {
        nb::object warnings = rt::import("warnings");
        nb::object ctx = warnings.attr("catch_warnings")();
        ctx.attr("__enter__")();
        ctx_ = std::move(ctx);
        try {
            nb::object errors = rt::import("pandas.errors");
            nb::object simplefilter = warnings.attr("simplefilter");
            simplefilter("ignore", nb::handle(PyExc_UserWarning));
            simplefilter("ignore", errors.attr("DtypeWarning"));
            simplefilter("ignore", errors.attr("ParserWarning"));
        } catch (...) {
            leave();
            throw;
        }
    }
    ~QuietParsing() { leave(); }
    QuietParsing(const QuietParsing &) = delete;
    QuietParsing &operator=(const QuietParsing &) = delete;

  private:
    void leave() {
        if (!ctx_.is_valid()) return;
        PyObject *result = PyObject_CallMethod(ctx_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (result) Py_DECREF(result);
        else PyErr_WriteUnraisable(ctx_.ptr());
        ctx_.reset();
    }
    nb::object ctx_;
};

static void note_skipped(nb::handle self, size_t bad_time, size_t bad_price) {
    nb::dict skipped;
    skipped["time"] = nb::int_(bad_time);
    skipped["price"] = nb::int_(bad_price);
    nb::setattr(self, "_skipped_rows", skipped);
}

static nb::list get_historical(nb::handle self, nb::handle symbol, nb::handle start, nb::handle end,
                               nb::handle interval) {
    check_text("symbol", symbol);
    check_text("interval", interval);
    std::string requested = utf8(symbol);
    nb::object pd = G.get("pd");

    QuietParsing quiet;
    nb::object df;
    try {
        df = pd.attr("read_csv")(self.attr("csv_path"), "delimiter"_a = self.attr("delimiter"),
                                 "encoding"_a = self.attr("encoding"), "parse_dates"_a = false);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object cause = nb::borrow(e.value());
        fail("Failed to read CSV file: " + str_of(cause), cause);
    }
    Py_ssize_t nrows = PyObject_Length(df.ptr());
    if (nrows < 0) rt::throw_current();
    if (nrows == 0) fail("CSV file is empty: " + str_of(self.attr("csv_path")));

    nb::object mapping = self.attr("column_mapping");
    nb::object columns = df.attr("columns");
    auto has = [&](nb::handle name) {
        int r = PySequence_Contains(columns.ptr(), name.ptr());
        if (r < 0) rt::throw_current();
        return r == 1;
    };

    // ---- symbol selection: `rows` maps the kept rows to frame positions
    std::vector<size_t> rows;
    nb::object time_cells;
    nb::object sym_col = mapping.attr("symbol");
    nb::object tcol = mapping.attr("timestamp");
    if (truthy(sym_col) && has(sym_col)) {
        nb::object target = symbol.attr("upper")();
        std::vector<uint8_t> mask = symbol_mask(df[sym_col], target);
        for (size_t i = 0; i < mask.size(); ++i)
            if (mask[i]) rows.push_back(i);
        if (rows.empty()) fail("No data found for symbol " + requested + " in CSV");
        if (!has(tcol)) goto missing_time;
        nb::object np_mask = rt::import("numpy").attr("frombuffer")(
            nb::bytes((const char *)mask.data(), mask.size()), "dtype"_a = "bool");
        time_cells = df[tcol][np_mask];
    } else {
        nb::object configured = self.attr("symbol");
        if (truthy(configured) && !symbol.attr("upper")().equal(configured))
            fail("CSV file is configured for symbol " + str_of(configured) + ", but " + requested +
                 " was requested. Either provide a CSV with symbol column, or use separate CSV files per symbol.");
        rows.resize((size_t)nrows);
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
        if (!has(tcol)) goto missing_time;
        time_cells = df[tcol];
    }
    {
        // ---- times
        nb::object parsed = pd.attr("to_datetime")(time_cells, "errors"_a = "coerce");
        std::vector<int64_t> ns = utc_nanos(parsed);
        std::vector<size_t> keep;  // indices into rows / ns
        keep.reserve(ns.size());
        for (size_t k = 0; k < ns.size(); ++k)
            if (ns[k] != kNaT) keep.push_back(k);
        if (keep.empty()) fail("No valid timestamps found in CSV after parsing");
        size_t bad_time = ns.size() - keep.size();

        // ---- range, both sides in UTC, bounds inclusive
        if (!start.is_none() || !end.is_none()) {
            refuse_like_pandas(parsed, start, "__ge__");
            refuse_like_pandas(parsed, end, "__le__");
            int64_t lo = start.is_none() ? kNaT : bound_nanos(start);
            int64_t hi = end.is_none() ? std::numeric_limits<int64_t>::max() : end_bound_nanos(end);
            std::erase_if(keep, [&](size_t k) { return ns[k] < lo || ns[k] > hi; });
            if (keep.empty())
                fail("No data found in date range " + str_of(start) + " to " + str_of(end));
        }

        // ---- price column: close, else price, else the first present of open/high/low
        nb::object close_col = mapping.attr("close");
        if (!truthy(close_col)) close_col = mapping.attr("price");
        if (!truthy(close_col)) {
            close_col = nb::none();
            for (const char *f : {"open", "high", "low"}) {
                nb::object c = mapping.attr(f);
                if (truthy(c) && has(c)) {
                    close_col = c;
                    break;
                }
            }
            if (close_col.is_none()) fail("No price column available");
        }
        NumberColumn close, open, high, low, volume;
        if (has(close_col)) close.bind(df, close_col);
        struct Opt {
            NumberColumn *col;
            const char *field;
        } optional[] = {{&open, "open"}, {&high, "high"}, {&low, "low"}, {&volume, "volume"}};
        for (auto &o : optional) {
            nb::object name = mapping.attr(o.field);
            if (truthy(name) && has(name)) o.col->bind(df, name);
        }
        if (!close.present) {
            note_skipped(self, bad_time, keep.size());
            return nb::list();
        }

        // ---- time order (stable: equal times keep file order)
        if (!std::is_sorted(keep.begin(), keep.end(), [&](size_t a, size_t b) { return ns[a] < ns[b]; }))
            std::stable_sort(keep.begin(), keep.end(), [&](size_t a, size_t b) { return ns[a] < ns[b]; });

        // ---- row dicts
        std::vector<PyObject *> out;
        out.reserve(keep.size());
        struct Release {
            std::vector<PyObject *> &v;
            ~Release() {
                for (PyObject *o : v) Py_XDECREF(o);
            }
        } release{out};
        int64_t last_day = kNaT;
        nb::object day_text;
        char buf[48];
        size_t bad_price = 0;
        for (size_t k : keep) {
            size_t pos = rows[k];
            double c;
            if (!close.get(pos, c)) {
                ++bad_price;
                continue;
            }
            double o = c, h = c, l = c, v = 0.0, x;
            if (open.present && open.get(pos, x)) o = x;
            if (high.present && high.get(pos, x)) h = x;
            if (low.present && low.get(pos, x)) l = x;
            if (volume.present && volume.get(pos, x)) v = x;

            int64_t days, nod;
            core::epochtext::split_day(ns[k], days, nod);
            if (days != last_day) {
                char *e = core::epochtext::format_date(days, buf);
                day_text = nb::steal(PyUnicode_FromStringAndSize(buf, e - buf));
                last_day = days;
            }
            char *e = core::epochtext::format_utc(ns[k], buf);
            nb::object iso = nb::steal(PyUnicode_FromStringAndSize(buf, e - buf));
            // A copy of the template row has every key in place: filling it
            // replaces values without growing the dict.
            PyObject *d = PyDict_Copy(K.row_template);
            if (!d) rt::throw_current();
            out.push_back(d);
            PyObject *values[5] = {PyFloat_FromDouble(o), PyFloat_FromDouble(h), PyFloat_FromDouble(l),
                                   PyFloat_FromDouble(c), PyFloat_FromDouble(v)};
            bool ok = values[0] && values[1] && values[2] && values[3] && values[4] &&
                      PyDict_SetItem(d, K.datetime, iso.ptr()) == 0 &&
                      PyDict_SetItem(d, K.date, day_text.ptr()) == 0 && PyDict_SetItem(d, K.ts, iso.ptr()) == 0 &&
                      PyDict_SetItem(d, K.open, values[0]) == 0 && PyDict_SetItem(d, K.high, values[1]) == 0 &&
                      PyDict_SetItem(d, K.low, values[2]) == 0 && PyDict_SetItem(d, K.close, values[3]) == 0 &&
                      PyDict_SetItem(d, K.volume, values[4]) == 0;
            for (PyObject *p : values) Py_XDECREF(p);
            if (!ok) rt::throw_current();
        }
        PyObject *list = PyList_New((Py_ssize_t)out.size());
        if (!list) rt::throw_current();
        for (size_t i = 0; i < out.size(); ++i) PyList_SET_ITEM(list, (Py_ssize_t)i, out[i]);
        out.clear();
        nb::list answer = nb::steal<nb::list>(list);
        note_skipped(self, bad_time, bad_price);
        return answer;
    }
missing_time:
    fail("Timestamp column '" + str_of(tcol) + "' not found in CSV. Available columns: " + list_text(columns));
}

}  // namespace talvex::sheetfeed

NB_MODULE(sheetfeed, m) {
    using namespace talvex;
    using namespace talvex::sheetfeed;
    m.doc() = "CSV history provider: price history of any column layout read from delimited text files.";
    G.bind(m);

    m.attr("csv") = rt::import("csv");
    m.attr("pd") = rt::import("pandas");
    m.attr("Path") = rt::import("pathlib").attr("Path");
    m.attr("DataProviderError") = rt::import("talvex.utils.exceptions").attr("DataProviderError");
    m.attr("log_line") = rt::import("talvex.utils.logger").attr("log_line");

    const char *keys[] = {"datetime", "date", "ts", "open", "high", "low", "close", "volume"};
    PyObject **slots[] = {&K.datetime, &K.date, &K.ts, &K.open, &K.high, &K.low, &K.close, &K.volume};
    K.row_template = PyDict_New();
    for (int i = 0; i < 8; ++i) {
        *slots[i] = PyUnicode_InternFromString(keys[i]);
        PyDict_SetItem(K.row_template, *slots[i], Py_None);
    }

    // CSVColumnMapping
    nb::object opt_str = rt::import("typing").attr("Optional")[nb::handle((PyObject *)&PyUnicode_Type)];
    nb::dict ns;
    ns["__doc__"] = "Which columns of a CSV file hold the time, the prices, the volume and the symbol; names "
                    "exactly as in the header line. Needs a timestamp column and at least one price column.";
    ns["__post_init__"] = rt::method(kModule, "CSVColumnMapping", "__post_init__", mapping_post_init, "self"_a);
    std::vector<rt::Field> fields{rt::field("timestamp", nb::handle((PyObject *)&PyUnicode_Type))};
    for (const char *f : {"price", "open", "high", "low", "close", "volume", "symbol"})
        fields.push_back(rt::field(f, opt_str, nb::none()));
    m.attr("CSVColumnMapping") = rt::make_dataclass(kModule, "CSVColumnMapping", fields, ns);

    // CSVDataProvider
    const char *cls = "CSVDataProvider";
    nb::dict c;
    c["__doc__"] = "Price history read from a CSV file (re-read on every call); the column mapping is given or "
                   "detected from the header line. Failures about the file or its content raise "
                   "DataProviderError.";
    nb::object none = nb::none();
    c["__init__"] = rt::signed_method(kModule, cls, "__init__",
                                      "Check the file exists and fix the column mapping (detected when None).",
                                      {"self", "csv_path", "column_mapping", "symbol", "delimiter", "encoding"}, 2,
                                      nb::make_tuple(none, none, ",", "utf-8"), provider_init, "self"_a,
                                      "csv_path"_a.none(), "column_mapping"_a.none() = none,
                                      "symbol"_a.none() = none, "delimiter"_a.none() = ",",
                                      "encoding"_a.none() = "utf-8");
    c["_auto_detect_mapping"] = rt::signed_method(kModule, cls, "_auto_detect_mapping",
                                                  "Work out a CSVColumnMapping from the file's header line.",
                                                  {"self"}, 1, nb::tuple(), auto_detect_mapping, "self"_a);
    c["get_historical"] = rt::signed_method(
        kModule, cls, "get_historical",
        "Rows of `symbol` between `start` and `end` (inclusive; an `end` that is a date alone includes its whole "
        "day) as dicts with datetime, date, ts (UTC ISO texts) and float open, high, low, close, volume, sorted by "
        "time. `interval` is accepted and not used.",
        {"self", "symbol", "start", "end", "interval"}, 2, nb::make_tuple(none, none, "1d"), get_historical,
        "self"_a, "symbol"_a.none(), "start"_a.none() = none, "end"_a.none() = none, "interval"_a.none() = "1d");
    m.attr(cls) = rt::make_class(kModule, cls, nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), c);
    nb::list all;
    all.append("CSVDataProvider");
    all.append("CSVColumnMapping");
    m.attr("__all__") = all;
}
