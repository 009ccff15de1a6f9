// Coroutine methods of the engine: a method without arguments whose body is
// a C++20 coroutine over the shared bridge, named as the method.
#pragma once

#include "engine.hpp"
#include "rt/pyco.hpp"

namespace talvex::cyclomat {

// Register `name` as `async def name(self)` running `body(self)`.
template <typename Body>
void coroutine_method(Members &members, const char *name, const char *doc, Body body) {
    std::string qualname = std::string(kClass) + "." + name;
    members.method(
        name, doc, {"self"}, 1, nb::tuple(),
        [body, name, qualname](nb::object self) -> rt::Coro {
            rt::Coro c = body(std::move(self));
            c.named(name, qualname.c_str());
            return c;
        },
        "self"_a.none());
}

}  // namespace talvex::cyclomat
