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
