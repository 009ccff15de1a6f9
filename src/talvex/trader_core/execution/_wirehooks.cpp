// Placeholder module: reserved for execution hooks; it carries only its docstring.
#include <nanobind/nanobind.h>

NB_MODULE(_wirehooks, m) {
    m.doc() = "Reserved placeholder of the execution package; it defines no names.";
}
