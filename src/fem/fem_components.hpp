#pragma once
// The FEM solid components the simulator factory tests; they live with the
// other solid components.

#include "fem/solid_components.hpp"
