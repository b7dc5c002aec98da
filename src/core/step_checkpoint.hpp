#pragma once
// What lets a step that raised leave no trace.
//
// The simulator keeps the state vector and its fixed mask itself. Anything
// else that a later step reads and that a step may change -- a module's
// positions, velocities and their history, a term's lagged data that carries
// from one solve into the next, a solver's counters -- belongs to the object
// that holds it: that object implements StepCheckpoint next to its other
// interface (SimModule, EnergyTerm or NonlinearSolver), copies the state in
// save_step_state and puts it back in restore_step_state.
//
// Calling order, every step: the sync-in stages run (they copy the world's
// inputs into the modules and must overwrite every value they copy, so a
// checkpoint may hold inputs that the next step's sync-in replaces); then
// save_step_state on every module in module order and on the solver, which
// passes it on to its terms in list order; then the other stages. When one of
// them throws, restore_step_state runs on the same objects in the same order
// before the exception goes on to the caller, and the next step starts from
// exactly the state this one started from.
//
// The simulator finds these objects once, when it is built, by their type:
// a term that wraps another term, or owns a part that keeps such state (the
// contact term's broadphase), passes both calls on to it. "Steers" includes
// the last bit: state that only changes the order in which a later step sums
// its forces (the broadphase trees that order the contact candidates) needs
// a checkpoint as much as a velocity does. Caches that a solve rebuilds from
// the state vector before reading them (contact sets refreshed by update,
// weak-pin targets set up by begin_solve) need none.
//
// save_step_state runs once per step: copy into members that keep their
// capacity, or swap on first change, so that a step allocates nothing once
// the sizes are settled.

namespace quoril {

class StepCheckpoint {
public:
    virtual void save_step_state() = 0;
    virtual void restore_step_state() = 0;

protected:
    ~StepCheckpoint() = default;
};

// The two directions for a checkpoint that lists each (live, kept) pair once,
// in a function that calls copy(live, kept) on every pair.
inline constexpr auto keep_copy = [](const auto& live, auto& kept) { kept = live; };
inline constexpr auto put_back = [](auto& live, const auto& kept) { live = kept; };

}  // namespace quoril
