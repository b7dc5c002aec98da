#pragma once
// Helpers of the world-side contact tests: exact-message checks, small FEM
// bodies, and hand-made contact surfaces.

#include <cstdint>
#include <functional>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "core/material_model.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "fem/solid_api.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/mesh.hpp"

namespace quoril::test {

// Runs f and expects an exception of exactly type E (not merely derived)
// carrying msg.
template <class E>
void expect_throw(const std::function<void()>& f, const std::string& msg) {
    try {
        f();
        ADD_FAILURE() << "expected an exception: " << msg;
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << e.what();
        EXPECT_EQ(std::string(e.what()), msg);
    }
}

// A unit hex solid at origin.
inline Entity add_cube(World& world, const Eigen::Vector3d& origin = Eigen::Vector3d::Zero(),
                       double friction_mu = 0.0) {
    const HexMesh mesh = make_beam_hex_mesh(Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(1, 1, 1), origin);
    return fem::add_hex_solid(world, mesh, StableNeoHookean(LameParams{1e4, 4e4}), 1000.0, ElementOrder::Linear,
                              false, friction_mu);
}

// A surface whose single point follows node 0 of block `block`.
inline ContactSurface deformable_surface(Entity owner, std::int32_t block = 0, bool affine = false) {
    ContactSurface s;
    s.mesh.V = RowMatX3d::Zero(1, 3);
    s.lift.num_points = 1;
    s.lift.row_starts = {0, 1};
    s.lift.entries.push_back(LiftEntry{0, 1.0, Eigen::Vector3d::Zero()});
    s.parent_block_id = block;
    s.affine = affine;
    s.owner = owner;
    return s;
}

// A surface of one fixed point and no block.
inline ContactSurface static_surface(Entity owner) {
    ContactSurface s;
    s.mesh.V = RowMatX3d::Zero(1, 3);
    s.lift.num_points = 1;
    s.lift.row_starts = {0, 0};
    s.lift.vertex_const.push_back(Eigen::Vector3d::Zero());
    s.owner = owner;
    return s;
}

inline Entity ent(std::uint32_t index) { return make_entity(index, 0); }

}  // namespace quoril::test
