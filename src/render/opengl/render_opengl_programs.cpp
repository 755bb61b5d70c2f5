// The shader programs: their GLSL and their fixed attribute tables.
#include <GL/glcorearb.h>

#include "render/opengl/render_opengl_core.h"

// The length leaves out the terminating NUL: "in_model" has a sizeof of 9 and gets length 8. The
// argument has to be a literal or a char array still visible as an array; a plain pointer would
// compile and yield the pointer's own size instead of the text's.
#define RENDER_TEXT(s) \
    RenderText { s, sizeof(s) - 1 }

// ---- attribute tables -----------------------------------------------------------

#define RENDER_ATTRIB(location, components, bit_or_offset, name) \
    AttribDesc { location, components, bit_or_offset, GL_FLOAT, 0, RENDER_TEXT(name) }

// The model matrix takes four consecutive locations, one column each.
#define RENDER_MODEL_ATTRIBS                                                   \
    RENDER_ATTRIB(10, 4, 0, "in_model"), RENDER_ATTRIB(11, 4, 16, "in_model"), \
        RENDER_ATTRIB(12, 4, 32, "in_model"), RENDER_ATTRIB(13, 4, 48, "in_model")

// In the vertex tables the third value is a RENDER_VERTEX_ constant, while in the instance tables
// it is a byte offset into one instance's data. The locations here must equal the layout(location)
// numbers in the GLSL below, because nothing in this table ties them together. The lit and PBR
// programs both use this table, so a change affects the two of them.
static const AttribDesc render_lit_vertex[] = {
    RENDER_ATTRIB(0, 3, RENDER_VERTEX_POSITION, "in_position"),
    RENDER_ATTRIB(1, 3, RENDER_VERTEX_NORMAL, "in_normal"),
};
// The model matrix is 16 floats, bytes 0 to 63, so the colour begins at byte 64 and ends at 76.
// Its location is 14 because a mat4 declared at location 10 also occupies 11, 12 and 13.
static const AttribDesc render_lit_color_instance[] = {
    RENDER_MODEL_ATTRIBS,
    RENDER_ATTRIB(14, 3, 64, "in_color"),
};
// Albedo and roughness share one vec4 at bytes 64 to 79, which puts the specular colour at byte 80
// and the end of the data at 92. A field inserted before one of these shifts the offsets after it,
// and whatever fills the instance buffer must shift with them.
static const AttribDesc render_pbr_instance[] = {
    RENDER_MODEL_ATTRIBS,
    RENDER_ATTRIB(14, 4, 64, "in_albedo_roughness"),
    RENDER_ATTRIB(15, 3, 80, "in_specular"),
};
// Depth and label output need no normal or colour, so this program asks the mesh for positions
// alone.
static const AttribDesc render_label_vertex[] = {
    RENDER_ATTRIB(0, 3, RENDER_VERTEX_POSITION, "in_position"),
};
// The label is a single float at byte 64, right behind the matrix. It has to stay a float here,
// since the attribute macro fixes the type to GL_FLOAT, and the fragment stage turns it back into
// an integer.
static const AttribDesc render_label_instance[] = {
    RENDER_MODEL_ATTRIBS,
    RENDER_ATTRIB(14, 1, 64, "in_label"),
};
// Location 1 carries the colour here but the normal in the lit table, so a vertex setup made for
// one program can't be reused for the other.
static const AttribDesc render_unlit_vertex[] = {
    RENDER_ATTRIB(0, 3, RENDER_VERTEX_POSITION, "in_position"),
    RENDER_ATTRIB(1, 3, RENDER_VERTEX_COLOR, "in_color"),
};
// Colour comes from the vertices, which leaves the matrix as the whole of the instance data: 64
// bytes.
static const AttribDesc render_unlit_instance[] = {
    RENDER_MODEL_ATTRIBS,
};
// The two radii arrive through the texture coordinate slot of the vertex. They are the half width
// and half height of the sprite, so x = 0.02 and y = 0.01 give a quad 0.04 wide and 0.02 high in
// view units.
static const AttribDesc render_points_vertex[] = {
    RENDER_ATTRIB(0, 3, RENDER_VERTEX_POSITION, "in_position"),
    RENDER_ATTRIB(1, 3, RENDER_VERTEX_COLOR, "in_color"),
    RENDER_ATTRIB(2, 2, RENDER_VERTEX_TEXCOORD, "in_radius"),
};

// ---- GLSL -----------------------------------------------------------------------

static const char render_lit_color_vs[] = R"(#version 330 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 10) in mat4 in_model;
layout(location = 14) in vec3 in_color;
uniform mat4 u_projection;
uniform mat4 u_view;
out vec3 vs_normal;
out vec3 vs_color;
void main() {
    vs_normal = (in_model * vec4(in_normal, 0.0)).xyz;
    vs_color = in_color;
    gl_Position = u_projection * u_view * in_model * vec4(in_position, 1.0);
}
)";

static const char render_lit_color_fs[] = R"(#version 330 core
in vec3 vs_normal;
in vec3 vs_color;
out vec4 out_color;
void main() {
    vec3 i = -normalize(vec3(1.0, -1.0, -1.0));
    vec3 n = normalize(vs_normal);
    float idotn = max(dot(i, n), 0.0);
    float ambient = 0.3;
    float subsurface = 0.1 * (1.0 - idotn) * 0.5;
    out_color = vec4(((1.0 - ambient) * idotn + subsurface + ambient) * vs_color, 1.0);
}
)";

// World position goes to the fragment stage for the view vector. That stage recovers the eye from
// u_view as minus the transposed rotation times the translation, which holds only while u_view is
// a rotation plus a translation. Normals use w = 0 to drop the model's translation, and keep their
// right angle to the surface under rotation and uniform scale. Location 15 is the last one OpenGL
// guarantees, so further instance data has to be packed into existing attributes, as roughness is.
static const char render_pbr_vs[] = R"(#version 330 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 10) in mat4 in_model;
layout(location = 14) in vec4 in_albedo_roughness;
layout(location = 15) in vec3 in_specular;
uniform mat4 u_projection;
uniform mat4 u_view;
out vec3 vs_world;
out vec3 vs_normal;
out vec3 vs_albedo;
out float vs_roughness;
out vec3 vs_specular;
void main() {
    vec4 world = in_model * vec4(in_position, 1.0);
    vs_world = world.xyz;
    vs_normal = (in_model * vec4(in_normal, 0.0)).xyz;
    vs_albedo = in_albedo_roughness.xyz;
    vs_roughness = in_albedo_roughness.w;
    vs_specular = in_specular;
    gl_Position = u_projection * u_view * world;
}
)";

// GGX microfacet specular with Schlick Fresnel and a height-correlated visibility term,
// a key light from above and to the side (so faces of a fold turned to it and away from
// it differ), a sky-to-ground hemisphere fill in place of a flat ambient, Reinhard tone
// mapping. The result is linear: every framebuffer drawn into
// (the window's surface, the offscreen pictures) is sRGB with sRGB writes on, and encodes it.
static const char render_pbr_fs[] = R"(#version 330 core
in vec3 vs_world;
in vec3 vs_normal;
in vec3 vs_albedo;
in float vs_roughness;
in vec3 vs_specular;
uniform mat4 u_view;
uniform float u_flip;
out vec4 out_color;
const float PI = 3.141592;
const float EPSILON = 1.19209e-07;
void main() {
    vec3 E = -transpose(mat3(u_view)) * u_view[3].xyz;
    vec3 N = u_flip * normalize(vs_normal);
    vec3 V = normalize(E - vs_world);
    float cVdotN = max(dot(V, N), 0.0);
    float alpha = vs_roughness * vs_roughness;
    vec3 L = normalize(vec3(-0.6, 1.0, 0.45));
    float sun = 4.5;
    vec3 H = normalize(V + L);
    float cLdotN = max(dot(L, N), 0.0);
    float cLdotH = max(dot(L, H), 0.0);
    float HdotN = dot(H, N);
    vec3 F = vs_specular + (1.0 - vs_specular) * pow(1.0 - cLdotH, 5.0);
    float a2 = alpha * alpha;
    float d = HdotN * HdotN * (a2 - 1.0) + 1.0;
    float D = a2 / (PI * d * d);
    float G2 = cLdotN * cVdotN / (mix(2.0 * cLdotN * cVdotN, cLdotN + cVdotN, alpha) + EPSILON);
    vec3 specular = F * D * G2 / (4.0 * cLdotN * cVdotN + EPSILON);
    vec3 diffuse = (1.0 - F) * vs_albedo / PI;
    vec3 color = (specular + diffuse) * sun * cLdotN;
    color += (0.08 + 0.07 * N.y) * vs_albedo;
    color = color / (color + 1.0);
    out_color = vec4(color, 1.0);
}
)";

// Both the mesh's own colour and the instance's matrix apply, so instances of one mesh can differ
// in placement but not in colour.
static const char render_unlit_vs[] = R"(#version 330 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_color;
layout(location = 10) in mat4 in_model;
uniform mat4 u_projection;
uniform mat4 u_view;
out vec3 vs_color;
void main() {
    vs_color = in_color;
    gl_Position = u_projection * u_view * in_model * vec4(in_position, 1.0);
}
)";

// The colour passes through without lighting, and alpha is fixed at 1, so blending can't make
// these surfaces transparent.
static const char render_unlit_fs[] = R"(#version 330 core
in vec3 vs_color;
out vec4 out_color;
void main() {
    out_color = vec4(vs_color, 1.0);
}
)";

// gl_Position leaves this stage in view space, not clip space: the geometry stage adds the radii
// there, where x and y lie parallel to the screen, and applies u_projection afterwards. Projecting
// here already would apply the projection twice. There is no model matrix, so positions must
// already be in world space.
static const char render_points_vs[] = R"(#version 330 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_color;
layout(location = 2) in vec2 in_radius;
uniform mat4 u_view;
out vec3 vs_color;
out vec2 vs_radius;
void main() {
    vs_color = in_color;
    vs_radius = in_radius;
    gl_Position = u_view * vec4(in_position, 1.0);
}
)";

// Each point becomes a camera-facing quad in view space.
static const char render_points_gs[] = R"(#version 330 core
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
in vec3 vs_color[];
in vec2 vs_radius[];
uniform mat4 u_projection;
out vec3 gs_color;
out vec2 gs_uv;
void main() {
    vec4 c = gl_in[0].gl_Position;
    vec2 r = vs_radius[0];
    gs_color = vs_color[0];
    gs_uv = vec2(-1.0, -1.0);
    gl_Position = u_projection * (c + vec4(-r.x, -r.y, 0.0, 0.0));
    EmitVertex();
    gs_color = vs_color[0];
    gs_uv = vec2(1.0, -1.0);
    gl_Position = u_projection * (c + vec4(r.x, -r.y, 0.0, 0.0));
    EmitVertex();
    gs_color = vs_color[0];
    gs_uv = vec2(-1.0, 1.0);
    gl_Position = u_projection * (c + vec4(-r.x, r.y, 0.0, 0.0));
    EmitVertex();
    gs_color = vs_color[0];
    gs_uv = vec2(1.0, 1.0);
    gl_Position = u_projection * (c + vec4(r.x, r.y, 0.0, 0.0));
    EmitVertex();
    EndPrimitive();
}
)";

// A disc with a soft rim.
static const char render_points_fs[] = R"(#version 330 core
in vec3 gs_color;
in vec2 gs_uv;
out vec4 out_color;
const float u_blend = 0.1;
void main() {
    float d = length(gs_uv);
    float alpha = smoothstep(1.0, 0.0, (d - 1.0) / u_blend + 0.5);
    out_color = vec4(gs_color, alpha);
}
)";

// Distance along the view axis (linear in the view frame, so interpolated exactly) and
// the instance's label, for depth images and segmentation. Labels travel as floats,
// exact below 2^24.
static const char render_label_vs[] = R"(#version 330 core
layout(location = 0) in vec3 in_position;
layout(location = 10) in mat4 in_model;
layout(location = 14) in float in_label;
uniform mat4 u_projection;
uniform mat4 u_view;
out float vs_depth;
flat out float vs_label;
void main() {
    vec4 view = u_view * in_model * vec4(in_position, 1.0);
    vs_depth = -view.z;
    vs_label = in_label;
    gl_Position = u_projection * view;
}
)";

// Two targets are written at once, and the one at location 1 has to have a signed integer format
// to match the int output. int() cuts off the fraction, so round() comes first: 6.9999 becomes 7
// and not 6. Depth is positive in front of the camera, where view.z is negative: -2.5 is stored as
// 2.5.
static const char render_label_fs[] = R"(#version 330 core
in float vs_depth;
flat in float vs_label;
layout(location = 0) out float out_depth;
layout(location = 1) out int out_label;
void main() {
    out_depth = vs_depth;
    out_label = int(round(vs_label));
}
)";

// ---- table ----------------------------------------------------------------------

#define RENDER_COUNT(a) (sizeof(a) / sizeof((a)[0]))

// Rows must stand in the order of the RENDER_PROGRAM_ values, because the lookup below uses the
// kind as an index and doesn't compare it with the row's first field. {nullptr, 0} marks a program
// with no geometry stage. The point sprites have no instance table, so their count is a literal 0;
// RENDER_COUNT needs a real array.
static const ProgramDesc render_programs[RENDER_PROGRAM_COUNT] = {
    {RENDER_PROGRAM_LIT_COLOR,
     RENDER_TEXT(render_lit_color_vs),
     RENDER_TEXT(render_lit_color_fs),
     {nullptr, 0},
     render_lit_vertex,
     RENDER_COUNT(render_lit_vertex),
     render_lit_color_instance,
     RENDER_COUNT(render_lit_color_instance),
     0},
    {RENDER_PROGRAM_PBR,
     RENDER_TEXT(render_pbr_vs),
     RENDER_TEXT(render_pbr_fs),
     {nullptr, 0},
     render_lit_vertex,
     RENDER_COUNT(render_lit_vertex),
     render_pbr_instance,
     RENDER_COUNT(render_pbr_instance),
     0},
    {RENDER_PROGRAM_UNLIT_COLOR,
     RENDER_TEXT(render_unlit_vs),
     RENDER_TEXT(render_unlit_fs),
     {nullptr, 0},
     render_unlit_vertex,
     RENDER_COUNT(render_unlit_vertex),
     render_unlit_instance,
     RENDER_COUNT(render_unlit_instance),
     1},
    {RENDER_PROGRAM_POINT_SPRITES, RENDER_TEXT(render_points_vs), RENDER_TEXT(render_points_fs),
     RENDER_TEXT(render_points_gs), render_points_vertex, RENDER_COUNT(render_points_vertex), nullptr, 0, 1},
    {RENDER_PROGRAM_LABEL,
     RENDER_TEXT(render_label_vs),
     RENDER_TEXT(render_label_fs),
     {nullptr, 0},
     render_label_vertex,
     RENDER_COUNT(render_label_vertex),
     render_label_instance,
     RENDER_COUNT(render_label_instance),
     0},
};

// Returns a pointer into the static table, so it stays valid for the whole run and the caller must
// not free it.
const ProgramDesc *render_program_desc(u32 kind) {
    // The kind is unsigned, so a negative value converted to it becomes very large and this one
    // comparison turns it away as well. Callers get null for such a kind and must check for it.
    return kind < RENDER_PROGRAM_COUNT ? &render_programs[kind] : nullptr;
}
