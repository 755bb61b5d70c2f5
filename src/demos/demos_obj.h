// Wavefront OBJ loader for the demo's meshes: positions, normals, texture coordinates and
// fixed-size faces, turned into one interleaved vertex array and one index array.
#pragma once

#include "common/common_arena.h"

#define OBJ_PRIMITIVE_TRIANGLES 4u
#define OBJ_ATTRIB_POSITION 1u
#define OBJ_ATTRIB_NORMAL 2u
#define OBJ_ATTRIB_TEXCOORD 4u

struct ObjText {
    const char *text;
    u64 length;  // 0: no error
};

struct ObjMesh {
    f32 *vertices;     // vertex_count vertices, 16-byte aligned, one 16-byte slot per attribute
    u32 vertex_count;  // distinct (position, normal, texture coordinate) combinations
    u32 *indices;
    u32 index_count;  // corners per face x faces
    u32 primitive;    // 4: triangles; anything else: line segments
    u32 attributes;   // bit mask of the attributes in each vertex
    ObjText error;
};

// A face corner's three 1-based indices; 0 means absent.
struct ObjVertexKey {
    u32 position;
    u32 normal;
    u32 texcoord;
};

// Loads `path` onto `arena` (which must not be a scratch arena in use by the caller).
// primitive 0 means triangles; attributes 0 means all three. On failure the result is
// all zero but for its error text, and nothing stays on the arena but that text.
ObjMesh obj_load(Arena *arena, const char *path, u32 primitive, u32 attributes);

bool str_has_prefix(const char *text, u64 length, const char *prefix);

// A surface as its vertex positions and triangles over them, for meshes made into
// simulated objects: one vertex per "v" line (texture and normal indices of the faces
// are ignored, so seams do not split vertices), polygons split into fans of triangles.
struct ObjSurface {
    f32 *positions;  // vertex_count x 3
    u32 vertex_count;
    u32 *triangles;  // index_count / 3 triangles, 0-based
    u32 index_count;
    ObjText error;  // "<path>:<line>: <what>" or "<path>: <what>"; length 0: none
    i32 os_error;   // errno when the file could not be opened or read, else 0
};

// Loads `path` onto `arena`. Faces may be written "v", "v/t", "v//n" or "v/t/n", with
// negative (relative) indices; lines of any length. Fails (all zero but the error, the
// arena as it was but for the text) on a file that cannot be read, a malformed "v" or
// "f" line, an index outside the vertices, or no triangle at all.
ObjSurface obj_load_surface(Arena *arena, const char *path);
