// The extension module's entry point and its module functions.

#include <set>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/set.h>
#include <nanobind/stl/string.h>

#include "core/thread_control.hpp"
#include "python/bindings.hpp"

namespace nb = nanobind;

namespace {

const char* const kSetMaxThreadsDoc =
    "Cap the worker-thread count for this process. Unset by default, so a lone simulation uses every core. Set 1 "
    "when running N independent simulations in parallel (one per process, or one per thread since step() releases "
    "the GIL): their internal parallelism otherwise oversubscribes the machine and the pool loses most of what it "
    "gained. Takes effect on the next parallel region, so it can be raised or lowered at any time.";

void init_module(nb::module_& m) {
    m.doc() = "Quoril \u2014 a modular physics simulation library";

    m.def("library_version", [] { return std::string("0.1.0"); },
          "Return the Quoril library version as a string.");
    m.def(
        "capabilities",
        [] {
            // A hand-kept list of literals: nothing ties it to the modules bound below, so adding
            // or removing a feature means editing it here too.
            return std::set<std::string>{"fem",      "shells", "contact", "mpm",  "embedded",
                                         "subspace", "affine", "rods",    "boundary_conditions"};
        },
        "Return the feature capabilities compiled into this build.");
    m.def("set_max_threads", [](std::int32_t num_threads) { quoril::set_max_threads(num_threads); },
          nb::arg("num_threads"), kSetMaxThreadsDoc);
    m.def("get_max_threads", [] { return quoril::get_max_threads(); },
          "Worker threads currently available -- the machine's concurrency unless `set_max_threads` lowered it.");

    // Default argument values are converted to Python objects while a function is being bound, so
    // a type used as a default must be registered before that; keep the core classes ahead of the
    // submodules.
    quoril::python::bind_core_classes(m);
    quoril::python::bind_submodules(m);
}

}  // namespace

NB_MODULE(_quoril, m) {
    try {
        init_module(m);
    } catch (const nb::python_error&) {
        // nb::python_error is itself a std::exception, so this handler has to stand first for an
        // error raised by Python to keep its own type. The handler below turns other standard
        // exceptions into ImportError with the same message.
        throw;
    } catch (const std::exception& e) {
        throw nb::import_error(e.what());
    }
}
