// File clean-up: delete the regular files that glob patterns reach (relative
// patterns are read from the working directory) and report them; directories
// are never deleted. `run_default_cleanup` clears run logs' CSV files,
// temporary and cache files, compiled-module caches and the data directory's
// CSV and JSON files.
//
// A relative pattern never deletes a file whose real location lies outside
// the working directory (a `**` walk does not follow a link out of it), and a
// link loop cannot make a walk run away: see core/globwalk.hpp.
#include "core/globwalk.hpp"
#include "rt/pyargs.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::cleanup {
constexpr const char *kModule = "talvex.utils.cleanup";
constexpr const char *kDefaultPatterns[] = {"logs/**/*.csv", "**/*.tmp",    "**/*.cache",
                                            "**/__pycache__/**", "data/*.csv", "data/*.json"};

rt::Globals G;

// os.fsencode(text) as a C++ string; false (error cleared) when the text
// cannot be encoded or holds a NUL, which no file name can.
static bool fs_bytes(nb::handle text, std::string &out) {
    PyObject *bytes = nullptr;
    if (PyBytes_Check(text.ptr())) {
        bytes = Py_NewRef(text.ptr());
    } else {
        bytes = PyUnicode_EncodeFSDefault(text.ptr());
        if (!bytes) {
            PyErr_Clear();
            return false;
        }
    }
    out.assign(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out.find('\0') == std::string::npos;
}

static nb::list remove_globs(nb::handle patterns) {
    rt::check_list("patterns", patterns);
    nb::object os = G.get("os");
    nb::list removed;
    // The list may change while we work on it (it is the caller's): index it afresh.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.ptr()); ++i) {
        nb::object pattern = nb::borrow(PyList_GET_ITEM(patterns.ptr(), i));
        bool as_bytes = PyBytes_Check(pattern.ptr());
        if (!as_bytes && !PyUnicode_Check(pattern.ptr())) {
            // Not a pattern text (a path object, a number, None): the host's
            // glob refuses it with its own error, which reaches the caller.
            G.get("glob").attr("glob")(pattern, "recursive"_a = true);
            rt::raise_arg_type("patterns", "str", pattern);
        }
        std::string text;
        bool native = fs_bytes(pattern, text);
        bool relative = as_bytes ? PyBytes_GET_SIZE(pattern.ptr()) == 0 || PyBytes_AS_STRING(pattern.ptr())[0] != '/'
                                 : PyUnicode_GET_LENGTH(pattern.ptr()) == 0 ||
                                       PyUnicode_READ_CHAR(pattern.ptr(), 0) != '/';

        // A pattern the file system cannot take as it stands (a NUL, a lone
        // surrogate) is expanded by the host's glob, whose errors reach the
        // caller; the paths it finds are deleted under the same rules.
        std::vector<std::string> found;
        std::vector<nb::object> found_as_given;
        if (!native) {
            nb::object paths = G.get("glob").attr("glob")(pattern, "recursive"_a = true);
            for (nb::handle p : paths) {
                std::string b;
                if (!fs_bytes(p, b)) continue;
                found.push_back(std::move(b));
                found_as_given.push_back(nb::borrow(p));
            }
        }

        std::vector<size_t> deleted_at;  // indices into `found` (host expansion)
        std::vector<std::string> deleted = rt::without_gil([&] {
            namespace gw = core::globwalk;
            std::optional<std::string> root;
            if (relative) {
                root = gw::real_path(".");
                if (!root) return std::vector<std::string>{};  // working directory gone
            }
            gw::Remover remover(root);
            std::vector<std::string> done;
            if (!native) {
                for (size_t k = 0; k < found.size(); ++k)
                    if (remover.remove_file(found[k])) deleted_at.push_back(k);
                return done;
            }
            gw::Glob glob(root);
            for (const auto &p : glob.expand(text))
                if (remover.remove_file(p)) done.push_back(p);
            return done;
        });
        for (size_t k : deleted_at) removed.append(found_as_given[k]);
        for (const auto &p : deleted) {
            nb::bytes b(p.data(), p.size());
            removed.append(as_bytes ? nb::object(b) : os.attr("fsdecode")(b));
        }
    }
    return removed;
}

static nb::object run_default_cleanup() {
    nb::list patterns;
    for (const char *p : kDefaultPatterns) patterns.append(p);
    nb::object removed = G.get("remove_globs")(patterns);
    // The declared result is a list, whatever `remove_globs` has been rebound to.
    if (!PyList_CheckExact(removed.ptr())) rt::raise_type_error("Expected list, got " + rt::py_type_name(removed));
    return removed;
}

}  // namespace talvex::cleanup

NB_MODULE(cleanup, m) {
    using namespace talvex;
    using namespace talvex::cleanup;
    m.doc() = "Delete the files that glob patterns reach (never directories) and list them.";
    G.bind(m);
    m.attr("os") = rt::import("os");
    m.attr("glob") = rt::import("glob");

    // Bound as Python functions are (same call errors, inspect.signature).
    m.attr("remove_globs") = rt::signed_function(
        nb::cpp_function(&remove_globs, nb::name("remove_globs"), "patterns"_a.none()), "remove_globs",
        {"patterns"}, 1, nb::tuple(), kModule,
        "Delete every regular file (or link to one: the link) that the patterns reach, expanded recursively "
        "('**' spans directory levels; hidden names are skipped unless the pattern names them). Returns the "
        "deleted paths in the patterns' form, in order of deletion. Files that cannot be deleted are skipped; "
        "relative patterns never delete files whose real location lies outside the working directory.");
    m.attr("run_default_cleanup") = rt::signed_function(
        nb::cpp_function(&run_default_cleanup, nb::name("run_default_cleanup")), "run_default_cleanup", {}, 0,
        nb::tuple(), kModule,
        "remove_globs with 'logs/**/*.csv', '**/*.tmp', '**/*.cache', '**/__pycache__/**', 'data/*.csv' and "
        "'data/*.json'.");
    m.attr("__all__") = nb::make_tuple("remove_globs", "run_default_cleanup");
}
