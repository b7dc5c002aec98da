// The three element orders of the neohookean_bw weak-pin terms.
#include "embedded/nitsche_weak_pin_term_impl.hpp"

namespace quoril {

QUORIL_NITSCHE_INSTANTIATE(MaterialModel::NeohookeanBW)

}  // namespace quoril
