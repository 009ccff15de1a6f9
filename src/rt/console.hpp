// Console output of the compiled modules: one writer, the host's
// talvex.utils.logger.write_console, so that every line reaches standard
// output (or the error stream) the same way as the host's log_line and a
// console that can no longer be written (a hung-up terminal, a pipe whose
// reader is gone, a closed stream) never turns into an error of whatever is
// being reported on, a run's shutdown above all.
#pragma once

#include <string>

#include "rt/rt.hpp"

namespace talvex::rt {

enum class Console { Out, Err };

// Write the Python text `text` as it is (no line break added) and flush.
inline void console_write(nb::handle text, Console stream = Console::Out) {
    import("talvex.utils.logger").attr("write_console")(text, stream == Console::Out ? "stdout" : "stderr");
}

// Write one line: `line` (UTF-8) and a line break.
inline void console_line(const std::string &line, Console stream = Console::Out) {
    std::string out = line + "\n";
    console_write(nb::str(out.data(), out.size()), stream);
}

}  // namespace talvex::rt
