// The five element kinds of the quadratic_volume elastic terms.
#include "fem/fem_elastic_term_impl.hpp"

namespace quoril {

#define QUORIL_INSTANTIATE(K, M) template class FemElasticTerm<K, M>;
QUORIL_FEM_ELASTIC_TERM_FOR_KIND(QUORIL_INSTANTIATE, MaterialModel::QuadraticVolume)
#undef QUORIL_INSTANTIATE

}  // namespace quoril
