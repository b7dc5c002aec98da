/*
 * Holds the single instantiation of the shared driver for each barrier and friction kernel; the
 * list must match the extern template declarations in the header, or users fail to link.
 */
#include "contact/stencil_subterms.hpp"

namespace quoril::contact {

template class StencilSubTerm<VertexVertexBarrier>;
template class StencilSubTerm<EdgeVertexBarrier>;
template class StencilSubTerm<EdgeEdgeBarrier>;
template class StencilSubTerm<FaceVertexBarrier>;
template class StencilSubTerm<PlaneVertexBarrier>;
template class StencilSubTerm<VertexVertexFriction>;
template class StencilSubTerm<EdgeVertexFriction>;
template class StencilSubTerm<EdgeEdgeFriction>;
template class StencilSubTerm<FaceVertexFriction>;
template class StencilSubTerm<PlaneVertexFriction>;

}  // namespace quoril::contact
