// Cheap bridges between pandas objects and native numeric kernels.
//
// `Column` exposes the float64/int64 buffer behind an exact pandas Series (no
// copy when it is contiguous float64); `new_f64`/`new_i64` allocate numpy result
// arrays (`new_f64_rows` several at once); `make_series` wraps a result array as a Series with a given index and
// name through pandas' own block-manager constructors, which costs a few
// microseconds where `pd.Series(...)` costs several times that -- the
// difference that matters when indicators run on every bar close;
// `append_columns` likewise adds a strategy's result columns to a frame in one
// step.  Anything that is not a plain numpy-backed float64/int64 Series is
// left to pandas by the caller (`Column::bind` answers false), and the pandas
// operations used on that path (`binop`, `compare`, `loc_set`, ...) live here too.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/isa.hpp"
#include "core/vecops.hpp"
#include "rt/rt.hpp"

namespace talvex::rt::pd {

namespace nb = nanobind;

// pandas and numpy objects used on every call; imported on first use and
// deliberately leaked (they live as long as the interpreter's modules do).
struct Api {
    PyObject *series_type = nullptr;
    PyObject *ndarray_type = nullptr;
    PyObject *np_empty = nullptr;
    PyObject *dtype_f64 = nullptr;
    PyObject *dtype_i64 = nullptr;
    PyObject *from_array = nullptr;  // SingleBlockManager.from_array, when available
    PyObject *from_mgr = nullptr;    // Series._from_mgr, when available
    PyObject *s_values = nullptr;    // interned attribute names
    PyObject *s_index = nullptr;
    PyObject *s_name = nullptr;
    PyObject *s_private_name = nullptr;
    PyObject *s_columns = nullptr;
    // Frame assembly from blocks, when this pandas offers it.
    PyObject *frame_type = nullptr;
    PyObject *index_type = nullptr;
    PyObject *index_simple_new = nullptr;
    PyObject *new_block = nullptr;
    PyObject *block_placement = nullptr;
    PyObject *block_manager = nullptr;
    PyObject *frame_from_mgr = nullptr;
    PyObject *np_concatenate = nullptr;
    PyObject *dtype_object = nullptr;
};

inline Api &api() {
    static Api a;
    static bool ready = false;
    if (ready) return a;
    nb::object np = import("numpy");
    nb::object pandas = import("pandas");
    a.series_type = nb::object(pandas.attr("Series")).release().ptr();
    a.ndarray_type = nb::object(np.attr("ndarray")).release().ptr();
    a.np_empty = nb::object(np.attr("empty")).release().ptr();
    a.dtype_f64 = np.attr("dtype")("float64").release().ptr();
    a.dtype_i64 = np.attr("dtype")("int64").release().ptr();
    try {
        nb::object internals = import("pandas.core.internals");
        nb::object sbm = internals.attr("SingleBlockManager");
        nb::object fa = sbm.attr("from_array");
        nb::object fm = nb::handle(a.series_type).attr("_from_mgr");
        a.from_array = fa.release().ptr();
        a.from_mgr = fm.release().ptr();
    } catch (nb::python_error &) {
        // Other pandas layouts: fall back to the public constructor.
        a.from_array = a.from_mgr = nullptr;
    }
    try {
        nb::object internals = import("pandas.core.internals");
        nb::object frame = pandas.attr("DataFrame"), index = pandas.attr("Index");
        nb::object simple_new = index.attr("_simple_new");
        nb::object nb_fn = import("pandas.core.internals.blocks").attr("new_block");
        nb::object placement = import("pandas._libs.internals").attr("BlockPlacement");
        nb::object manager = internals.attr("BlockManager");
        nb::object from_mgr = frame.attr("_from_mgr");
        nb::object concat = np.attr("concatenate");
        nb::object object_dtype = np.attr("dtype")("O");
        a.frame_type = frame.release().ptr();
        a.index_type = index.release().ptr();
        a.index_simple_new = simple_new.release().ptr();
        a.new_block = nb_fn.release().ptr();
        a.block_placement = placement.release().ptr();
        a.block_manager = manager.release().ptr();
        a.frame_from_mgr = from_mgr.release().ptr();
        a.np_concatenate = concat.release().ptr();
        a.dtype_object = object_dtype.release().ptr();
    } catch (nb::python_error &) {
        a.frame_from_mgr = nullptr;  // column assignment through __setitem__ only
    }
    a.s_values = PyUnicode_InternFromString("_values");
    a.s_index = PyUnicode_InternFromString("index");
    a.s_name = PyUnicode_InternFromString("name");
    a.s_private_name = PyUnicode_InternFromString("_name");
    a.s_columns = PyUnicode_InternFromString("columns");
    ready = true;
    return a;
}

inline nb::object getattr_fast(nb::handle obj, PyObject *interned) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), interned);
    if (!r) throw_current();
    return nb::steal(r);
}

// `n` float64 or int64 values `stride` bytes apart, as contiguous float64
// (int64 converted as numpy's astype does).
inline void copy_as_f64(const char *p, size_t n, Py_ssize_t stride, bool is_int, double *out) {
    for (size_t i = 0; i < n; ++i, p += stride) {
        if (is_int) {
            int64_t v;
            std::memcpy(&v, p, 8);
            out[i] = (double)v;
        } else {
            std::memcpy(&out[i], p, 8);
        }
    }
}

// The numeric buffer of an exact pandas Series backed by a 1-D numpy float64
// or int64 array.
class Column {
  public:
    Column() = default;
    Column(const Column &) = delete;
    Column &operator=(const Column &) = delete;
    ~Column() {
        if (has_buf_) PyBuffer_Release(&buf_);
    }

    // False (and no Python error) when `obj` is anything else.
    bool bind(nb::handle obj) {
        Api &a = api();
        if ((PyObject *)Py_TYPE(obj.ptr()) != a.series_type) return false;
        series_ = nb::borrow(obj);
        PyObject *vals = PyObject_GetAttr(obj.ptr(), a.s_values);
        if (!vals) {
            PyErr_Clear();
            return false;
        }
        values_ = nb::steal(vals);
        if ((PyObject *)Py_TYPE(vals) != a.ndarray_type) return false;
        if (PyObject_GetBuffer(vals, &buf_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        has_buf_ = true;
        if (buf_.ndim != 1 || buf_.itemsize != 8 || !buf_.format) return false;
        std::string_view fmt(buf_.format);
        if (fmt == "d")
            is_int_ = false;
        else if (fmt == "l" || fmt == "q")
            is_int_ = true;
        else
            return false;
        n_ = (size_t)buf_.shape[0];
        Py_ssize_t stride = buf_.strides ? buf_.strides[0] : 8;
        contiguous_ = stride == 8;
        stride_ = stride;
        return true;
    }

    size_t size() const { return n_; }
    bool is_int() const { return is_int_; }
    nb::handle series() const { return series_; }

    // Contiguous float64 values (int64 converted as numpy's astype does).
    const double *f64() {
        if (!is_int_ && contiguous_) return (const double *)buf_.buf;
        if (conv_.empty() && n_) {
            conv_.resize(n_);
            copy_as_f64((const char *)buf_.buf, n_, stride_, is_int_, conv_.data());
        }
        return conv_.data();
    }

    // Contiguous int64 values; only when is_int().
    const int64_t *i64() {
        if (contiguous_) return (const int64_t *)buf_.buf;
        if (iconv_.empty() && n_) {
            iconv_.resize(n_);
            const char *p = (const char *)buf_.buf;
            for (size_t i = 0; i < n_; ++i, p += stride_) std::memcpy(&iconv_[i], p, 8);
        }
        return iconv_.data();
    }

    // f(source) with a core::F64Source or core::I64Source over the values (no
    // copy unless the buffer is strided), so kernels read int64 as float64 on
    // the fly instead of converting into a scratch array first.
    template <typename F>
    decltype(auto) visit(F &&f) {
        if (is_int_) return f(core::I64Source{i64()});
        return f(core::F64Source{f64()});
    }

    nb::object index() const { return getattr_fast(series_, api().s_index); }
    nb::object name() const { return getattr_fast(series_, api().s_name); }

  private:
    nb::object series_;
    nb::object values_;
    Py_buffer buf_{};
    bool has_buf_ = false;
    bool is_int_ = false;
    bool contiguous_ = true;
    Py_ssize_t stride_ = 8;
    size_t n_ = 0;
    std::vector<double> conv_;
    std::vector<int64_t> iconv_;
};

// Run a kernel over `n` rows, without the GIL when the series is long enough
// for other threads to gain from it (numpy's own loops release it likewise),
// built for the best instruction set the processor has (core::run_isa).
// The kernel must touch nothing but raw buffers.
template <typename F>
inline void unlocked(size_t n, F &&kernel) {
    std::optional<nb::gil_scoped_release> release;
    if (n >= (size_t(1) << 16)) release.emplace();
    core::run_isa(kernel);
}

// A new uninitialised numpy array of `n` elements of `dtype`, with a pointer to its data.
template <typename T>
inline nb::object new_array(size_t n, PyObject *dtype, T **data) {
    Api &a = api();
    PyObject *args[2] = {nb::int_((Py_ssize_t)n).release().ptr(), dtype};
    PyObject *arr = PyObject_Vectorcall(a.np_empty, args, 2, nullptr);
    Py_DECREF(args[0]);
    if (!arr) throw_current();
    nb::object out = nb::steal(arr);
    Py_buffer b;
    if (PyObject_GetBuffer(arr, &b, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw_current();
    *data = (T *)b.buf;  // owned by the array, which outlives the buffer view
    PyBuffer_Release(&b);
    return out;
}
inline nb::object new_f64(size_t n, double **data) {
    return new_array(n, api().dtype_f64, data);
}

// `k` new float64 arrays of `n` elements that share one allocation (the rows
// of a k x n array; row r starts at data + r * n): a kernel with several
// outputs then takes fresh memory once rather than once per output.
inline std::vector<nb::object> new_f64_rows(size_t k, size_t n, double **data) {
    Api &a = api();
    nb::object shape = nb::make_tuple((Py_ssize_t)k, (Py_ssize_t)n);
    PyObject *args[2] = {shape.ptr(), a.dtype_f64};
    PyObject *arr = PyObject_Vectorcall(a.np_empty, args, 2, nullptr);
    if (!arr) throw_current();
    nb::object block = nb::steal(arr);
    Py_buffer b;
    if (PyObject_GetBuffer(arr, &b, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw_current();
    *data = (double *)b.buf;  // owned by the array, which the rows keep alive
    PyBuffer_Release(&b);
    std::vector<nb::object> rows;
    rows.reserve(k);
    for (size_t r = 0; r < k; ++r) {
        PyObject *row = PySequence_GetItem(arr, (Py_ssize_t)r);
        if (!row) throw_current();
        rows.push_back(nb::steal(row));
    }
    return rows;
}
inline nb::object new_i64(size_t n, int64_t **data) {
    return new_array(n, api().dtype_i64, data);
}

// pd.Series(array, index=index, name=name, copy=False), built cheaply.
inline nb::object make_series(nb::handle array, nb::handle index, nb::handle name) {
    Api &a = api();
    if (a.from_array && a.from_mgr) {
        PyObject *args[2] = {array.ptr(), index.ptr()};
        PyObject *mgr = PyObject_Vectorcall(a.from_array, args, 2, nullptr);
        if (!mgr) throw_current();
        nb::object m = nb::steal(mgr);
        nb::list axes;
        axes.append(index);
        PyObject *args2[2] = {mgr, axes.ptr()};
        PyObject *s = PyObject_Vectorcall(a.from_mgr, args2, 2, nullptr);
        if (!s) throw_current();
        nb::object series = nb::steal(s);
        if (PyObject_GenericSetAttr(s, a.s_private_name, name.ptr()) < 0) throw_current();
        return series;
    }
    return nb::handle(a.series_type)(array, "index"_a = index, "name"_a = name, "copy"_a = false);
}

// `key in df.columns`
inline bool has_column(nb::handle df, nb::handle key) {
    nb::object cols = getattr_fast(df, api().s_columns);
    int r = PySequence_Contains(cols.ptr(), key.ptr());
    if (r < 0) throw_current();
    return r == 1;
}
inline bool has_column(nb::handle df, const char *name) {
    return has_column(df, nb::str(name));
}

// The name pandas gives the result of a binary operation on two series: the
// shared name when both are equal (or both missing), else None.
inline nb::object match_name(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr()) return nb::borrow(a);
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        PyErr_Clear();
        return nb::none();
    }
    if (r) return nb::borrow(a);
    auto is_nan = [](nb::handle h) {
        return PyFloat_Check(h.ptr()) && std::isnan(PyFloat_AS_DOUBLE(h.ptr()));
    };
    if (is_nan(a) && is_nan(b)) return nb::borrow(a);
    return nb::none();
}

// ---------------------------------------------------------------- pandas operations by protocol

// a <op> b through the number protocol (pandas' own operators and alignment).
inline nb::object binop(nb::handle a, nb::handle b, PyObject *(*op)(PyObject *, PyObject *)) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw_current();
    return nb::steal(r);
}
inline nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw_current();
    return nb::steal(r);
}
inline nb::object negate(nb::handle a) {
    PyObject *r = PyNumber_Negative(a.ptr());
    if (!r) throw_current();
    return nb::steal(r);
}

// pandas warns about chained assignment when the frame it assigns into has
// fewer references than a Python statement `df[...] = v` would hold (the local
// name plus the evaluation stack); an assignment from C++ lacks the stack one,
// so it holds an extra reference for the duration, as the interpreter would.

// df.loc[mask, column] = value
inline void loc_set(nb::handle df, nb::handle mask, const char *column, nb::handle value) {
    nb::object stack_ref = nb::borrow(df);
    nb::object loc = df.attr("loc");
    nb::object key = nb::make_tuple(mask, column);
    if (PyObject_SetItem(loc.ptr(), key.ptr(), value.ptr()) < 0) throw_current();
}

// df[column] = value
inline void set_column(nb::handle df, const char *column, nb::handle value) {
    nb::object stack_ref = nb::borrow(df);
    if (PyObject_SetItem(df.ptr(), nb::str(column).ptr(), value.ptr()) < 0) throw_current();
}
inline nb::object get_column(nb::handle df, const char *column) {
    PyObject *r = PyObject_GetItem(df.ptr(), nb::str(column).ptr());
    if (!r) throw_current();
    return nb::steal(r);
}

// A frame holding df's columns followed by the given new ones, as
// `df[name] = array` for each in turn would leave it (df itself may be reused
// or changed: it must be a frame the caller owns).  Arrays are fresh 1-D numpy
// arrays of len(df) that nothing else references.  A plain frame with text
// labels gets the new blocks directly, without pandas' per-column insertion
// (which infers a new column index each time); anything else, or a name that
// already exists, goes through __setitem__.
inline nb::object append_columns(nb::object df,
                                 const std::vector<std::pair<const char *, nb::object>> &cols) {
    Api &a = api();
    bool fast = a.frame_from_mgr && (PyObject *)Py_TYPE(df.ptr()) == a.frame_type;
    nb::object columns, index;
    size_t n = 0;
    if (fast) {
        columns = getattr_fast(df, a.s_columns);
        index = getattr_fast(df, a.s_index);
        fast = (PyObject *)Py_TYPE(columns.ptr()) == a.index_type &&
               nb::getattr(columns, "dtype").ptr() == a.dtype_object;
        n = (size_t)nb::len(index);
    }
    for (size_t j = 0; fast && j < cols.size(); ++j) {
        nb::handle arr = cols[j].second;
        fast = (PyObject *)Py_TYPE(arr.ptr()) == a.ndarray_type && nb::len(arr) == n &&
               nb::cast<int>(arr.attr("ndim")) == 1 && !has_column(df, cols[j].first);
    }
    if (!fast) {
        for (const auto &[name, arr] : cols) set_column(df, name, arr);
        return df;
    }
    nb::object mgr = df.attr("_mgr");
    nb::object blocks = nb::steal(PySequence_List(nb::object(mgr.attr("blocks")).ptr()));
    if (!blocks.is_valid()) throw_current();
    const size_t k = (size_t)nb::len(columns);
    nb::object names = nb::borrow(a.np_empty)(cols.size(), nb::handle(a.dtype_object));
    for (size_t j = 0; j < cols.size(); ++j) {
        nb::object placement =
            nb::borrow(a.block_placement)(nb::slice(nb::int_(k + j), nb::int_(k + j + 1), nb::none()));
        nb::object values = cols[j].second.attr("reshape")(1, n);
        nb::object block = nb::borrow(a.new_block)(values, placement, "ndim"_a = 2);
        if (PyList_Append(blocks.ptr(), block.ptr()) < 0) throw_current();
        names[nb::int_(j)] = nb::str(cols[j].first);
    }
    nb::object labels = nb::borrow(a.np_concatenate)(nb::make_tuple(columns.attr("_values"), names));
    nb::object new_columns = nb::borrow(a.index_simple_new)(labels, "name"_a = columns.attr("name"));
    nb::list axes;
    axes.append(new_columns);
    axes.append(index);
    nb::object block_tuple = nb::steal(PyList_AsTuple(blocks.ptr()));
    if (!block_tuple.is_valid()) throw_current();
    nb::object new_mgr = nb::borrow(a.block_manager)(block_tuple, axes, "verify_integrity"_a = false);
    nb::object out = nb::borrow(a.frame_from_mgr)(new_mgr, axes);
    return out.attr("__finalize__")(df);  // attrs and flags, as the frame carried them
}

// What `df[new] = df[column]` stores, in the form append_columns takes: a copy
// of the column's numpy array, or (for any other column kind) the column
// itself, which append_columns then assigns through __setitem__.
inline nb::object column_copy(nb::handle df, const char *column) {
    nb::object col = get_column(df, column);
    Api &a = api();
    if ((PyObject *)Py_TYPE(col.ptr()) == a.series_type) {
        nb::object values = getattr_fast(col, a.s_values);
        if ((PyObject *)Py_TYPE(values.ptr()) == a.ndarray_type) return values.attr("copy")();
    }
    return col;
}

// The frame itself when it has "close"; else a copy with "close" equal to
// "price"; else ValueError(message).
inline nb::object ensure_close(nb::handle df, const char *message) {
    if (has_column(df, "close")) return nb::borrow(df);
    if (has_column(df, "price")) {
        nb::object out = df.attr("copy")();
        return append_columns(out, {{"close", column_copy(out, "price")}});
    }
    raise_value_error(message);
}

// ---------------------------------------------------------------- parameters the kernels take as they are

// An exact int usable as a window length (1 .. 2**40).
inline bool kernel_window(nb::handle h, int64_t *out) {
    if (!PyLong_CheckExact(h.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (v < 1 || v > (1LL << 40)) return false;
    *out = v;
    return true;
}

// An exact float, or an exact int that converts to float without rounding,
// which numpy compares and multiplies exactly as that double.
inline bool kernel_real(nb::handle h, double *out) {
    if (PyFloat_CheckExact(h.ptr())) {
        *out = PyFloat_AS_DOUBLE(h.ptr());
        return true;
    }
    if (PyLong_CheckExact(h.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (v > (1LL << 53) || v < -(1LL << 53)) return false;
        *out = (double)v;
        return true;
    }
    return false;
}

// The numpy array behind column `key` of a plain frame, taken from its block
// manager without building the column's Series; invalid (and no error set)
// when the frame or the column does not allow that: a subclass, a missing
// column, duplicate labels, values that are not a numpy array.
inline nb::object column_array(nb::handle df, nb::handle key) {
    Api &a = api();
    if (!a.frame_type || (PyObject *)Py_TYPE(df.ptr()) != a.frame_type) return nb::object();
    auto refuse = [] {
        PyErr_Clear();
        return nb::object();
    };
    nb::object manager = nb::steal(PyObject_GetAttrString(df.ptr(), "_mgr"));
    if (!manager.is_valid()) return refuse();
    nb::object columns = nb::steal(PyObject_GetAttr(df.ptr(), a.s_columns));
    if (!columns.is_valid()) return refuse();
    nb::object at = nb::steal(PyObject_CallMethod(columns.ptr(), "get_loc", "O", key.ptr()));
    if (!at.is_valid()) return refuse();
    if (!PyLong_CheckExact(at.ptr())) return nb::object();  // duplicate labels: a slice or a mask
    nb::object values = nb::steal(PyObject_CallMethod(manager.ptr(), "iget_values", "O", at.ptr()));
    if (!values.is_valid()) return refuse();
    if ((PyObject *)Py_TYPE(values.ptr()) != a.ndarray_type) return nb::object();
    return values;
}

// The last value of a plain frame's float64 or int64 column (int64 converted as
// numpy's astype does), read from the array behind it in constant time; false
// when the column has no such array or no rows (the caller then asks pandas).
inline bool last_double(nb::handle df, nb::handle key, double &out) {
    nb::object values = column_array(df, key);
    if (!values.is_valid()) return false;
    Py_buffer buf;
    if (PyObject_GetBuffer(values.ptr(), &buf, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    std::string_view fmt(buf.format ? buf.format : "");
    bool is_f64 = fmt == "d", is_i64 = fmt == "l" || fmt == "q";
    bool ok = buf.ndim == 1 && buf.itemsize == 8 && (is_f64 || is_i64) && buf.shape[0] > 0;
    if (ok) {
        Py_ssize_t stride = buf.strides ? buf.strides[0] : 8;
        copy_as_f64((const char *)buf.buf + (buf.shape[0] - 1) * stride, 1, stride, is_i64, &out);
    }
    PyBuffer_Release(&buf);
    return ok;
}

// The float64 values of a frame's column by name, for kernels that read a
// column without building its Series: a plain frame hands over the numpy
// array behind the column (int64 converted as numpy's astype does); any other
// column (object, extension dtypes, duplicate names) is converted by pandas,
// `df[name].to_numpy(dtype="float64", na_value=nan)`. A missing column raises
// pandas' KeyError.
class FrameDoubles {
  public:
    FrameDoubles(nb::handle df, const char *name) {
        nb::object key = nb::str(name);
        if (!direct(df, key)) {
            PyErr_Clear();
            nb::object series = nb::steal(PyObject_GetItem(df.ptr(), key.ptr()));
            if (!series.is_valid()) throw_current();
            values_ = series.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = nb::float_(NAN));
            take_buffer(false);
        }
    }
    FrameDoubles(const FrameDoubles &) = delete;
    FrameDoubles &operator=(const FrameDoubles &) = delete;
    ~FrameDoubles() {
        if (has_buf_) PyBuffer_Release(&buf_);
    }
    double operator()(size_t i) const { return data_[i]; }
    size_t size() const { return n_; }

  private:
    bool direct(nb::handle df, nb::handle key) {
        values_ = column_array(df, key);
        return values_.is_valid() && take_buffer(true);
    }

    bool take_buffer(bool may_refuse) {
        if (PyObject_GetBuffer(values_.ptr(), &buf_, PyBUF_RECORDS_RO) < 0) {
            if (may_refuse) return false;
            throw_current();
        }
        has_buf_ = true;
        std::string_view fmt(buf_.format ? buf_.format : "");
        bool is_f64 = fmt == "d", is_i64 = fmt == "l" || fmt == "q";
        if (buf_.ndim != 1 || buf_.itemsize != 8 || !(is_f64 || is_i64)) {
            PyBuffer_Release(&buf_);
            has_buf_ = false;
            if (may_refuse) return false;
            raise_type_error("column values are not float64");
        }
        n_ = (size_t)buf_.shape[0];
        Py_ssize_t stride = buf_.strides ? buf_.strides[0] : 8;
        if (is_f64 && stride == 8) {
            data_ = (const double *)buf_.buf;
            return true;
        }
        conv_.resize(n_);
        copy_as_f64((const char *)buf_.buf, n_, stride, is_i64, conv_.data());
        data_ = conv_.data();
        return true;
    }

    nb::object values_;
    Py_buffer buf_{};
    bool has_buf_ = false;
    const double *data_ = nullptr;
    size_t n_ = 0;
    std::vector<double> conv_;
};

}  // namespace talvex::rt::pd
