// The boundary_conditions submodule.

#include <cstdint>
#include <tuple>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "boundary_conditions/attach.hpp"
#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/cable_api.hpp"
#include "boundary_conditions/pressure_cavity.hpp"
#include "boundary_conditions/spring_pin.hpp"
#include "boundary_conditions/stitch.hpp"
#include "boundary_conditions/surface_load.hpp"
#include "python/bindings.hpp"
#include "python/casters.hpp"
#include "python/handle_kind.hpp"
#include "python/py_world.hpp"

namespace nb = nanobind;

namespace quoril::python {

namespace bc = boundary_conditions;
using IndexList = std::vector<std::int32_t>;

// Exposes the boundary conditions through thin lambdas that resolve the World with use_world and
// forward to the boundary_conditions namespace. Most features follow one cycle: a call on a body
// creates an entity and returns it, setters change its command between steps, and getters read it
// back. stitch and attach are the exceptions, since they return nothing and cannot be adjusted
// here afterwards. taking_handle receives the kind of entity the wrapped function works on, so
// pins, loads, cavities and cables each have their own group of functions. No state is kept in
// this code.
void bind_boundary_conditions(nb::module_& m) {
    nb::module_ b = m.def_submodule("boundary_conditions",
                                    "Boundary conditions: Dirichlet (stitch, attach, soft pins) + Neumann (surface "
                                    "loads, pressure cavities) + cable actuation.");

    // The two bodies are not interchangeable: verts index the follower, and it is the follower
    // that gives up its DOFs. The vector caster refuses a Python integer that does not fit int32,
    // so no separate narrowing is needed for index lists.
    b.def(
        "stitch",
        taking_handle("boundary_conditions.stitch", kAnyBody,
            [](PyWorld& w, Entity follower, const IndexList& verts, Entity anchor) {
                bc::stitch(use_world(w), follower, verts, anchor);
            }),
        nb::arg("world"), nb::arg("follower"), nb::arg("verts"), nb::arg("anchor"),
        "Kinematically bond `verts` (indices into the follower mesh's vertices) of `follower` onto `anchor`: the "
        "bonded verts carry no DOFs and their elastic energy is lifted onto the anchor's DOFs. `follower` must be a "
        "FEM, shell, or rod body; `anchor` is any body whose module supplies an interpolating point prolongation "
        "(FEM, embedded, affine or shell). Call before the first world.step(). When contact is built it bars the "
        "follower-vs-anchor pair itself, since a coincident bonded interface diverges the barrier.");
    // stiffness is a plain spring constant per vertex, not scaled by volume as in pin_to_target.
    // At the default 1e6, a vertex 0.01 m away from its anchor point stores 0.5 * 1e6 * 0.0001 =
    // 50 J and is pulled with 10000 N.
    b.def(
        "attach",
        taking_handle("boundary_conditions.attach", kAnyBody,
            [](PyWorld& w, Entity follower, const IndexList& follower_verts, Entity anchor, double stiffness) {
                bc::attach(use_world(w), follower, follower_verts, anchor, stiffness);
            }),
        nb::arg("world"), nb::arg("follower"), nb::arg("follower_verts"), nb::arg("anchor"),
        nb::arg("stiffness") = 1000000.0,
        "Pin `follower_verts` (indices into the follower mesh's nodes) of `follower` to `anchor` with a stiff penalty "
        "spring (0.5*stiffness*sum|x_follower - x_anchor|^2). Unlike stitch, neither side's DOFs are eliminated -- "
        "the bond is an energy term, so it works when the bonded point is not itself a DOF (subspace x0+Bz, affine "
        "A x_bar + p). The follower must be a subspace body and bonds at its nodes; the anchor interpolates them at "
        "their rest positions and may be a FEM, affine, embedded, subspace or shell body (not a rod or MPM body). "
        "Replaces the old subspace.add_attachment. Call before the first world.step().");
    // Row i of targets belongs to nodes[i]. stiffness has no default because its effect depends on
    // nodal volume: 1e6 Pa on a node of 1e-6 m^3 acts as a spring of 1 N/m, so a 0.01 m offset
    // gives only 0.01 N. The returned pin is what the kPin functions below take.
    b.def(
        "pin_to_target",
        taking_handle("boundary_conditions.pin_to_target", kPinnable,
            [](PyWorld& w, Entity body, const IndexList& nodes, const Rows3& targets, double stiffness) {
                return bc::pin_to_target(use_world(w), body, nodes, targets.rows, stiffness);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("nodes"), nb::arg("targets"), nb::arg("stiffness"),
        "Pin `nodes` of `body` toward the matching rows of `targets` with the one-sided spring 0.5 * k * V_node * "
        "|x - t|^2, where V_node is the lumped nodal volume -- so `k` is a stiffness density (Pa) and the condition "
        "is mesh-resolution-independent. Works on any body whose vertices are nodal DOFs (FEM solid, shell, rod). "
        "Returns the pin entity. Use this when the body is also tracked by IPC contact -- hard Dirichlet would "
        "silently violate the barrier.");
    // Replaces all rows at once. They must follow the node order given to pin_to_target, which
    // pin_nodes reports, because a row carries no node index of its own.
    b.def(
        "set_pin_targets",
        taking_handle("boundary_conditions.set_pin_targets", kPin,
            [](PyWorld& w, Entity pin, const Rows3& targets) {
                bc::set_pin_targets(use_world(w), pin, targets.rows);
            }),
        nb::arg("world"), nb::arg("pin"), nb::arg("targets"),
        "Update a pin's targets, shape (len(nodes), 3). `pin` is a handle from pin_to_target. Takes effect on the "
        "next step.");
    b.def(
        "set_pin_stiffness",
        taking_handle("boundary_conditions.set_pin_stiffness", kPin,
            [](PyWorld& w, Entity pin, double stiffness) { bc::set_pin_stiffness(use_world(w), pin, stiffness); }),
        nb::arg("world"), nb::arg("pin"), nb::arg("stiffness"),
        "Update a pin's stiffness (Pa). Takes effect on the next step.");
    // Python receives a new list, so changing it does not alter the pin. Its order is the row
    // order of pin_targets and pin_forces.
    b.def(
        "pin_nodes",
        taking_handle("boundary_conditions.pin_nodes", kPin,
            [](PyWorld& w, Entity pin) { return IndexList(bc::pin_nodes(use_world(w), pin)); }),
        nb::arg("world"), nb::arg("pin"));
    // A copy, so writing into the returned array does not move the targets; set_pin_targets does.
    b.def(
        "pin_targets",
        taking_handle("boundary_conditions.pin_targets", kPin,
            [](PyWorld& w, Entity pin) { return RowMatX3d(bc::pin_targets(use_world(w), pin)); }),
        nb::arg("world"), nb::arg("pin"));
    b.def(
        "pin_stiffness",
        taking_handle("boundary_conditions.pin_stiffness", kPin,
            [](PyWorld& w, Entity pin) { return bc::pin_stiffness(use_world(w), pin); }),
        nb::arg("world"), nb::arg("pin"));
    // By the formula k * V * (x - t), the vectors point from target to node, opposite to the pull
    // the spring exerts on the node. A node that has drifted to +x of its target reports a
    // positive x component.
    b.def(
        "pin_forces",
        taking_handle("boundary_conditions.pin_forces", kPin,
            [](PyWorld& w, Entity pin) { return RowMatX3d(bc::pin_forces(use_world(w), pin)); }),
        nb::arg("world"), nb::arg("pin"),
        "Per-node spring force k * V * (x - t) from the last accepted step, as a (len(nodes), 3) array. Zero before "
        "the first step.");
    b.def(
        "pin_total_force",
        taking_handle("boundary_conditions.pin_total_force", kPin,
            [](PyWorld& w, Entity pin) {
                // Binding to a const reference works whether pin_forces returns a reference or a
                // temporary, whose life would then be extended to the end of the lambda. Nothing
                // refers to it after that.
                const RowMatX3d& f = bc::pin_forces(use_world(w), pin);
                // Starting from zero makes a pin with no rows report (0, 0, 0).
                double fx = 0.0, fy = 0.0, fz = 0.0;
                // This is a vector sum, so opposite forces cancel: rows (5, 0, 0) and (-5, 0, 0)
                // total zero although both nodes are strained. Use pin_forces to see the load on
                // single nodes.
                for (Eigen::Index i = 0; i < f.rows(); ++i) {
                    fx += f(i, 0);
                    fy += f(i, 1);
                    fz += f(i, 2);
                }
                // Becomes a plain Python tuple of floats, not an array like the per-node result.
                return std::make_tuple(fx, fy, fz);
            }),
        nb::arg("world"), nb::arg("pin"), "Sum of per-node forces for the given pin as a 3-tuple.");
    // Takes the body, not a pin, and so is not wrapped in taking_handle with kPin as its
    // neighbours are.
    b.def(
        "num_pins", [](PyWorld& w, Entity body) { return bc::num_pins(use_world(w), body); }, nb::arg("world"),
        nb::arg("body"), "Number of spring pins attached to a body.");
    // The load handle comes from attach_surface_load, registered further down; the order of
    // registration has no bearing on the order of calls in Python. To change one face, read
    // tractions, edit its row and pass the whole array back.
    b.def(
        "set_tractions",
        taking_handle("boundary_conditions.set_tractions", kLoad,
            [](PyWorld& w, Entity load, const RowMatX3d& tractions) {
                bc::set_tractions(use_world(w), load, tractions);
            }),
        nb::arg("world"), nb::arg("load"), nb::arg("tractions"),
        "Replace the load's whole field: `num_faces x 3`, row k the traction on `load_faces[k]`. Takes effect on "
        "the next step.");
    b.def(
        "tractions",
        taking_handle("boundary_conditions.tractions", kLoad,
            [](PyWorld& w, Entity load) { return RowMatX3d(bc::tractions(use_world(w), load)); }),
        nb::arg("world"), nb::arg("load"),
        "The load's current per-face tractions, `num_faces x 3` (Pa, world frame).");
    b.def(
        "num_loaded_faces",
        taking_handle("boundary_conditions.num_loaded_faces", kLoad,
            [](PyWorld& w, Entity load) { return bc::num_loaded_faces(use_world(w), load); }),
        nb::arg("world"), nb::arg("load"), "Faces the load's traction field spans (rows of `tractions`).");
    // With load_faces [4, 9], row 0 of tractions acts on face 4 and row 1 on face 9. As the rest
    // area is used, a traction of (0, 0, -100) Pa over 0.02 m^2 stays a 2 N downward force however
    // the body deforms.
    b.def(
        "attach_surface_load",
        taking_handle("boundary_conditions.attach_surface_load", kAnyBody,
            [](PyWorld& w, Entity body, IndexList load_faces, const RowMatX3d& tractions) {
                // The index list is taken by value so that it can be moved into the core without
                // another copy. It must not be read after this call.
                return bc::attach_surface_load(use_world(w), body, std::move(load_faces), tractions);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("load_faces"), nb::arg("tractions"),
        "Attach a Neumann surface load to `body`: prescribe per-face `tractions` (`|load_faces| x 3`, Pa, world "
        "frame; row k the traction on `load_faces[k]`) over `load_faces` (indices into the body's boundary-surface "
        "triangles). Use np.tile(t, (len(load_faces), 1)) for a load that is the same on every face. Dead load -- "
        "world-frame traction over the rest area, discretization-agnostic and contact-free. Call before the first "
        "step. Returns the load entity, a child of `body`; a body may carry several, each retargeted with "
        "boundary_conditions.set_tractions(world, load, ...).");
    // The default pressure of 0 adds no load, so a cavity can be created first and inflated later
    // with set_cavity_pressure. At 1000 Pa, a volume gain of 1e-4 m^3 lowers the potential by 0.1
    // J, which is what drives the walls outward.
    b.def(
        "add_pressure_cavity",
        taking_handle("boundary_conditions.add_pressure_cavity", kAnyBody,
            [](PyWorld& w, Entity body, IndexList faces, double pressure) {
                return bc::add_pressure_cavity(use_world(w), body, std::move(faces), pressure);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("faces"), nb::arg("pressure") = 0.0,
        "Drive the volume enclosed by `faces` (indices into the body's boundary-surface triangles, e.g. one "
        "component of quoril.triangle_components) with a gauge pressure (Pa): the conservative potential -pressure "
        "* V(x), a follower pressure on the cavity walls. The faces must close; an internal void of a solid and a "
        "closed shell both work, whichever way they are wound. Returns the cavity entity.");
    b.def(
        "set_cavity_pressure",
        taking_handle("boundary_conditions.set_cavity_pressure", kCavity,
            [](PyWorld& w, Entity cavity, double pressure) {
                bc::set_cavity_pressure(use_world(w), cavity, pressure);
            }),
        nb::arg("world"), nb::arg("cavity"), nb::arg("pressure"),
        "Set a cavity's gauge pressure (Pa). Takes effect on the next step.");
    // Unlike the pin and cable getters, which give zero or rest values before the first step, this
    // one raises, so a script that logs the volume has to step first.
    b.def(
        "cavity_volume",
        taking_handle("boundary_conditions.cavity_volume", kCavity,
            [](PyWorld& w, Entity cavity) { return bc::cavity_volume(use_world(w), cavity); }),
        nb::arg("world"), nb::arg("cavity"),
        "Volume (m^3) the cavity encloses at the last accepted step. Raises before the first step.");

    // Registered ahead of add_cable because the default for mode is converted to a Python object
    // when that def runs, which fails for an unregistered enum.
    nb::enum_<CableMode>(b, "CableMode")
        .value("Tension", CableMode::Tension)
        .value("Length", CableMode::Length);

    // The mode chosen here decides which setter works later: set_cable_tension for Tension,
    // set_cable_length for Length. stiffness matters only in Length mode, so changing it has no
    // effect on a Tension cable.
    b.def(
        "add_cable",
        taking_handle("boundary_conditions.add_cable", kAnyBody,
            [](PyWorld& w, Entity body, const RowMatX3d& points, CableMode mode, double stiffness) {
                return bc::add_cable(use_world(w), body, points, mode, stiffness);
            }),
        nb::arg("world"), nb::arg("body"), nb::arg("points"), nb::arg("mode") = CableMode::Tension,
        nb::arg("stiffness") = 10000.0,
        "Attach a cable (tendon) to `body` through rest-space `points` ((n >= 2, 3), meters, path order). Each point "
        "moves as the body interpolates it, so the cable can run through the interior or along the skin. FEM (any "
        "element), embedded, affine and subspace bodies take points inside their rest volume, shells points on their "
        "rest midsurface; rods and MPM carry no cable. `mode` (CableMode.Tension, the default, or CableMode.Length) "
        "is fixed for the cable's life. `stiffness` is its axial stiffness EA / L0 (N/m), read by the Length mode; "
        "the default is a 0.5 mm nylon tendon about 4 cm long. The cable starts slack: zero tension, or a target "
        "length equal to its rest length. Returns the cable entity.");
    // The pull is the same at any length: with T = 5 N, shortening the path by 0.01 m releases
    // 0.05 J wherever it starts.
    b.def(
        "set_cable_tension",
        taking_handle("boundary_conditions.set_cable_tension", kCable,
            [](PyWorld& w, Entity cable, double tension) { bc::set_cable_tension(use_world(w), cable, tension); }),
        nb::arg("world"), nb::arg("cable"), nb::arg("tension"),
        "Set a Tension cable's tension (N, >= 0): energy T * L. Takes effect on the next step; raises for a Length "
        "cable.");
    // Here the pull depends on the stretch. With k = 10000 N/m, a path of 0.30 m and a target of
    // 0.29 m, the tension is 100 N; at a path of 0.29 m or less it is zero, since the cable cannot
    // push.
    b.def(
        "set_cable_length",
        taking_handle("boundary_conditions.set_cable_length", kCable,
            [](PyWorld& w, Entity cable, double length) { bc::set_cable_length(use_world(w), cable, length); }),
        nb::arg("world"), nb::arg("cable"), nb::arg("length"),
        "Set a Length cable's target length (m): a winch sets its rest length to `length`, so energy 0.5 * k * "
        "max(L - length, 0)^2 with the cable's stiffness k; it goes slack once shorter. Takes effect on the next "
        "step; raises for a Tension cable.");
    // Lets a caller that holds only the handle pick the right setter, as the other one raises.
    b.def(
        "cable_mode",
        taking_handle("boundary_conditions.cable_mode", kCable,
            [](PyWorld& w, Entity cable) { return bc::cable_mode(use_world(w), cable); }),
        nb::arg("world"), nb::arg("cable"));
    b.def(
        "cable_length",
        taking_handle("boundary_conditions.cable_length", kCable,
            [](PyWorld& w, Entity cable) { return bc::cable_length(use_world(w), cable); }),
        nb::arg("world"), nb::arg("cable"),
        "Path length at the last accepted step (m); the rest length before the first.");
    // Reports the accepted step, so a value just passed to set_cable_tension does not show here
    // until a step has run. For a Length cable it is the force that results from the stretch.
    b.def(
        "cable_tension",
        taking_handle("boundary_conditions.cable_tension", kCable,
            [](PyWorld& w, Entity cable) { return bc::cable_tension(use_world(w), cable); }),
        nb::arg("world"), nb::arg("cable"), "Tension at the last accepted step (N); 0 before the first.");
    b.def(
        "cable_points",
        taking_handle("boundary_conditions.cable_points", kCable,
            [](PyWorld& w, Entity cable) { return bc::cable_points(use_world(w), cable); }),
        nb::arg("world"), nb::arg("cable"),
        "World positions of the cable points at the last accepted step, (n, 3); the rest points before the first.");
    // Counts by body, so it takes the body handle and not a cable.
    b.def(
        "num_cables", [](PyWorld& w, Entity body) { return bc::num_cables(use_world(w), body); }, nb::arg("world"),
        nb::arg("body"), "Number of cables attached to a body.");
}

}  // namespace quoril::python
