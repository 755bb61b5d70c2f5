// The edges of a triangle or tetrahedron mesh, for the builders' edge lists.
#pragma once

#include "common/common_types.h"

// Each edge of the elements once, as the pair of vertex indices of its first use (in the
// elements' order, and within one as a triangle's (0,1), (1,2), (2,0) or a tetrahedron's
// (0,1), (0,2), (0,3), (1,2), (1,3), (2,3)); an edge from a vertex to itself is skipped.
// A trailing partial element is ignored. `out` takes two entries per edge: room for
// 6 per triangle or 12 per tetrahedron does. Returns the entries written. Working memory
// comes from the thread's scratch.
u32 phys_triangle_edges(const u32 *triangles, u32 triangle_index_count, u32 *out);
u32 phys_tetrahedron_edges(const u32 *tetrahedra, u32 tetrahedron_index_count, u32 *out);
