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
#include "rt/fspath.hpp"
#include "rt/rt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace talvex::cleanup {
constexpr const char *kModule = "talvex.utils.cleanup";
constexpr const char *kDefaultPatterns[] = {"logs/**/*.csv", "**/*.tmp",    "**/*.cache",
                                            "**/__pycache__/**", "data/*.csv", "data/*.json"};

rt::Globals G;

static nb::list remove_globs(nb::handle patterns) {
    rt::check_list("patterns", patterns);
    nb::object os = G.get("os");
    nb::list removed;
    // The list may change while we work on it (it is the caller's): index it afresh.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.ptr()); ++i) {
        nb::object pattern = nb::borrow(PyList_GET_ITEM(patterns.ptr(), i));
        nb::object path = os.attr("fspath")(pattern);
        bool as_bytes = PyBytes_Check(path.ptr());
        std::string text = rt::fs_path(path);  // ValueError on an embedded NUL

        std::vector<std::string> deleted = rt::without_gil([&] {
            namespace gw = core::globwalk;
            std::optional<std::string> root;
            if (text.empty() || text[0] != '/') {
                root = gw::real_path(".");
                if (!root) return std::vector<std::string>{};  // working directory gone
            }
            gw::Glob glob(root);
            gw::Remover remover(root);
            std::vector<std::string> done;
            for (const auto &p : glob.expand(text))
                if (remover.remove_file(p)) done.push_back(p);
            return done;
        });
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
    return G.get("remove_globs")(patterns);
}

}  // namespace talvex::cleanup

NB_MODULE(cleanup, m) {
    using namespace talvex;
    using namespace talvex::cleanup;
    m.doc() = "Delete the files that glob patterns reach (never directories) and list them.";
    G.bind(m);
    m.attr("os") = rt::import("os");
    m.attr("glob") = rt::import("glob");

    auto def = [&](const char *name, auto fn, const char *doc, auto... extra) {
        nb::object f = nb::cpp_function(fn, nb::name(name), extra...);
        m.attr(name) = rt::wrap_method(f, kModule, name, doc);
    };
    def("remove_globs", &remove_globs,
        "Delete every regular file (or link to one: the link) that the patterns reach, expanded recursively "
        "('**' spans directory levels; hidden names are skipped unless the pattern names them). Returns the "
        "deleted paths in the patterns' form, in order of deletion. Files that cannot be deleted are skipped; "
        "relative patterns never delete files whose real location lies outside the working directory.",
        "patterns"_a.none());
    def("run_default_cleanup", &run_default_cleanup,
        "remove_globs with 'logs/**/*.csv', '**/*.tmp', '**/*.cache', '**/__pycache__/**', 'data/*.csv' and "
        "'data/*.json'.");
    m.attr("__all__") = nb::make_tuple("remove_globs", "run_default_cleanup");
}
