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
    // The friction contacts' normal forces at x_end against the ones the
    // model at x predicts there (NormalForceChange: change / total).
    double lagged_change(const Eigen::VectorXd& x, const Eigen::VectorXd& x_end) override;
    // The largest, over the bodies, of the friction contacts' pull at x_end
    // in the model at x (what the lag clamps to 0) over their push there
    // (plane rows included; see add_linear_normal_forces).
    double lagged_excess(const Eigen::VectorXd& x, const Eigen::VectorXd& x_end) override;
    // Under a step base (BDF2): when the friction loads at x (the normal
    // forces of the converged Newton model) would change the friction forces
    // that act at x by more than refresh_tolerance of the loads' total (see
    // refresh_change), rebuilds the records at x, from the same base, scales
    // down each body's whose load grew past max_refresh_growth times its
    // recent load, and returns true.
    bool refresh_lagged(const Eigen::VectorXd& x) override;
    // Under a step base, where a solve has no room for a retake: takes off
    // the friction of the records that feed a body (see mark_feeding_bodies)
    // and returns true if it took off any.
    bool shed_feeding(const Eigen::VectorXd& x) override;
    // The records from before the last retake are kept aside (swapped out);
    // they can be put back when that retake weighed no body as fed.
    bool can_undo_lagged_refresh() const override { return retake_ == Retake::Kept; }
    void undo_lagged_refresh() override;
    // Near the friction angle a block's rate magnifies a friction error by
    // mu / (tan a - mu), and a refresh only past the threshold leaves friction
    // off its load by up to about the threshold: at 14 to 20 % heavy FEM,
    // shell and rod blocks slid 3 to 7 % off Coulomb's rate. A tenth retook
    // friction at most steps of a body that rolls or bounces on soft contacts.
    static constexpr double refresh_tolerance = 0.12;
    // A later refresh within a solve measures its change against at least
    // this share of the largest load total the solve's refreshes have seen.
    // A 10k-tet cube rebounding from its landing retook 2194 -> 381 and then
    // 381 -> 428 (17 %), 13 iterations in that step; judged against half of
    // 2194 the second retake is skipped (10; the same at 0.3). At 0.7 and 1
    // an affine cube landing on a 35 degree plane at dt 0.001, whose stiff
    // contact chatters, slid more than 3 % off Coulomb's rate.
    static constexpr double refresh_total_share = 0.5;
    static constexpr double max_refresh_growth = 1.5;
    // Below retaken_debt_min_step, where the debt is paid on the start
    // records only and so cannot give back what the cap takes off, a body
    // that has slid on every loaded point for free_slide_time (s) takes its
    // retaken loads uncapped. Measured from the step base, its friction
    // opposes the velocity its points end the step with, so it takes energy
    // at any size, and it goes with the converged state's normal forces
    // contact by contact, so it cannot turn a block that statics holds.
    // Capped, a stiff block chattering at dt 0.001 (its load swinging from
    // nothing to ten times its weight's) lost up to 7 % of mu N at its peaks
    // and slid 1.45 times Coulomb's rate at 60 degrees and mu 1.5. A body
    // that sticks somewhere, or has just begun to slide, keeps the cap:
    // uncapped from a body's first sliding step, a stack of cubes knocked
    // over by 31 throws ended 20 steps unconverged against 14 capped. At
    // longer steps, where the debt pays the cap's losses back, a soft 10 kg
    // block uncapped slid at 1.033 of Coulomb's rate against 1.016.
    static constexpr double free_slide_time = 0.05;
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
    Eigen::MatrixXd lagged_positions;             // n x 3, positions at the start of the solve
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
    // step (may be null). A stencil whose moving points all step alike
    // measures from there, against epsv times their step; one across points
    // of different steps measures from the solve's start x, against epsv h.
    const StepBase* step_base = nullptr;
    std::unique_ptr<Broadphase> broadphase;

    // The ten sub-terms in order (contact vv, ev, ee, fv, pv, then friction).
    std::array<EnergyTerm*, 10> subterms() const;

    // Broadphase query at x0 -> x1 with the curve-neighbour filter and, when
    // the broadphase leaves exclusions to the term, filter_excluded_pairs;
    // refills candidates.
    void query_candidates(const PositionsView& x0, const PositionsView& x1, double inflation);

private:
    void report_prepare(const Eigen::MatrixXd& X);
    // x and x_end as n x 3 points in scratch_.linearized and scratch_.change_end.
    void gather_change_states(const Eigen::VectorXd& x, const Eigen::VectorXd& x_end);
    // The friction coefficient of each contact_pv row: the mean of the
    // plane's and the point's surface's.
    void plane_row_mu(std::vector<double>& mu) const;
    // Swaps the friction rows with the ones kept aside.
    void swap_kept_friction();
    // A per-point load summed per surface over its moving points.
    void surface_loads(const Eigen::VectorXd& load, std::vector<double>& out) const;
    // The step base's points and each point's step, from the solve's start x.
    void gather_step_base(const Eigen::VectorXd& x);
    // Moves the displacement origins of the stencils whose moving points
    // share one step to the step base, and their thresholds to that step;
    // the others' to start (3n points) when given.
    void rebase_friction(const Eigen::VectorXd* start);
    // At a converged state: where friction that measures from elsewhere than
    // the step base feeds a body (the body's friction work along the
    // velocity its points end the step with is positive) and that feeding
    // reaches the body's rigid motion, the body's records that measure from
    // elsewhere lose their friction for the rest of the solve; marks such
    // bodies (scratch_.muted), true when it marked any. Feeding that stays in
    // a body's deformation (a flat landing's spread held where the impact
    // left it) is left: taken off, the spread slides, and stopping that slide
    // from the base in the next steps costs the landing several Newton
    // iterations.
    bool mark_feeding_bodies();
    // Takes the friction off the records of the bodies muted in this solve
    // that measure from elsewhere than the step base.
    void mute_friction();
    // Before each Hessian of a long solve under a step base: marks the
    // records whose point crossed their origin (the base, or a landing body's
    // solve start) or came nearer it since the last Hessian to take (a share
    // of) the secant stiffness along the slide (see mark_secant).
    void mark_secant_records(const Eigen::VectorXd& points);
    // Fits each body's rigid motion to its points' displacements from the
    // step base (scratch_.body_*).
    void fit_body_motion();
    // Marks the points that had a friction load at the last solve's
    // start, and keeps this start's loads for the next.
    void mark_held_points(const Eigen::VectorXd& start_load);
    // Rebuilds the five friction sets at lagged_positions (with X_lin, the
    // forces that model predicts there).
    void build_friction_sets(const PositionsView* X_lin);
    // Per point, the sum of w mu lambda over the friction records, each
    // shared by the absolute node coefficients' weights.
    void friction_loads(Eigen::VectorXd& load) const;
    // Per body: 1 where it has loaded points and each of them slides (its
    // acting friction at its load).
    void sliding_bodies(const Eigen::VectorXd& load, const Eigen::VectorXd& acting,
                        std::vector<std::uint8_t>& out) const;
    // Books each body's sliding time at the solve's end (slide_time_).
    void track_sliding();
    // Per point, the friction force the records exert at the 3n points,
    // shared as friction_loads shares the load.
    void acting_friction(const Eigen::VectorXd& points, Eigen::VectorXd& load) const;
    // How much the friction forces that act (acting) would change if each
    // moving point's load went from load to retaken; total: the larger of
    // the two loads summed over the moving points.
    // arriving: the force the retaken records exert at the converged state;
    // steady: per body, sliding_bodies' result for bodies that have slid for
    // free_slide_time.
    double refresh_change(const Eigen::VectorXd& load, const Eigen::VectorXd& acting, const Eigen::VectorXd& retaken,
                          const Eigen::VectorXd& arriving, const std::vector<std::uint8_t>& steady, double& total);
    // The update without its observer report; returns the n x 3 positions.
    Eigen::MatrixXd refresh_contact_sets(const Eigen::VectorXd& x);

    // Scratch of max_step and begin_solve, kept for its capacity.
    struct Scratch {
        std::vector<CandidatePair> tested_ee;
        std::vector<CandidatePair> tested_fv;
        RigidMotionBounds motion;
        std::vector<double> pv_mu;
        Eigen::MatrixXd linearized;     // n x 3 positions where a Newton model was linearised
        Eigen::MatrixXd change_end;     // n x 3 positions a converged direction would end at
        Eigen::VectorXd change_points;  // 3n gather of either
        std::vector<std::int32_t> point_surface;  // each point's surface, -1 for a fixed one
        LinearNormalForces linear_forces;
        Eigen::VectorXd base_dofs;      // the step base as a state
        Eigen::VectorXd base_points;    // 3n points at the step base
        Eigen::VectorXd start_points;   // 3n points at the solve's start
        std::vector<double> point_dt;   // effective step of each point's DOFs; 0 for fixed points
        std::vector<std::uint8_t> held;  // per point: friction held its body over the last step
        std::vector<std::uint8_t> surface_landing;  // per body: landing from flight this step
        std::vector<std::uint8_t> muted;  // per body: its friction from elsewhere than the base fed it
        // Per body: its points' mean position, and the rigid motion that fits
        // their displacements from the step base best (velocity, spin, and
        // the spin's moment and inertia while summed).
        std::vector<Eigen::Vector3d> body_centre, body_velocity, body_spin;
        std::vector<Eigen::Matrix3d> body_inertia;
        std::vector<double> body_count, body_rigid, body_resolved;
        Eigen::VectorXd load_before;    // friction_loads of the records solved with
        Eigen::VectorXd load_after;     // and of the records at the converged state
        Eigen::VectorXd load_acting;    // the force the records solved with exert at the converged state
        Eigen::VectorXd load_arriving;  // and the force the retaken records would exert there
        std::vector<double> surface_after;   // load_after summed per surface
        std::vector<std::uint8_t> surface_sliding;   // sliding_bodies' result
        mutable std::vector<std::uint8_t> surface_stuck;  // sliding_bodies' scratch
        std::vector<std::uint8_t> surface_swinging;  // its start load fell below swinging_load x its recent
        std::vector<double> surface_held;    // per surface, the acting force of its sticking points
        std::vector<double> surface_covered; // and their retaken loads
        Eigen::VectorXd point_factor;        // each point's cap on its retaken normal forces
        std::vector<double> surface_start;   // each body's cap reference for this solve
        // The step's friction rows, kept aside while a refresh builds those of
        // the converged state (swapped, not copied).
        struct Kept {
            std::vector<std::int32_t> vv_indices, ev_indices, ee_indices, fv_indices, pv_indices;
            std::vector<FrictionRecordVV> vv;
            std::vector<FrictionRecordEV> ev;
            std::vector<FrictionRecordEE> ee;
            std::vector<FrictionRecordFV> fv;
            std::vector<FrictionRecordPV> pv;
            Eigen::MatrixXd lagged_positions;
        } kept;
    };
    Scratch scratch_;
    // This solve's last retake: none, one whose replaced records sit in
    // scratch_.kept (with the model and the muted bodies of its state), or
    // one that cannot be put back (it muted a fed body, or the kept rows were
    // reused since).
    enum class Retake { None, Kept, Lost };
    Retake retake_ = Retake::None;
    Eigen::VectorXd retake_linearized_;
    bool retake_linearization_valid_ = false;
    std::vector<std::uint8_t> retake_muted_;
    // The surface points at the last Hessian of this solve (mark_secant_records).
    Eigen::VectorXd secant_points_;
    bool secant_points_valid_ = false;
    std::vector<std::uint8_t> secant_shell_points_;  // per point: a corner of a thickened triangle (a shell's)
    int solve_hessians_ = 0;  // Hessians of this solve so far
    // Solves that converge in fewer iterations keep f0's own Hessian, and
    // their paths, which the landing rules were tuned on: from the 6th, 3 of
    // 24 cube drops on a plane came out of other bounces fed by up to 0.07 mJ
    // in a landing step (below what the feeding rule resolves there), from
    // the 8th 1, from the 10th none. The crawling solves ran to 20.
    static constexpr int secant_from_hessian = 10;
    // Records whose moving points are all a shell's take it from the 3rd.
    // A light shell landing with mu 1.5 crawled through its first nine
    // iterations at line-search steps of 1/2 to 1/32, its points carried
    // across their origins and back (4 shell squares: 3.76 Newton iterations
    // a step, 2.41 before friction measured from the blend). Shell records
    // touch no volume body's path, and the feeding stop takes off whatever a
    // shell is fed whatever mode it goes into. From the 3rd: 3.32 (2nd 3.30,
    // 4th 3.56, 6th 3.69) with as few unconverged steps over 96 shell drops;
    // from the 2nd, two shell drops ended a step unconverged. Rods keep the
    // 10th: their drops gained less and fed in more rows.
    static constexpr int shell_secant_from_hessian = 3;
    double largest_refresh_total_ = 0.0;  // this solve's largest refresh total
    bool based_solve_ = false;  // a predictor wrote a step base (BDF2): the normal forces may be retaken
    // The first Newton model of a solve under a step base takes friction's
    // secant stiffness (friction_secant_tangent_hessian) on the stencils
    // whose points have DOFs of their own. At the solve's start x a record
    // measured from the base sits at the base's lead, u = -(x - x_prev) / 3:
    // the last step's motion, not where friction will hold the point. The
    // exact model there has little or no stiffness along u, and the first
    // step lets a soft body's contact point slide out along it; the
    // iterations after it crawl back with shortened line searches (a soft
    // ball rolling down a ramp: 4.47 Newton iterations a step without
    // retakes, against 3.34 measured from x, where every record starts at
    // u = 0). An affine or reduced body's points move with its few
    // coordinates, and no point slides out on its own: there the exact model
    // is what the body's motion needs (with the secant one a stack of affine
    // cubes knocked over took 6.73 iterations a step against 6.28 over 31
    // throws, and a cube landing tilted 20 degrees, mu 1, dt 0.005, took
    // another path that fed it through the landing rule). Later models, and
    // those after a retake (whose records start near the converged slip),
    // are exact: the secant one gains nothing there and slows a solve's last
    // iterations.
    bool secant_next_hessian_ = false;
    std::vector<std::uint8_t> secant_shared_points_;  // per point: its DOFs are shared (see set_secant_friction)
    void set_secant_friction(bool on);
    // Each body's friction load over its recent steps under a step base: the
    // largest start load, decaying over recent_load_time (s). Caps a
    // refresh's growth, so that a body that stays in contact may take back the
    // load it carried a few steps ago.
    std::vector<double> recent_loads_;
    static constexpr double recent_load_time = 0.01;
    // Each body's count of solves in a row that started without a friction
    // load on it (at most the steps of a flight, landing_steps and at least
    // landing_time, and that before its first). A body unloaded for a flight
    // was not held over the motion the step base extrapolates.
    std::vector<int> unloaded_steps_;
    static constexpr int landing_steps = 2;
    static constexpr double landing_time = 0.02;  // s; see mark_held_points
    // A landing body's retaken friction stays within its start load. In its
    // first steps of contact the converged state carries the impact's normal
    // force, and its friction, measured from the step's start, turns a
    // tilted cube's rotation into a throw: allowed 1.5 times its start load
    // (as other bodies are), a cube tilted 5 degrees (mu 1.5, dt 0.005) flew
    // off with 692 mJ against 686 without friction (675 at 1, 659 at 0.5).
    // Riders landing on a moving carrier took its speed a little later at 1
    // (0.006 m/s of slip at 0.25 s, against 0.001 at 1.5).
    static constexpr double landing_refresh_growth = 1.0;
    // A body whose start load fell below this share of its recent load is
    // chattering or rocking: its points that arrive sliding count in a refresh.
    static constexpr double swinging_load = 0.8;
    // Each body's mean start load over mean_load_time (s), exponentially
    // weighted, under a step base. A body that has carried its load a while
    // may take up to sustained_load_growth times it back in a refresh, so that
    // a chattering or rocking body's load peaks carry their friction.
    std::vector<double> mean_loads_;
    static constexpr double mean_load_time = 0.1;
    static constexpr double sustained_load_growth = 4.0;
    // Only feeding that reaches a body's rigid motion, more than this share
    // of it, is taken off.
    static constexpr double rigid_feeding_share = 0.5;
    // Nor is a body's net feeding below this share of the work its feeding
    // records' forces do over friction's sticking zone (epsv dt), the
    // resolution of the friction model. At an impact those forces are large:
    // at 1 a tilted cube kept up to 2.4 mJ of feeding in a step; at 0.1 a
    // ball rolling on a plane had its friction taken off in 20 of 120 steps.
    static constexpr double sticking_feeding_share = 0.3;
    void refresh_caps(std::vector<double>& start_loads, double h);
    // Each body's friction load owed to it under a step base: the start
    // loads its solves began with, less the loads they ended with. Lagged
    // friction uses each start load once, a step late, and its mean is the
    // normal force's. A retake takes the loads of the solve's converged state
    // instead, and where a body's load swings within the step (a soft block
    // rocking on its contact, a heavy block on a wall) those fall short of or
    // beyond the next start's on the whole: near the friction angle such
    // blocks slid 4 to 29 % off Coulomb's rate (0.955 to 1.020 mu N). The next
    // solves' records pay the balance back.
    std::vector<double> friction_debt_;
    std::vector<double> solve_start_loads_;  // each body's start load this solve, before any payment
    std::vector<double> solve_pay_;          // and the factor its records carry this solve
    // What is not paid within debt_time (s) lapses.
    static constexpr double debt_time = 0.05;
    // A body owes nothing until it has carried a load for debt_settle_time
    // (s): paid in a stack's first steps of contact, friction let a pushed
    // stack of four boxes end a step unconverged (20 Newton iterations where
    // 10 did). At 0.01 to 0.03 none ended unconverged, the stack took 1.45
    // to 1.57 iterations a step (1.53 without the debt), and a shell landing
    // on a moving plate caught up by 0.25 s but at 0.015 and 0.02.
    static constexpr double debt_settle_time = 0.025;
    std::vector<double> loaded_time_;  // per body, how long it has carried a load
    std::vector<double> slide_time_;   // per body, how long every loaded point of it has slid
    // A payment raises a body's load by at most debt_raise of it and lowers
    // it by at most debt_lower. Friction raised further at once rocks a block
    // near its tipping bound up: at 0.5, stiff blocks at 60 degrees and mu
    // 1.5 turned over (heavy tets) or tilted 75 degrees (hexes).
    static constexpr double debt_raise = 0.2;
    static constexpr double debt_lower = 1.0 / 3.0;
    // A body that has slid on every loaded point for free_slide_time keeps
    // its debt whole, at steps whose retaken records carry it. A heavy or
    // soft block rocking near the friction angle retakes its falling loads
    // but not all its rising ones, so it is owed friction most of the time;
    // held back by debt_raise in its light phases, a debt that lapsed over
    // debt_time left it 1.6 % (10 kg hex) and 0.8 % (soft 0.5 kg block)
    // short of mu N, 1.103 and 1.053 times Coulomb's rate at 60 degrees and
    // mu 1.5. Kept whole it is paid back: 0.999 and 0.994. Only where
    // arriving sliding points are retaken too (refresh_change): else the
    // debt piled up from the rising loads missed tipped a 10 kg tet over.
    // Not below retaken_debt_min_step, where a chattering block slides
    // uncapped (free_slide_time): kept there, the debt slowed an affine
    // block to 0.947 of the rate.
    // At shorter steps a stiff block chatters, its load swinging from
    // nothing to several times its weight every dozen steps, and where its
    // retaken loads carried the debt too its friction moved either way: rows
    // within 3 % of Coulomb's rate went 5 to 54 % off. There the debt is
    // paid on the start records only (at dt 0.001, 8 rows of 42 more than
    // 3 % off against 11 without the debt, none newly).
    static constexpr double retaken_debt_min_step = 0.0015;
    bool pay_retaken_ = true;
    // Scales each body's start records to carry its debt (begin_solve).
    void pay_friction_debt(double h);
    // Books what the solve used against what it started with (end_solve).
    void settle_friction_debt();

    struct Saved {
        Eigen::VectorXd checked_positions;
        Eigen::VectorXd linearized_positions;
        bool linearization_valid = false;
        std::vector<double> recent_loads;
        std::vector<int> unloaded_steps;
        std::vector<double> mean_loads;
        std::vector<double> friction_debt;
        std::vector<double> loaded_time;
        std::vector<double> slide_time;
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
