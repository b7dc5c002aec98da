// The three element orders of the quadratic_volume weak-pin terms.
#include "embedded/nitsche_weak_pin_term_impl.hpp"

namespace quoril {

QUORIL_NITSCHE_INSTANTIATE(MaterialModel::QuadraticVolume)

}  // namespace quoril
