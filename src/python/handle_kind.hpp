#pragma once
// A handle of the wrong kind (a FEM body given to affine.set_velocity, a plane
// given to contact.set_body_friction) reaches the core's component lookup and
// comes back as the world's missing-component error, "Entity{<n>} has no
// <component>", which names neither the call nor the handle it wants.
// taking_handle wraps a binding so that this error carries a note (shown
// under the message in a traceback) naming both; the message itself stays
// the world's own words, which scripts may match.

#include <exception>
#include <string_view>
#include <utility>

namespace quoril::python {

// Called inside a catch block, with the GIL held: rethrows the exception in
// flight unchanged, except that a missing-component error becomes the same
// Python exception with the note "<call> takes <takes>".
[[noreturn]] void rethrow_naming_handle(std::string_view call, std::string_view takes);

namespace detail {
template <class Fn, class R, class... Args>
auto taking_handle(const char* call, const char* takes, Fn fn, R (Fn::*)(Args...) const) {
    return [call, takes, fn = std::move(fn)](Args... args) -> R {
        try {
            return fn(std::forward<Args>(args)...);
        } catch (...) {
            rethrow_naming_handle(call, takes);
        }
    };
}
}  // namespace detail

// What each kind of call takes, for `takes`.
inline constexpr const char* kAnyBody =
    "a body's handle, from a function that adds one (fem.add_hex_solid, affine.add_affine_body, shells.add_shell, "
    "...), not that of a plane, a wall, a joint, a muscle or a pin";
inline constexpr const char* kFrictionBody =
    "a body's handle, from a function that adds one (fem.add_hex_solid, affine.add_affine_body, shells.add_shell, "
    "...); a plane or a wall takes its coefficient from contact.add_plane or contact.add_wall";
inline constexpr const char* kSolid =
    "a solid's handle, from fem.add_hex_solid, fem.add_tet_solid or embedded.add_embedded_solid";
inline constexpr const char* kAffineBody = "an affine body's handle, from affine.add_affine_body";
inline constexpr const char* kJoint =
    "a joint's handle, from affine.add_spherical_joint, add_revolute_joint, add_fixed_joint or add_prismatic_joint";
inline constexpr const char* kActuator = "an actuator's handle, from affine.add_actuator";
inline constexpr const char* kLineMuscle = "a line muscle's handle, from affine.add_line_muscle";
inline constexpr const char* kShell = "a shell's handle, from shells.add_shell";
inline constexpr const char* kRod = "a rod's handle, from rods.add_rod";
inline constexpr const char* kRodMuscle = "a rod muscle's handle, from rods.add_rod_muscle";
inline constexpr const char* kWeakPinned =
    "the handle of an embedded body that embedded.attach_weak_pin was given";
inline constexpr const char* kPinnable =
    "the handle of a FEM solid, embedded solid, shell or rod (from fem.add_hex_solid, fem.add_tet_solid, "
    "embedded.add_embedded_solid, shells.add_shell or rods.add_rod)";
inline constexpr const char* kPin = "a pin's handle, from boundary_conditions.pin_to_target";
inline constexpr const char* kLoad = "a surface load's handle, from boundary_conditions.attach_surface_load";
inline constexpr const char* kCavity = "a pressure cavity's handle, from boundary_conditions.add_pressure_cavity";
inline constexpr const char* kCable = "a cable's handle, from boundary_conditions.add_cable";
inline constexpr const char* kSubspaceBody =
    "a subspace body's handle, from subspace.add_hex_body or subspace.add_tet_body";
inline constexpr const char* kSubspaceMuscle = "a subspace muscle's handle, from subspace.add_muscle";

// fn with the same parameters and result; `call` is the Python name
// ("affine.set_velocity"), `takes` what its handle must be ("an affine body's
// handle, from affine.add_affine_body").
template <class Fn>
auto taking_handle(const char* call, const char* takes, Fn fn) {
    return detail::taking_handle(call, takes, std::move(fn), &Fn::operator());
}

}  // namespace quoril::python
