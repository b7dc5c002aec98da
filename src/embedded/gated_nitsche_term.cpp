// The factory of the weak-pin terms: the member of the surface's element
// order and the body's material.
#include <stdexcept>

#include "embedded/nitsche_point_kernels.hpp"
#include "embedded/nitsche_weak_pin_term.hpp"
#include "embedded/weak_pin_api.hpp"
#include "fem/elastic_group.hpp"

namespace quoril {

// stiffening_margin returns stiffened_gamma / gamma below that value and 1 from there on. Equality
// makes the margin exactly 1 at the default gamma, while a gamma of half the default gets a margin
// of 2.
static_assert(nitsche::stiffened_gamma == embedded::default_weak_pin_gamma,
              "a stiffened pin keeps at least the default gamma's margin");

namespace {

template <ElementOrder O>
std::unique_ptr<EnergyTerm> make_for_order(const fem::SolidData& solid_data, const EmbeddedSurface& surface,
                                           const NitscheConfig& config, const NitschePin* pin,
                                           std::int32_t dof_offset, const FemBodyRange& body, bool project) {
    // The check runs first and also yields the body's elastic group, whose material selects the
    // second template argument. The generic lambda receives a tag whose type carries the model as
    // a compile-time value, so each order and material pair gets its own kernels.
    const ElasticGroup& group = check_pin_surface_discretization<O>(solid_data, body);
    return dispatch_material_model(group.material, [&](auto m) {
        return make_gated_nitsche_term<O, decltype(m)::value>(solid_data, surface, config, pin, dof_offset, body,
                                                              project);
    });
}

}  // namespace

// Turns the surface's run-time element order into a template argument, then leaves the material to
// make_for_order. The pin is passed on by address, so its storage must not move while a term reads
// it.
std::unique_ptr<EnergyTerm> make_nitsche_weak_pin_term(const fem::SolidData& solid_data,
                                                       const EmbeddedSurface& surface, const NitscheConfig& config,
                                                       const NitschePin* pin, std::int32_t dof_offset,
                                                       const FemBodyRange& body, bool project_positive_definite) {
    const bool p = project_positive_definite;
    // Each known order returns from its case; a value outside the enumeration falls through to the
    // throw below.
    switch (surface.order) {
        case ElementOrder::Linear:
            return make_for_order<ElementOrder::Linear>(solid_data, surface, config, pin, dof_offset, body, p);
        case ElementOrder::Quadratic:
            return make_for_order<ElementOrder::Quadratic>(solid_data, surface, config, pin, dof_offset, body, p);
        case ElementOrder::QuadraticSerendipity:
            return make_for_order<ElementOrder::QuadraticSerendipity>(solid_data, surface, config, pin, dof_offset,
                                                                      body, p);
    }
    throw std::runtime_error("embedded: unknown ElementOrder");
}

}  // namespace quoril
