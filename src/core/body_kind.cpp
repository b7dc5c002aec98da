#include "core/body_kind.hpp"

#include "affine/affine_components.hpp"
#include "fem/solid_components.hpp"
#include "mpm/mpm_components.hpp"
#include "rods/rod_components.hpp"
#include "shells/shell_components.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril {

const char* body_kind_words(const Registry& registry, Entity body) {
    if (!registry.valid(body)) return nullptr;
    // A subspace body's solid is a FEM body it owns; an embedded body is a FEM
    // hex body: the more particular kind first.
    if (registry.all_of<SubspaceBody>(body) || registry.all_of<SubspaceOwned>(body)) return "a subspace body";
    if (registry.all_of<EmbeddedBodyTag>(body)) return "an embedded solid";
    if (registry.all_of<BodyMaterialModel>(body)) return "a FEM solid";
    if (registry.all_of<AffineBody>(body)) return "an affine body";
    if (registry.all_of<RodBody>(body)) return "a rod";
    if (registry.all_of<shells::ShellTriangles>(body)) return "a shell";
    if (registry.all_of<MpmBody>(body)) return "an MPM body";
    return nullptr;
}

}  // namespace quoril
