#pragma once
// The IPC contact term: the contact module's one energy term. It stacks the
// selected contact surfaces into one surface, maps the DOF vector onto its
// points through a StackedLift and splits the barrier and lagged friction
// energy into ten stencil sub-terms that work on point positions.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "contact/barrier_stencils.hpp"
#include "contact/broadphase.hpp"
#include "contact/collision_mesh.hpp"
#include "contact/contact_config.hpp"
#include "contact/contact_observer.hpp"
#include "contact/contact_policy.hpp"
#include "contact/contact_world_data.hpp"
#include "contact/friction_kernels.hpp"
#include "contact/lagged_friction.hpp"
#include "contact/narrowphase.hpp"
#include "contact/rigid_motion_pruning.hpp"
#include "contact/stacked_contact_surface.hpp"
#include "contact/stencil_set.hpp"
#include "core/block_accumulator.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/energy_term.hpp"
#include "core/step_base.hpp"
#include "core/step_checkpoint.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::contact {

class IpcContactTerm final : public EnergyTerm, public StepCheckpoint {
public:
    // selected: the participating surfaces in policy order (not kept);
    // planes: taken over. Throws std::invalid_argument on a bad plane
    // friction list and what stacking, the collision mesh and the curve
    // parametrisation throw.
    IpcContactTerm(const std::vector<ContactSurface>& selected, const ContactPolicy& policy, Planes planes,
                   std::shared_ptr<ContactObserver> observer, double dt, Config config);
    ~IpcContactTerm() override;

    IpcContactTerm(const IpcContactTerm&) = delete;
    IpcContactTerm& operator=(const IpcContactTerm&) = delete;

    std::string_view name() const override { return "ipc_contact"; }
    void update(const Eigen::VectorXd& x) override;
    void begin_solve(const Eigen::VectorXd& x) override;
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    // Lets go of the step bound's candidates: the next solve starts elsewhere.
    void end_solve(const Eigen::VectorXd& x) override;
    // Retakes the friction records at the converged state x of a pass:
    // normal forces from the pass's last Newton model, tangent bases at x,
    // slips still measured from the step's base. True when friction is on
    // and some record existed before or exists now.
    bool refresh_lagged(const Eigen::VectorXd& x) override;
    // Friction's data are those of whatever state they are taken at.
    bool refresh_lagged_unconverged(const Eigen::VectorXd& x) override { return refresh_lagged(x); }
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;

    // What carries from one solve into the next: the positions known to be a
    // valid start, the linearisation point of the last Newton model (the next
    // solve's lagged normal forces) and the broadphase's own checkpoint, when
    // it keeps one. A restore also lets go of the step bound's candidates, as
    // end_solve does.
    void save_step_state() override;
    void restore_step_state() override;

    // True when contact between surfaces s and t (or of s with itself) is off.
    bool is_excluded_pair(std::int32_t s, std::int32_t t) const;

    // Whether the plane set takes part: P > 0 rows of origins and as many normals.
    bool planes_usable() const;

    // Refreshes the contact sets at x (without the observer) and throws
    // std::invalid_argument naming the bodies when the surfaces cannot start
    // there (check_contact_start_state); otherwise records x's surface
    // positions as checked. begin_solve checks again only when a surface
    // with fixed rows has moved since the last check or the end of the last
    // solve (points following a grid move by its transfers alone).
    void check_start_state(const Eigen::VectorXd& x);

    // Members, in construction order. Public: the sub-terms, the Hessian
    // assembly and the observer reports read them.
    StackedContactSurface surface;
    std::shared_ptr<StackedLift> lift;
    Config config;
    double epsv_dt = 0.0;
    double timestep = 0.0;                        // the world's step (s)
    std::shared_ptr<ContactObserver> observer;
    Planes planes;
    std::vector<Entity> surface_owners;           // owner of each selected surface, for messages
    std::int32_t point_count = 0;
    std::vector<std::int32_t> vertex_surface;
    std::vector<double> surface_offsets;
    double max_pair_offset = 0.0;
    std::vector<double> vertex_offsets;           // per point; only with usable planes
    std::vector<std::int32_t> moving_vertices;    // points of deformable surfaces, ascending
    std::vector<std::int32_t> pv_planes;          // plane of each contact_pv row
    std::vector<double> surface_friction;
    bool friction_enabled = false;
    std::vector<std::int32_t> vertex_component;
    std::vector<std::int32_t> vertex_curve;       // empty when no point lies on a polyline
    std::vector<double> vertex_arc_length;
    std::set<std::pair<std::int32_t, std::int32_t>> excluded_surface_pairs;
    CollisionMesh mesh;
    ActiveStencils active;
    Eigen::MatrixXd lagged_positions;             // n x 3, positions the friction records were built at
    Eigen::VectorXd positions;                    // 3n, point-major
    Eigen::VectorXd surface_gradient;             // 3n, point-major
    Eigen::VectorXd step_end_dofs;                // x + dx scratch of max_step
    BlockSpMatAssembler collector;                // the sub-terms' point blocks
    BlockAccumulator3 dof_blocks;                 // blocks on their way to the DOFs (merged point blocks)

    StencilSet<BarrierParams> contact_vv;
    StencilSet<BarrierParams> contact_ev;
    StencilSet<EdgeEdgeBarrierParams> contact_ee;
    StencilSet<BarrierParams> contact_fv;
    StencilSet<PlaneBarrierParams> contact_pv;
    StencilSet<FrictionRecordVV> friction_vv;
    StencilSet<FrictionRecordEV> friction_ev;
    StencilSet<FrictionRecordEE> friction_ee;
    StencilSet<FrictionRecordFV> friction_fv;
    StencilSet<FrictionRecordPV> friction_pv;

    BroadphaseCandidates candidates;
    // Set by max_step; cleared by end_solve and by an update back at the state
    // max_step started from (a line-search restore), so the candidates never
    // serve positions beyond the motion they were swept over.
    bool candidates_from_ccd = false;
    Eigen::VectorXd step_start_dofs;              // x of the last max_step
    Eigen::VectorXd checked_positions;            // 3n surface positions known to be a valid start
    // 3n surface positions at the last Hessian, where the Newton model that
    // ended the last solve was linearised; valid until the surfaces are placed
    // anew. The next solve's lagged normal forces are that model's.
    Eigen::VectorXd linearized_positions;
    bool linearization_valid = false;
    // The simulator's record of where each DOF's velocity update starts this
    // step (may be null: every DOF starts at the solve's start x, over the
    // world's step; see rebase_records); end_solve asks through it for a
    // restart of multistep history after a contact began.
    StepBase* step_base = nullptr;
    std::unique_ptr<Broadphase> broadphase;

    // The ten sub-terms in order (contact vv, ev, ee, fv, pv, then friction).
    std::array<EnergyTerm*, 10> subterms() const;

    // Broadphase query at x0 -> x1 with the curve-neighbour filter and, when
    // the broadphase leaves exclusions to the term, filter_excluded_pairs;
    // refills candidates.
    void query_candidates(const PositionsView& x0, const PositionsView& x1, double inflation);

private:
    void report_prepare(const Eigen::MatrixXd& X);
    // The friction coefficient of each contact_pv row: the mean of the
    // plane's and the point's surface's.
    void plane_row_mu(std::vector<double>& mu) const;
    // At the solve's start x: each point's base (where its step's velocity
    // update starts) and its effective step, and its position at x.
    void gather_step_base(const Eigen::VectorXd& x);
    // Builds the five friction sets at the current positions, with the
    // normal forces the Newton model linearised at linearized_positions
    // predicts there when that model is valid, and moves their slip origins
    // to the bases (see rebase_records).
    void build_friction_sets();
    // The update without its observer report; returns the n x 3 positions.
    Eigen::MatrixXd refresh_contact_sets(const Eigen::VectorXd& x);
    // Clamps the friction records' model forces per contact pair
    // (settled_normal_force).
    void settle_normal_forces();
    // A contact's sides: a surface by its index, a plane after them; a pair
    // of sides as one key.
    std::int64_t point_side(std::int32_t point) const;
    std::int64_t plane_side(std::int32_t plane) const;
    std::int64_t pair_key(std::int64_t a, std::int64_t b) const;
    // The pairs of surfaces (or of a surface and a plane) the active
    // stencils join, as sorted unique keys.
    void contact_pairs(std::vector<std::int64_t>& out) const;

    // Scratch of max_step and begin_solve, kept for its capacity.
    struct Scratch {
        std::vector<CandidatePair> tested_ee;
        std::vector<CandidatePair> tested_fv;
        RigidMotionBounds motion;
        std::vector<double> pv_mu;
        Eigen::MatrixXd linearized;     // n x 3 positions where a Newton model was linearised
        Eigen::VectorXd base_dofs;      // the step base as a state
        Eigen::VectorXd base_points;    // 3n points at the step base
        Eigen::VectorXd start_points;   // 3n points at the solve's start
        std::vector<double> point_dt;   // effective step of each point's DOFs; 0 for fixed points
        std::vector<std::int64_t> record_keys;  // each friction record's contact pair
        std::vector<double> record_w, record_lambda;
        PairForces pair_forces;
        std::vector<std::int64_t> start_pairs;  // contact_pairs at the solve's start
        std::vector<std::int64_t> end_pairs;    // and at its end
    };
    Scratch scratch_;

    struct Saved {
        Eigen::VectorXd checked_positions;
        Eigen::VectorXd linearized_positions;
        bool linearization_valid = false;
    };
    Saved saved_;
};

// Selects the participating surfaces through the contact policy (whose errors
// pass through unchanged), then builds the term over copies of them.
std::unique_ptr<EnergyTerm> make_ipc_contact_term(const ContactWorldData& world_data,
                                                  const std::vector<ContactSurface>& surfaces,
                                                  std::shared_ptr<ContactObserver> observer, double dt, Config config);

// Removes the candidate pairs whose surfaces are excluded from each other;
// the rest keep their order.
void filter_excluded_pairs(const IpcContactTerm& term, BroadphaseCandidates& candidates);

}  // namespace quoril::contact
