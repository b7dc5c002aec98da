#pragma once
// Whether the contact surfaces can start a simulation where they are. A moving
// point at or behind a plane would be held there by an infinite barrier or
// fall through it, and two surfaces that already pass through each other (or
// lie within their contact offsets) can never be separated by the solve; both
// are refused with the bodies named instead.

#include <Eigen/Core>

namespace quoril::contact {

class IpcContactTerm;

// X: the n x 3 surface positions, with the term's contact sets refreshed at
// them (positions, stencil sets). Throws std::invalid_argument naming the
// bodies, in this order of tests:
// - a moving point whose signed distance to a plane is not above its offset;
// - an edge passing through (or touching) a face of a surface it may collide
//   with, unless both belong to one connected piece that meets the same way at
//   rest;
// - an active stencil whose squared distance is not above its squared offset.
void check_contact_start_state(const IpcContactTerm& term, const Eigen::MatrixXd& X);

// Whether segment pq passes through or touches triangle abc (a segment lying
// in the triangle's plane counts as missing it).
bool segment_meets_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& q, const Eigen::Vector3d& a,
                            const Eigen::Vector3d& b, const Eigen::Vector3d& c);

}  // namespace quoril::contact
