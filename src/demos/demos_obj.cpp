// OBJ loader: two passes over the file, corners de-duplicated through a hash table.
#include "demos/demos_obj.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common_thread.h"

// Holds two independent readers that share only the error text type. obj_load counts the elements
// first, sizes its arrays from the totals, then reads the file again and gives each distinct
// corner key one output vertex. obj_load_surface reads once into growing heap lists, keeps only
// positions, and copies the lists to the arena after the whole file has been accepted. Both build
// their failure results through a helper that rewinds the caller's arena before pushing the
// message.
#define OBJ_LINE_SIZE 256

// The length test comes first, so memcmp never reads past the given length of text; only the
// prefix has to be zero-terminated.
bool str_has_prefix(const char *text, u64 length, const char *prefix) {
    u64 n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

// Node of a bucket's chain. It lives on the scratch arena, so it is gone when obj_load returns;
// only its index survives, in the index array.
struct ObjEntry {
    ObjEntry *next;
    ObjVertexKey key;
    u32 index;
};

// Multiplies by 33 and adds a byte, for each of the key's 12 bytes, wrapping modulo 2^64. The key
// is three u32 without padding, so equal keys have equal bytes; the same holds for the memcmp in
// the lookup. A field added to the key must also enlarge the byte array.
static u64 obj_key_hash(const ObjVertexKey &key) {
    u8 bytes[12];
    memcpy(bytes, &key, sizeof(bytes));  // position, normal, texture coordinate, little-endian
    u64 h = 5381;
    for (u8 b : bytes) h = h * 33 + b;
    return h;
}

// The arena is rewound before the text is pushed, so `line` must not live on that arena: obj_load
// keeps it in its scratch buffer. The returned length is the trimmed one, without the line break.
static ObjMesh obj_error(Arena *arena, u64 rewind_to, const char *message, const char *line) {
    arena_rewind(arena, rewind_to);
    ObjMesh mesh = {};
    u64 n = strlen(message) + (line ? strlen(line) : 0);
    char *text = arena_push_array<char>(arena, n + 1);
    snprintf(text, n + 1, "%s%s", message, line ? line : "");
    // The line is quoted without its line break: the caller adds its own.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    mesh.error = ObjText{text, n};
    return mesh;
}

// Reads the face's corners into `keys`; false (after printing the line) when a corner
// does not match the pattern. Corners after a failed one stay zero.
static bool obj_parse_face(const char *line, u32 attributes, u32 corners, ObjVertexKey *keys) {
    memset(keys, 0, sizeof(ObjVertexKey) * corners);
    const char *p = line + 1;  // after the "f"
    for (u32 c = 0; c < corners; c++) {
        ObjVertexKey &k = keys[c];
        // `got` starts below any valid count, so an end of text or a mismatch fails the test after
        // the switch. sscanf does not count %n in its result, which is why `need` is the number of
        // indices alone.
        int used = 0, got = -1, need = 0;
        switch (attributes) {
            case 1:
                need = 1;
                got = sscanf(p, " %u%n", &k.position, &used);
                break;
            case 3:
                need = 2;
                got = sscanf(p, " %u//%u%n", &k.position, &k.normal, &used);
                break;
            case 5:
                need = 2;
                got = sscanf(p, " %u/%u%n", &k.position, &k.texcoord, &used);
                break;
            // The text order is position/texcoord/normal, while the key stores the normal second.
            // A corner "1//2" read with this pattern stops after the position, leaving the key (1,
            // 0, 0).
            case 7:
                need = 3;
                got = sscanf(p, " %u/%u/%u%n", &k.position, &k.texcoord, &k.normal, &used);
                break;
            default:
                break;  // no pattern reads faces for this mask
        }
        if (need == 0 || got < need) {
            size_t n = strlen(line);
            fprintf(stderr, "Failed to parse face in obj: %s%s", line,
                    (n && line[n - 1] == '\n') ? "" : "\n");
            return false;
        }
        // Moves past the corner just read. With " 1/2/3 4/5/6 7/8/9" the first corner uses 6
        // characters, so the next scan starts at " 4/5/6". Text after the last wanted corner is
        // not looked at.
        p += used;
    }
    return true;
}

ObjMesh obj_load(Arena *arena, const char *path, u32 primitive, u32 attributes) {
    FILE *file = fopen(path, "r");
    if (!file) {
        ObjMesh mesh = {};
        mesh.error = ObjText{"Failed to open file", 19};
        return mesh;
    }
    // The mark taken before anything is pushed; the error returns below rewind to it, which also
    // drops the index array.
    u64 arena_start = arena_position(arena);
    ScratchScope scratch(arena);
    Arena *temp = scratch.arena();

    ObjMesh mesh = {};
    mesh.primitive = primitive == 0 ? OBJ_PRIMITIVE_TRIANGLES : primitive;
    mesh.attributes = attributes == 0 ? 7u : attributes;
    u32 corners = mesh.primitive == OBJ_PRIMITIVE_TRIANGLES ? 3u : 2u;

    // First pass: counts.
    char *line = arena_push_array<char>(temp, OBJ_LINE_SIZE);
    u32 position_count = 0, normal_count = 0, texcoord_count = 0, face_count = 0;
    // The second pass must use the same buffer size and prefix tests as this one. The arrays are
    // sized from these counts, and the later loop writes to them without checking bounds.
    while (fgets(line, OBJ_LINE_SIZE, file)) {
        u64 n = strlen(line);
        if (n < 2) continue;
        if (str_has_prefix(line, n, "v "))
            position_count++;
        else if (str_has_prefix(line, n, "vn "))
            normal_count++;
        else if (str_has_prefix(line, n, "vt "))
            texcoord_count++;
        else if (str_has_prefix(line, n, "f "))
            face_count++;
    }

    // Zeroed because an attribute line with too few numbers sets only those that sscanf reads; the
    // rest stay 0.
    f32 *positions = arena_push_array_zero<f32>(temp, (u64)position_count * 3);
    f32 *normals = arena_push_array_zero<f32>(temp, (u64)normal_count * 3);
    f32 *texcoords = arena_push_array_zero<f32>(temp, (u64)texcoord_count * 2);
    ObjVertexKey *face = arena_push_array_zero<ObjVertexKey>(temp, corners);
    // One bucket per element of the longest attribute list, so a chain tends to stay short when
    // corners reuse their vertices.
    u32 bucket_count = position_count;
    if (normal_count > bucket_count) bucket_count = normal_count;
    if (texcoord_count > bucket_count) bucket_count = texcoord_count;
    ObjEntry **buckets = arena_push_array_zero<ObjEntry *>(temp, bucket_count);
    mesh.index_count = face_count * corners;
    mesh.indices = arena_push_array_zero<u32>(arena, mesh.index_count);

    // Second pass: attributes and faces.
    rewind(file);
    u32 pi = 0, ni = 0, ti = 0, index_pos = 0;
    while (fgets(line, OBJ_LINE_SIZE, file)) {
        u64 n = strlen(line);
        if (n < 2) continue;
        if (str_has_prefix(line, n, "v ")) {
            f32 *p = positions + 3 * pi++;
            sscanf(line, "v %f %f %f", &p[0], &p[1], &p[2]);
        } else if (str_has_prefix(line, n, "vn ")) {
            f32 *p = normals + 3 * ni++;
            sscanf(line, "vn %f %f %f", &p[0], &p[1], &p[2]);
        } else if (str_has_prefix(line, n, "vt ")) {
            f32 *p = texcoords + 2 * ti++;
            sscanf(line, "vt %f %f", &p[0], &p[1]);
        } else if (str_has_prefix(line, n, "f ")) {
            // With no attribute lines the bucket count is 0, and the modulo in the lookup would
            // divide by zero.
            if (bucket_count == 0) {
                fclose(file);
                return obj_error(arena, arena_start, "Faces but no vertices in obj: ", line);
            }
            obj_parse_face(line, mesh.attributes, corners, face);
            // An index past its list would read outside the attribute arrays.
            for (u32 c = 0; c < corners; c++) {
                const ObjVertexKey &k = face[c];
                // Indices are 1-based, so one equal to the count is valid, and 0 passes as absent.
                // The counts are those of the whole file, so a face may name a vertex that is
                // defined further down. A negative index read through %u wraps to a huge value and
                // is rejected here.
                if (k.position > position_count || k.normal > normal_count || k.texcoord > texcoord_count) {
                    fclose(file);
                    return obj_error(arena, arena_start, "Face index out of range in obj: ", line);
                }
            }
            // Every corner gets a vertex, even one that failed to parse (with what it read),
            // so the index array never points past the vertex array.
            for (u32 c = 0; c < corners; c++) {
                const ObjVertexKey &k = face[c];
                ObjEntry **bucket = &buckets[obj_key_hash(k) % bucket_count];
                ObjEntry *entry = *bucket;
                while (entry && memcmp(&entry->key, &k, sizeof(k)) != 0) entry = entry->next;
                // A new key takes the next vertex number, so vertices are numbered in order of
                // first appearance. Two corners with the same position but different normals get
                // two vertices.
                if (!entry) {
                    entry = arena_push_struct_zero<ObjEntry>(temp);
                    entry->key = k;
                    entry->index = mesh.vertex_count++;
                    entry->next = *bucket;
                    *bucket = entry;
                }
                mesh.indices[index_pos++] = entry->index;
            }
        }
    }
    fclose(file);

    // Vertices: one 16-byte slot per attribute in the mask, in bit order.
    u32 slots = (u32)__builtin_popcount(mesh.attributes & 7u);
    // With mask 7 a vertex is 12 floats: position at 0, normal at 4, texture coordinate at 8. With
    // mask 5 it is 8 floats and the texture coordinate moves up to 4.
    u32 stride_floats = 4 * slots;
    mesh.vertices = (f32 *)arena_push_aligned(arena, (u64)mesh.vertex_count * stride_floats * 4, 16);
    // Absent attributes and the unused floats at the end of a slot are never written below, so
    // they keep this zero.
    memset(mesh.vertices, 0, (u64)mesh.vertex_count * stride_floats * 4);
    u32 normal_slot = (mesh.attributes & OBJ_ATTRIB_POSITION) ? 1 : 0;
    u32 texcoord_slot = normal_slot + ((mesh.attributes & OBJ_ATTRIB_NORMAL) ? 1 : 0);
    // Bucket order does not matter, since each entry writes to the place given by its own index.
    // The attributes are copied only now, when the whole file has been read, which is what lets
    // faces come before their vertices.
    for (u32 b = 0; b < bucket_count; b++) {
        for (ObjEntry *e = buckets[b]; e; e = e->next) {
            f32 *v = mesh.vertices + (u64)e->index * stride_floats;
            if (e->key.position && (mesh.attributes & OBJ_ATTRIB_POSITION))
                memcpy(v, positions + 3 * (e->key.position - 1), 3 * sizeof(f32));
            if (e->key.normal && (mesh.attributes & OBJ_ATTRIB_NORMAL))
                memcpy(v + 4 * normal_slot, normals + 3 * (e->key.normal - 1), 3 * sizeof(f32));
            if (e->key.texcoord && (mesh.attributes & OBJ_ATTRIB_TEXCOORD))
                memcpy(v + 4 * texcoord_slot, texcoords + 2 * (e->key.texcoord - 1), 2 * sizeof(f32));
        }
    }
    mesh.error = ObjText{"", 0};
    return mesh;
}

// ---- surfaces ---------------------------------------------------------------------

static ObjSurface obj_surface_error(Arena *arena, u64 rewind_to, const char *path, u64 line,
                                    const char *what) {
    // A `line` of 0 means the message concerns the file as a whole, and the number is left out.
    arena_rewind(arena, rewind_to);
    ObjSurface out = {};
    char buffer[1200];
    int n = line ? snprintf(buffer, sizeof buffer, "%s:%llu: %s", path, (unsigned long long)line, what)
                 : snprintf(buffer, sizeof buffer, "%s: %s", path, what);
    // snprintf returns the length it wanted, not what it wrote. A message of 1500 characters is
    // therefore cut to 1199, leaving room for the terminator.
    u64 length = n < 0 ? 0 : ((u64)n < sizeof buffer ? (u64)n : sizeof buffer - 1);
    char *text = arena_push_array<char>(arena, length + 1);
    memcpy(text, buffer, length);
    text[length] = 0;
    out.error = ObjText{text, length};
    return out;
}

// Grow-only array of T on the general heap while the file is read.
template <typename T>
struct ObjList {
    // T must be a type that can be moved bytewise, because realloc does the moving. The list owns
    // its block and must not be copied, or both destructors would free it.
    T *items = nullptr;
    u64 count = 0, capacity = 0;
    bool push(T v) {
        if (count == capacity) {
            u64 grown = capacity ? 2 * capacity : 256;
            T *more = (T *)realloc(items, grown * sizeof(T));
            // On failure realloc leaves the old block alone, so `items` is still valid for the
            // destructor.
            if (!more) return false;
            items = more;
            capacity = grown;
        }
        items[count++] = v;
        return true;
    }
    ~ObjList() { free(items); }
};

// The position index of one face corner ("7", "7/2", "7//3", "-1/..."), 0-based; false
// when it is not a number or lies outside the vertices read so far.
static bool obj_corner(const char *word, u64 vertex_count, u32 *out) {
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not clear it, so a stale value would
    // reject a good number.
    errno = 0;
    long long k = strtoll(word, &end, 10);
    if (end == word || errno || (*end && *end != '/')) return false;
    // With 10 vertices read, "7" gives 6, "-1" gives 9 and "-11" gives -1, which is rejected.
    // Anything after the first slash is ignored.
    long long index = k > 0 ? k - 1 : (long long)vertex_count + k;
    if (k == 0 || index < 0 || index >= (long long)vertex_count) return false;
    *out = (u32)index;
    return true;
}

ObjSurface obj_load_surface(Arena *arena, const char *path) {
    u64 start = arena_position(arena);
    FILE *file = fopen(path, "r");
    if (!file) {
        // Saved at once, since later calls may change errno. os_error is set after the helper
        // because that returns a zeroed result.
        int code = errno;
        ObjSurface out = obj_surface_error(arena, start, path, 0, strerror(code));
        out.os_error = code;
        return out;
    }
    ObjList<f32> positions;
    ObjList<u32> triangles;
    char *line = nullptr;
    size_t line_capacity = 0;
    u64 number = 0;
    const char *failure = nullptr;
    // Declared outside the loop because `failure` may point into it until the error is built.
    char what[200];
    while (!failure && getline(&line, &line_capacity, file) >= 0) {
        number++;
        char *p = line;
        while (*p == ' ' || *p == '\t') p++;
        // The blank after the letter tells "v" from "vn" and "vt", which are skipped.
        if (p[0] == 'v' && (p[1] == ' ' || p[1] == '\t')) {
            f32 v[3];
            if (sscanf(p + 1, "%f %f %f", &v[0], &v[1], &v[2]) != 3) {
                failure = "a vertex needs three numbers";
            } else if (!(v[0] == v[0] && v[1] == v[1] && v[2] == v[2])) {
                failure = "a vertex coordinate is not a number";
            } else {
                for (f32 c : v)
                    if (!positions.push(c)) failure = "out of memory";
            }
        } else if (p[0] == 'f' && (p[1] == ' ' || p[1] == '\t')) {
            u32 first = 0, previous = 0, corners = 0;
            char *save = nullptr;
            for (char *word = strtok_r(p + 1, " \t\r\n", &save); word && !failure;
                 word = strtok_r(nullptr, " \t\r\n", &save)) {
                u32 index;
                if (!obj_corner(word, positions.count / 3, &index)) {
                    snprintf(what, sizeof what,
                             "face corner '%.60s' is not a vertex index between 1 and %llu", word,
                             (unsigned long long)(positions.count / 3));
                    failure = what;
                    break;
                }
                // The fan keeps the first corner and joins it to each following pair: "f 1 2 3 4"
                // gives 0,1,2 and 0,2,3. A face of n corners adds n - 2 triangles.
                if (corners == 0) first = index;
                if (corners >= 2 &&
                    !(triangles.push(first) && triangles.push(previous) && triangles.push(index)))
                    failure = "out of memory";
                previous = index;
                corners++;
            }
            if (!failure && corners < 3) failure = "a face needs at least three corners";
        }
    }
    // Taken before free and fclose, which may change errno. EIO stands in when errno is 0, as
    // obj_corner may have cleared it.
    int read_error = ferror(file) ? (errno ? errno : EIO) : 0;
    free(line);
    fclose(file);
    // The loop stops on the line that failed, so `number` still names it. This test comes before
    // the read error, so a malformed line wins.
    if (failure) return obj_surface_error(arena, start, path, number, failure);
    if (read_error) {
        ObjSurface out = obj_surface_error(arena, start, path, 0, strerror(read_error));
        out.os_error = read_error;
        return out;
    }
    if (triangles.count == 0)
        return obj_surface_error(arena, start, path, 0, "no faces (an OBJ surface needs \"f\" lines)");
    // The arena has held nothing of this file until now; the heap lists free themselves on return.
    ObjSurface out = {};
    out.vertex_count = (u32)(positions.count / 3);
    out.positions = arena_push_array<f32>(arena, positions.count);
    memcpy(out.positions, positions.items, positions.count * sizeof(f32));
    out.index_count = (u32)triangles.count;
    out.triangles = arena_push_array<u32>(arena, triangles.count);
    memcpy(out.triangles, triangles.items, triangles.count * sizeof(u32));
    out.error = ObjText{"", 0};
    return out;
}
