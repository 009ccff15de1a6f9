// A logger for the WebSocket library that takes every token out of its lines:
// the library logs the request line, query included, at debug level, and a
// token travels in the query of the backend's stream URLs.
#pragma once

#include "core/redact.hpp"
#include "rt/rt.hpp"

namespace talvex::rt {

// logging.LoggerAdapter over the logger `name` whose records never carry a
// "token=" value. The adapter class is made once per module (named
// `<module>._RedactingLogger`).
inline nb::object redacting_logger(const char *module, const char *name = "websockets.client") {
    static PyObject *cls = nullptr;
    if (!cls) {
        nb::object logging = import("logging");
        nb::dict ns;
        ns["__doc__"] = "Logger adapter of a backend stream connection: the token never reaches a log record.";
        ns["log"] = wrap_method(
            nb::cpp_function(
                [](nb::handle self, nb::handle level, nb::handle msg, nb::args args, nb::kwargs kwargs) {
                    if (!arg_bool(self.attr("isEnabledFor")(level))) return;
                    nb::object text = nb::str(msg);
                    if (nb::len(args) > 0) {
                        nb::object fmt_args = args;
                        if (nb::len(args) == 1 && PyDict_Check(nb::handle(args[0]).ptr())) fmt_args = args[0];
                        nb::object formatted = nb::steal(PyUnicode_Format(text.ptr(), fmt_args.ptr()));
                        if (!formatted.is_valid()) throw_current();
                        text = formatted;
                    }
                    std::string clean = core::redact::token_params(nb::cast<std::string>(text));
                    self.attr("logger").attr("log")(level, nb::str(clean.data(), clean.size()), **kwargs);
                },
                nb::name("log")),
            module, "_RedactingLogger.log");
        nb::object made = make_class(module, "_RedactingLogger", nb::make_tuple(logging.attr("LoggerAdapter")), ns);
        cls = made.release().ptr();  // deliberately leaked: lives as long as the module
    }
    return nb::borrow(cls)(import("logging").attr("getLogger")(name));
}

}  // namespace talvex::rt
