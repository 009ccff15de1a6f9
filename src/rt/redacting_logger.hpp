// Keeping a stream's token out of log lines: the secret forms of a token, the
// masking of a text, and a logger for the WebSocket library that applies it
// to every record. The library logs the request line (query and token
// included) and, at debug level, frame texts that it shortens, which can cut
// off "token=" and leave only the tail of the value.
#pragma once

#include "core/redact.hpp"
#include "rt/rt.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace talvex::rt {

// The texts a token can appear as: trimmed as sent, and percent-encoded as it
// travels in a URL query. Nothing for none or a blank token.
inline std::vector<std::string> secret_forms(nb::handle token) {
    std::vector<std::string> out;
    if (!PyUnicode_Check(token.ptr())) return out;
    nb::object trimmed = token.attr("strip")();
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) == 0) return out;
    out.push_back(shown_text(trimmed));
    nb::object quoted = import("urllib.parse").attr("quote")(trimmed, "safe"_a = "");
    std::string q = shown_text(quoted);
    if (q != out.front()) out.push_back(q);
    return out;
}

// `text` as `owner` may log it: its token (the `token` attribute, when it has
// one) masked by core::redact::mask, and every "token=" value too.
inline std::string mask_for(nb::handle owner, std::string_view text) {
    std::vector<std::string> forms;
    if (owner.is_valid()) {
        PyObject *token = PyObject_GetAttrString(owner.ptr(), "token");
        if (token) {
            forms = secret_forms(token);
            Py_DECREF(token);
        } else {
            PyErr_Clear();
        }
    }
    return core::redact::mask(text, forms);
}

// logging.LoggerAdapter over the logger `name` whose records never carry the
// token: its value, any run of 8 or more of its characters, and every
// "token=" value are masked in the formatted message and in the text of an
// attached exception (which is then written into the message). The adapter
// class is made once per module (named `<module>._RedactingLogger`).
inline nb::object redacting_logger(const char *module, nb::handle token, const char *name = "websockets.client") {
    static PyObject *cls = nullptr;
    if (!cls) {
        nb::object logging = import("logging");
        nb::dict ns;
        ns["__doc__"] = "Logger adapter of a backend stream connection: the token never reaches a log record.";
        ns["log"] = wrap_method(
            nb::cpp_function(
                [](nb::handle self, nb::handle level, nb::handle msg, nb::args args, nb::kwargs kwargs) {
                    if (!arg_bool(self.attr("isEnabledFor")(level))) return;
                    std::vector<std::string> secrets;
                    for (nb::handle s : nb::object(self.attr("_secrets"))) secrets.push_back(shown_text(s));
                    std::string text = str_of(msg);
                    if (nb::len(args) > 0) {
                        nb::object fmt_args = args;
                        if (nb::len(args) == 1 && PyDict_Check(nb::handle(args[0]).ptr()) && arg_bool(args[0]))
                            fmt_args = args[0];
                        nb::object fmt = nb::str(msg);
                        PyObject *formatted = PyUnicode_Format(fmt.ptr(), fmt_args.ptr());
                        if (formatted) {
                            text = shown_text(formatted);
                            Py_DECREF(formatted);
                        } else {  // as logging would show a bad format: the message and its arguments
                            PyErr_Clear();
                            text += " " + str_of(nb::repr(args));
                        }
                    }
                    // An exception's text may carry the token too: written into the
                    // message, masked, instead of being attached to the record.
                    nb::object exc_info = kwargs.contains("exc_info") ? nb::object(kwargs["exc_info"]) : nb::none();
                    if (arg_bool(exc_info)) {
                        nb::object tb = import("traceback");
                        nb::object lines;
                        if (PyExceptionInstance_Check(exc_info.ptr()))
                            lines = tb.attr("format_exception")(nb::borrow((PyObject *)Py_TYPE(exc_info.ptr())),
                                                                exc_info, exc_info.attr("__traceback__"));
                        else if (PyTuple_Check(exc_info.ptr()))
                            lines = tb.attr("format_exception")(*exc_info);
                        else
                            lines = tb.attr("format_exc")();
                        text += "\n" + str_of(nb::str("").attr("join")(lines));
                        if (!text.empty() && text.back() == '\n') text.pop_back();
                    }
                    if (kwargs.contains("exc_info")) PyDict_DelItemString(kwargs.ptr(), "exc_info");
                    std::string clean = core::redact::mask(text, secrets);
                    self.attr("logger").attr("log")(level, nb::str(clean.data(), clean.size()), **kwargs);
                },
                nb::name("log")),
            module, "_RedactingLogger.log");
        nb::object made = make_class(module, "_RedactingLogger", nb::make_tuple(logging.attr("LoggerAdapter")), ns);
        cls = made.release().ptr();  // deliberately leaked: lives as long as the module
    }
    nb::object adapter = nb::borrow(cls)(import("logging").attr("getLogger")(name), nb::dict());
    nb::list secrets;
    for (const std::string &s : secret_forms(token)) secrets.append(nb::str(s.data(), s.size()));
    adapter.attr("_secrets") = nb::tuple(secrets);
    return adapter;
}

}  // namespace talvex::rt
