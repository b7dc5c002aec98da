// The hex_q1 and tet_p1 reduced elastic terms of the arap law, both basis kinds.
#include "subspace/subspace_elastic_term_impl.hpp"

namespace quoril::subspace {

#define QUORIL_INSTANTIATE(K, M)            \
    template class SubspaceElasticTerm<K, M>; \
    template class SubspaceHandlesElasticTerm<K, M>;
QUORIL_SUBSPACE_ELASTIC_FOR_MATERIAL(QUORIL_INSTANTIATE, MaterialModel::ARAP)
#undef QUORIL_INSTANTIATE

}  // namespace quoril::subspace
