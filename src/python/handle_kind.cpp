#include "python/handle_kind.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace quoril::python {

namespace {

// "Entity{<digits>} has no ", the core's words for a handle without the component a call reads.
bool missing_component(std::string_view what) {
    constexpr std::string_view head = "Entity{";
    constexpr std::string_view tail = "} has no ";
    if (what.substr(0, head.size()) != head) return false;
    std::size_t i = head.size();
    const std::size_t digits = i;
    while (i < what.size() && std::isdigit(static_cast<unsigned char>(what[i]))) ++i;
    return i > digits && what.substr(i, tail.size()) == tail;
}

// Sets `type`(what) with the note as the raised Python exception and leaves
// through nanobind, which hands it to the caller as it stands.
[[noreturn]] void raise_with_note(PyObject* type, const char* what, std::string_view call, std::string_view takes) {
    std::string note(call);
    note += " takes ";
    note += takes;
    nb::object exc = nb::steal(PyObject_CallFunction(type, "s", what));
    if (!exc.is_valid()) throw nb::python_error();
    nb::object added = nb::steal(PyObject_CallMethod(exc.ptr(), "add_note", "s", note.c_str()));
    if (!added.is_valid()) throw nb::python_error();
    PyErr_SetObject(type, exc.ptr());
    throw nb::python_error();
}

}  // namespace

void rethrow_naming_handle(std::string_view call, std::string_view takes) {
    try {
        throw;
    } catch (const std::invalid_argument& e) {
        if (missing_component(e.what())) raise_with_note(PyExc_ValueError, e.what(), call, takes);
        throw;
    } catch (const std::runtime_error& e) {
        if (missing_component(e.what())) raise_with_note(PyExc_RuntimeError, e.what(), call, takes);
        throw;
    }
}

}  // namespace quoril::python
