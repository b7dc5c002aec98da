#pragma once
// The per-step stages of the subspace module: muscle actuations in, the
// reduced prediction, the velocity and history update, and the write-back of
// z and the deformed nodes x0 + B z into the body components.

#include <string_view>

#include "core/stage.hpp"

namespace quoril {

struct SubspaceModuleData;
class Registry;

namespace subspace {

class SubspaceSyncInStage final : public Stage {
public:
    explicit SubspaceSyncInStage(SubspaceModuleData* data) : data_(data) {}
    std::string_view name() const override { return "subspace.sync_in"; }
    void run(StepContext& context) override;

private:
    SubspaceModuleData* data_;
};

class SubspacePredictorStage final : public Stage {
public:
    explicit SubspacePredictorStage(SubspaceModuleData* data) : data_(data) {}
    std::string_view name() const override { return "subspace_predictor"; }
    void run(StepContext& context) override;

private:
    SubspaceModuleData* data_;
};

class SubspaceIntegrateStage final : public Stage {
public:
    explicit SubspaceIntegrateStage(SubspaceModuleData* data) : data_(data) {}
    std::string_view name() const override { return "subspace_integrate"; }
    void run(StepContext& context) override;

private:
    SubspaceModuleData* data_;
};

class SubspaceSyncOutStage final : public Stage {
public:
    explicit SubspaceSyncOutStage(SubspaceModuleData* data) : data_(data) {}
    std::string_view name() const override { return "subspace.sync_out"; }
    void run(StepContext& context) override;

private:
    SubspaceModuleData* data_;
};

// Copies each muscle's live actuation into its runtime record.
void copy_muscle_actuations(Registry& registry, SubspaceModuleData& data);
// ReducedState <- z and Positions <- x0 + B z for every body.
void write_back_subspace_bodies(Registry& registry, SubspaceModuleData& data);

}  // namespace subspace
}  // namespace quoril
