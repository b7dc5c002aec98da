#pragma once
// The Python World: the core world plus a flag that is set while a step() of
// it runs, so that a second thread (or an observer re-entering the world)
// gets a clear error instead of a data race.

#include <atomic>
#include <stdexcept>
#include <utility>

#include "core/world.hpp"

namespace quoril::python {

struct PyWorld : World {
    explicit PyWorld(World&& w) : World(std::move(w)) {}
    std::atomic<bool> stepping{false};
};

// The world, or std::runtime_error while one of its steps is running. Every
// binding that reads or edits a world goes through here with the interpreter
// lock held; step() sets the flag under the same lock.
inline World& use_world(PyWorld& w) {
    if (w.stepping.load())
        throw std::runtime_error(
            "World: this world is inside step(); use a world from one thread at a time and do not call back into "
            "it from an observer");
    return w;
}

}  // namespace quoril::python
