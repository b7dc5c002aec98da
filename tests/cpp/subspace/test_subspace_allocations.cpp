// The stages and the inertia, gravity and muscle terms allocate nothing once a
// simulator runs: every malloc of the process is counted while a test asks.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <vector>

#include <tbb/global_control.h>

#include <gtest/gtest.h>

#include "core/simulator_factory.hpp"
#include "core/step_context.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_elastic_support.hpp"
#include "subspace/subspace_elastic_term.hpp"
#include "subspace/subspace_gravity_term.hpp"
#include "subspace/subspace_inertia_term.hpp"
#include "subspace/subspace_module_support.hpp"
#include "subspace/subspace_muscle_term.hpp"
#include "subspace/subspace_muscles.hpp"
#include "subspace/subspace_stages.hpp"
#include "subspace/subspace_test_support.hpp"

namespace {
// Both variables are process-wide because the malloc below serves the whole process: while the
// flag is up, an allocation made on a worker thread counts as much as one on the test's own
// thread.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// Every heap allocation (operator new and Eigen's storage alike) goes through
// malloc; the sanitizers bring their own, so the count runs without them.
#if defined(__SANITIZE_ADDRESS__)
#define QUORIL_COUNT_MALLOC 0
#else
#define QUORIL_COUNT_MALLOC 1
extern "C" void* __libc_malloc(std::size_t n);
// Defining malloc here takes the place of the C library's for the whole test binary. It forwards
// to glibc's own entry point, since calling malloc again would recurse without end. The atomics
// need no ordering beyond the count itself, so relaxed access keeps the hook cheap.
extern "C" void* malloc(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
#endif

namespace quoril::test {
namespace {

// The caller's lambda is already wrapped in the std::function when the body starts, so any storage
// that wrapper needs falls outside the counted window. The total is zeroed before the flag goes
// up, so one measurement never carries into the next.
long count_allocations(const std::function<void()>& fn) {
    allocations = 0;
    counting = true;
    fn();
    counting = false;
    return allocations.load();
}

TEST(SubspaceAllocations, StagesAndTermsAllocateNothingPerStep) {
    if (!QUORIL_COUNT_MALLOC) GTEST_SKIP() << "malloc belongs to the sanitizer";
    // The vector is static and grows on each use, 0 to 64 and then to 128 if the test is repeated
    // in one process. Eigen reuses storage when the size stays the same, so a fixed size could
    // leave this check of the counter with nothing to count.
    static Eigen::VectorXd sink;
    ASSERT_GT(count_allocations([] { sink = Eigen::VectorXd::Ones(64 + sink.size()); }), 0);  // the counter counts
    const HexMesh hex = two_hexes();
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2, TimeStepping::QuasiStatic}) {
        World world = make_world(gravity_config(scheme));
        const Entity generic = subspace::add_hex_body(world, hex, snh(), 900.0, modal_basis(hex.vertices, 4));
        subspace::add_hex_body(world, hex, snh(), 900.0, handles_basis(hex.vertices, 1));
        SubspaceMuscle muscle;
        muscle.actuation = 0.5;
        subspace::add_muscle(world, generic, muscle);
        // The steps come before any counting, so storage that is set up on first use is not
        // charged to the stages.
        world.step();
        world.step();
        SubspaceModuleData& data = subspace_module_of(world).data();
        // The cast to a reference throws std::bad_cast if the factory chose another kind of
        // simulator, which fails the test instead of running the stages on a wrong layout.
        StateLayout& layout = dynamic_cast<ImplicitSimulator&>(*world.simulator).state();
        // The context is filled by hand because the stages run here outside world.step(). Its
        // quasi_static flag has to agree with the scheme the world was configured with.
        StepContext ctx;
        ctx.state = &layout;
        ctx.world = &world;
        ctx.dt = world.config.timestep;
        ctx.quasi_static = scheme == TimeStepping::QuasiStatic;
        subspace::SubspaceSyncInStage sync_in(&data);
        subspace::SubspacePredictorStage predictor(&data);
        subspace::SubspaceIntegrateStage integrate(&data);
        subspace::SubspaceSyncOutStage sync_out(&data);
        // The stages are constructed above, outside the window, so only their run calls are
        // counted.
        EXPECT_EQ(count_allocations([&] {
                      sync_in.run(ctx);
                      predictor.run(ctx);
                      integrate.run(ctx);
                      sync_out.run(ctx);
                  }),
                  0);

        const SubspaceBodyRuntime& rt = *data.runtimes[0];
        auto inertia = subspace::make_subspace_inertia_term(rt, data.dof_offset[0]);
        auto gravity = subspace::make_subspace_gravity_term(rt, data.dof_offset[0]);
        auto muscles = subspace::make_subspace_muscle_term(rt, data.dof_offset[0]);
        Eigen::VectorXd g = Eigen::VectorXd::Zero(layout.x.size());
        inertia->energy(layout.x);  // builds the cache and the scratch
        // The muscle term is warmed up through both calls. Gravity gets no such call, so even its
        // first evaluation has to be free of allocations.
        muscles->energy(layout.x);
        muscles->gradient(layout.x, g);
        // Three rounds also catch storage that is regrown on a later call. The gradients go into
        // the same g without a reset, as only the count matters here.
        EXPECT_EQ(count_allocations([&] {
                      for (int k = 0; k < 3; ++k) {
                          inertia->energy(layout.x);
                          inertia->gradient(layout.x, g);
                          gravity->energy(layout.x);
                          gravity->gradient(layout.x, g);
                          muscles->energy(layout.x);
                          muscles->gradient(layout.x, g);
                      }
                  }),
                  0);
    }
}


// The elastic term allocates per call and per leaf, never per element: two
// bodies of 64 leaves each, one with twice the elements, allocate alike.
TEST(SubspaceAllocations, ElasticTermAllocatesNothingPerElement) {
    if (!QUORIL_COUNT_MALLOC) GTEST_SKIP() << "malloc belongs to the sanitizer";
    // With one thread the count cannot vary with how TBB splits the work among workers. The limit
    // holds for as long as this object lives, so to the end of the test.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    // Filled with the mesh size in the outer loop and the basis kind in the inner one: 0 is 640
    // modal, 1 is 640 handles, 2 is 1280 modal, 3 is 1280 handles.
    std::vector<long> counts;
    for (int cells : {640, 1280}) {
        for (bool handles : {false, true}) {
            // The length grows with the cell count, 64 for 640 cells and 128 for 1280, so the
            // elements stay cubes of side 0.1 and only their number differs.
            const HexMesh hex = make_beam_hex_mesh(Eigen::Vector3d(0.1 * cells, 0.1, 0.1), Eigen::Vector3i(cells, 1, 1));
            World world = make_world(gravity_config());
            add_body_any_rank(world, hex, MaterialModel::Corotational, 900.0,
                              handles ? varied_handles_basis(hex.vertices, 3) : modal_basis(hex.vertices, 40));
            BuiltModule built(world);
            const SubspaceBodyRuntime& rt = *built.module.data().runtimes[0];
            const std::int32_t offset = built.module.data().dof_offset[0];
            auto term = handles ? subspace::make_subspace_handles_elastic_term(rt, true, offset)
                                : subspace::make_subspace_elastic_term(rt, true, offset);
            Eigen::VectorXd g = Eigen::VectorXd::Zero(built.layout.x.size());
            ReducedTestAssembler assembler;
            assembler.begin(0);
            term->hessian(built.layout.x, assembler);  // sizes the accumulator
            // The window repeats the begin and hessian pair that has just run, so the assembler
            // and the term have already seen this problem size.
            counts.push_back(count_allocations([&] {
                term->energy(built.layout.x);
                term->gradient(built.layout.x, g);
                assembler.begin(0);
                term->hessian(built.layout.x, assembler);
            }));
        }
    }
    // Equal counts at 640 and 1280 elements rule out a cost per element for the modal basis, and
    // the next line does the same for handles.
    EXPECT_EQ(counts[0], counts[2]);
    EXPECT_EQ(counts[1], counts[3]);
    // An absolute bound beside the comparison: energy, gradient and hessian together make fewer
    // allocations than the smaller mesh has elements.
    EXPECT_LT(counts[0], 640);
}

}  // namespace
}  // namespace quoril::test
