#pragma once
// The boundary-condition components the simulator factory tests: bonds,
// loads, pins, cavities and cables, each on an entity of its own.

namespace quoril {

struct StitchBonds {};
struct AttachBonds {};
struct SurfaceLoad {};
struct SpringPin {};
struct PressureCavity {};
struct Cable {};

}  // namespace quoril
