// Mesh edges, each once in order of first use: the candidates are sorted by their vertex
// pair, the first of each pair is kept, and the kept ones are written in their own order.
#include "physics/build/physics_mesh_edges.h"

#include <algorithm>

#include "common/common_thread.h"

struct MeshEdgeCandidate {
    u64 key;    // lower vertex in the high half, higher in the low half
    u32 order;  // the candidate's place among all of them
};

static u32 mesh_edges(const u32 *elements, u32 element_count, u32 corners, const u8 (*pairs)[2],
                      u32 pair_count, u32 *out) {
    ScratchScope scope;
    const u32 total = element_count * pair_count;
    MeshEdgeCandidate *candidates = arena_push_array<MeshEdgeCandidate>(scope.arena(), total ? total : 1);
    u8 *kept = arena_push_array_zero<u8>(scope.arena(), total ? total : 1);
    u32 n = 0;
    for (u32 e = 0; e < element_count; e++) {
        for (u32 p = 0; p < pair_count; p++) {
            u32 a = elements[e * corners + pairs[p][0]], b = elements[e * corners + pairs[p][1]];
            u64 lo = a < b ? a : b, hi = a < b ? b : a;
            candidates[n] = MeshEdgeCandidate{lo << 32 | hi, e * pair_count + p};
            n += a != b;
        }
    }
    std::sort(candidates, candidates + n, [](const MeshEdgeCandidate &x, const MeshEdgeCandidate &y) {
        return x.key != y.key ? x.key < y.key : x.order < y.order;
    });
    for (u32 i = 0; i < n; i++)
        if (i == 0 || candidates[i].key != candidates[i - 1].key) kept[candidates[i].order] = 1;
    u32 written = 0;
    for (u32 e = 0; e < element_count; e++) {
        for (u32 p = 0; p < pair_count; p++) {
            if (!kept[e * pair_count + p]) continue;
            out[written++] = elements[e * corners + pairs[p][0]];
            out[written++] = elements[e * corners + pairs[p][1]];
        }
    }
    return written;
}

u32 phys_triangle_edges(const u32 *triangles, u32 triangle_index_count, u32 *out) {
    static const u8 pairs[3][2] = {{0, 1}, {1, 2}, {2, 0}};
    return mesh_edges(triangles, triangle_index_count / 3, 3, pairs, 3, out);
}

u32 phys_tetrahedron_edges(const u32 *tetrahedra, u32 tetrahedron_index_count, u32 *out) {
    static const u8 pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    return mesh_edges(tetrahedra, tetrahedron_index_count / 4, 4, pairs, 6, out);
}
