/*
 * Evaluates the bending penalty at interior vertices and hands its energy, gradient and Hessian to
 * the solver. The free functions work on three points: they share one kinematics record, and both
 * derivatives also use the Jacobian of kappa. RodBendTerm runs them in parallel over the host's
 * stencils, reading positions from one segment of the solver vector. Each element writes only its
 * own slots; forces are then gathered per node, while Hessian blocks go straight to the
 * accumulator. The term keeps pointers into the host, which must outlive it.
 */
#include "rods/rod_bend_term.hpp"

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "rods/translation_free_projection.hpp"
#include "rods/rod_element_loops.hpp"

namespace quoril::rods {
namespace {

using Mat39 = Eigen::Matrix<double, 3, 9>;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// Cross product as a matrix: cross_matrix(v) * u equals v x u. The derivative of e x f is
// therefore -cross_matrix(f) with respect to e and cross_matrix(e) with respect to f.
Eigen::Matrix3d cross_matrix(const Eigen::Vector3d& v) {
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

struct BendKinematics {
    Eigen::Vector3d e, f, kappa;
    double le, lf, q;
};

// For e = (1, 0, 0) and f = (0, 1, 0), q is 1 and kappa is (0, 0, 2); a straight pair gives zero.
// The length of kappa is 2 tan(angle / 2), so it grows without bound as the edges fold back and q
// tends to zero. Both edges need a nonzero length.
BendKinematics kinematics(const Eigen::Vector3d& xa, const Eigen::Vector3d& xb, const Eigen::Vector3d& xc) {
    BendKinematics k;
    k.e = xb - xa;
    k.f = xc - xb;
    k.le = k.e.norm();
    k.lf = k.f.norm();
    k.q = k.le * k.lf + k.e.dot(k.f);
    k.kappa = 2.0 * k.e.cross(k.f) / k.q;
    return k;
}

// d kappa / d(xa, xb, xc).
Mat39 jacobian(const BendKinematics& k) {
    // ge and gf are the gradients of q in e and f; the quotient rule on 2 (e x f) / q then gives
    // dke and dkf.
    const Eigen::Vector3d ge = (k.lf / k.le) * k.e + k.f;
    const Eigen::Vector3d gf = (k.le / k.lf) * k.f + k.e;
    const Eigen::Matrix3d dke = (-2.0 * cross_matrix(k.f) - k.kappa * ge.transpose()) / k.q;
    const Eigen::Matrix3d dkf = (2.0 * cross_matrix(k.e) - k.kappa * gf.transpose()) / k.q;
    Mat39 J;
    // Since e = xb - xa and f = xc - xb, the middle vertex takes part in both edges. The three
    // blocks sum to zero, so shifting all points together leaves kappa unchanged.
    J.block<3, 3>(0, 0) = -dke;
    J.block<3, 3>(0, 3) = dke - dkf;
    J.block<3, 3>(0, 6) = dkf;
    return J;
}

}  // namespace

double rod_bend_energy(const Eigen::Vector3d& xa, const Eigen::Vector3d& xb, const Eigen::Vector3d& xc,
                       const RodBendElement& element) {
    const BendKinematics k = kinematics(xa, xb, xc);
    const Eigen::Vector3d rv = k.kappa - element.rest_curvature_binormal;
    return element.stiffness / (element.voronoi_length * 2.0) * rv.squaredNorm();
}

void rod_bend_gradient(const Eigen::Vector3d& xa, const Eigen::Vector3d& xb, const Eigen::Vector3d& xc,
                       const RodBendElement& element, Vec9& gradient) {
    const BendKinematics k = kinematics(xa, xb, xc);
    const Eigen::Vector3d rv = k.kappa - element.rest_curvature_binormal;
    // Differentiating the square cancels the 1/2 of the energy, so this weight is twice the one
    // used there. The result overwrites gradient rather than adding to it.
    const double w = element.stiffness / element.voronoi_length;
    gradient = w * (jacobian(k).transpose() * rv);
}

void rod_bend_hessian(const Eigen::Vector3d& xa, const Eigen::Vector3d& xb, const Eigen::Vector3d& xc,
                      const RodBendElement& element, bool project, Mat9& H) {
    const BendKinematics k = kinematics(xa, xb, xc);
    const Eigen::Vector3d rv = k.kappa - element.rest_curvature_binormal;
    const double w = element.stiffness / element.voronoi_length;
    const Mat39 J = jacobian(k);

    // phi(e, f) = rv . kappa = Nm / q with Nm = 2 rv . (e x f), rv held fixed.
    const Eigen::Vector3d te = k.e / k.le, tf = k.f / k.lf;
    // Besides J^T J the Hessian needs the second derivatives of kappa weighted by rv. Holding rv
    // fixed reduces them to the Hessian of one scalar, so no third-order tensor is formed.
    const double Nm = 2.0 * rv.dot(k.e.cross(k.f));
    Vec6 dN, dq;
    dN << 2.0 * k.f.cross(rv), 2.0 * rv.cross(k.e);
    dq << (k.lf / k.le) * k.e + k.f, (k.le / k.lf) * k.f + k.e;
    Mat6 ddN = Mat6::Zero();
    // Nm is linear in e and in f separately, so only the mixed blocks are nonzero.
    ddN.block<3, 3>(0, 3) = -2.0 * cross_matrix(rv);
    ddN.block<3, 3>(3, 0) = ddN.block<3, 3>(0, 3).transpose();
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    Mat6 ddq;
    ddq.block<3, 3>(0, 0) = (k.lf / k.le) * (I - te * te.transpose());
    ddq.block<3, 3>(3, 3) = (k.le / k.lf) * (I - tf * tf.transpose());
    ddq.block<3, 3>(0, 3) = te * tf.transpose() + I;
    ddq.block<3, 3>(3, 0) = ddq.block<3, 3>(0, 3).transpose();
    const double q = k.q;
    const Mat6 M = ddN / q - (dN * dq.transpose() + dq * dN.transpose()) / (q * q) +
                   (2.0 * Nm / (q * q * q)) * (dq * dq.transpose()) - (Nm / (q * q)) * ddq;

    // (e, f) = Dm (xa, xb, xc).
    Eigen::Matrix<double, 6, 9> Dm = Eigen::Matrix<double, 6, 9>::Zero();
    Dm.block<3, 3>(0, 0) = -I;
    Dm.block<3, 3>(0, 3) = I;
    Dm.block<3, 3>(3, 3) = -I;
    Dm.block<3, 3>(3, 6) = I;
    // At the rest curvature rv is zero, hence M is zero and only the positive semidefinite J^T J
    // remains. Away from rest M can make H indefinite, which is what the optional projection
    // removes.
    H = w * (J.transpose() * J + Dm.transpose() * M * Dm);
    if (project) project_psd_translation_free<0>(H);
}

RodBendTerm::RodBendTerm(const RodHost& host, std::int32_t position_offset, bool project)
    : position_offset_(position_offset),
      vertex_count_(host.vertex_count()),
      stencils_(&host.bend_stencils),
      elements_(&host.bend_elements),
      project_(project) {
    incidence_.build(host.bend_stencils.data(), host.element_count(), 3, vertex_count_);
    // Nine doubles per element, three for each stencil corner, in the same order as the stencil
    // columns given to the incidence.
    forces_.assign(static_cast<std::size_t>(9 * host.element_count()), 0.0);
}

// partial_ is scratch space of this object, so two energy calls on one term must not overlap; the
// same holds for gradient and forces_.
double RodBendTerm::energy(const Eigen::VectorXd& x) {
    const double* p = x.data() + position_offset_;
    const RowMatX3i& st = *stencils_;
    const RodBendElement* el = elements_->data();
    return detail::chunked_sum(static_cast<std::int32_t>(st.rows()), partial_, [&](std::int32_t i) {
        return rod_bend_energy(Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 0))),
                               Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 1))),
                               Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 2))), el[i]);
    });
}

void RodBendTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const double* p = x.data() + position_offset_;
    const RowMatX3i& st = *stencils_;
    const RodBendElement* el = elements_->data();
    double* forces = forces_.data();
    detail::for_each_element(static_cast<std::int32_t>(st.rows()), [&](std::int32_t i) {
        Vec9 local;
        rod_bend_gradient(Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 0))),
                          Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 1))),
                          Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 2))), el[i], local);
        Eigen::Map<Vec9>(forces + 9 * std::int64_t(i)) = local;
    });
    // Vertices are shared between neighbouring elements, so adding to g waits until the parallel
    // loop has filled every slot.
    incidence_.add_to(forces, g.data() + position_offset_);
}

void RodBendTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    BlockAccumulator3& acc = accumulator3_or_throw(assembler, name_, true);
    const RowMatX3i& st = *stencils_;
    const std::int32_t B = static_cast<std::int32_t>(st.rows());
    // Reserve before taking the block pointer below: s0 is where this term's range starts, and the
    // pointer must refer to the storage as it stands after the reservation.
    const std::int64_t s0 = acc.reserve_hessian_blocks(9 * std::int64_t(B));
    if (B == 0) return;
    const double* p = x.data() + position_offset_;
    const RodBendElement* el = elements_->data();
    HessianBlock3* blocks = acc.blocks.data() + s0;
    // Block rows count vertices, not scalars, so the offset has to be a multiple of 3.
    const std::int32_t nbase = position_offset_ / 3;
    const bool project = project_;
    detail::for_each_element(B, [&](std::int32_t i) {
        Mat9 H;
        rod_bend_hessian(Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 0))),
                         Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 1))),
                         Eigen::Map<const Eigen::Vector3d>(p + 3 * std::int64_t(st(i, 2))), el[i], project, H);
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) {
                // Slots follow from the element number alone, so workers never collide: element 2
                // with a = 1 and c = 2 fills slot 18 + 3 + 2 = 23 of the range.
                HessianBlock3& blk = blocks[9 * std::int64_t(i) + 3 * a + c];
                blk.row = nbase + st(i, a);
                blk.col = nbase + st(i, c);
                for (int r = 0; r < 3; ++r)
                    for (int s = 0; s < 3; ++s) blk.values[static_cast<std::size_t>(3 * r + s)] = H(3 * a + r, 3 * c + s);
            }
    });
}

std::unique_ptr<EnergyTerm> make_rod_bend_term(const RodHost& host, std::int32_t position_offset, bool project) {
    return std::make_unique<RodBendTerm>(host, position_offset, project);
}

}  // namespace quoril::rods
