#pragma once
// Bool-returning overrides of Python subclasses of the observers.

#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

// Inside a trampoline method: a Python override's answer taken as Python's
// truth value (1, a NumPy bool, a non-empty list all count), as an `if`
// would take it; without an override, the base answer.
#define QUORIL_OVERRIDE_TRUTH(func)                                                            \
    constexpr uint64_t nb_hash = nanobind::detail::str_hash(#func);                            \
    nanobind::detail::ticket nb_ticket(nb_trampoline, #func, nb_hash, false);                  \
    if (nb_ticket.key.is_valid()) {                                                            \
        const nanobind::object answer = nb_trampoline.base().attr(nb_ticket.key)();            \
        const int truth = PyObject_IsTrue(answer.ptr());                                       \
        if (truth < 0) nanobind::raise_python_error();                                         \
        return truth != 0;                                                                     \
    }                                                                                          \
    return NBBase::func()
