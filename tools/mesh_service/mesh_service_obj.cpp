// OBJ reading and writing for the mesh service: positions and triangles only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mesh_service.h"

// One face corner: the vertex index before any '/', 1-based or negative (relative).
static bool obj_parse_index(const char *token, u64 vertex_count, u32 *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(token, &end, 10);
    if (end == token || errno != 0) return false;
    // With four vertices read so far, 4 gives index 3 and -1 also gives 4 - 1 = 3. The check below
    // refuses 0, which names no vertex, and anything outside the vertices read so far.
    long long idx = v > 0 ? (long long)v - 1 : (long long)vertex_count + v;
    if (v == 0 || idx < 0 || (u64)idx >= vertex_count) return false;
    *out = (u32)idx;
    return true;
}

bool service_obj_read(const char *file, std::vector<f32> *positions, std::vector<u32> *triangles,
                      std::string *error) {
    FILE *f = fopen(file, "r");
    if (!f) {
        *error = std::string("cannot open ") + file + ": " + strerror(errno);
        return false;
    }
    // The vectors are filled as lines are read, so after a failure part-way they hold a partial
    // mesh and must not be used.
    positions->clear();
    triangles->clear();
    char line[4096];
    u64 line_no = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f)) {
        line_no++;
        // The blank is required so that vn and vt lines are passed over and not taken for
        // positions.
        if (line[0] == 'v' && (line[1] == ' ' || line[1] == '\t')) {
            f32 x, y, z;
            if (sscanf(line + 2, "%f %f %f", &x, &y, &z) != 3) {
                *error = std::string(file) + ":" + std::to_string(line_no) + ": bad vertex";
                ok = false;
                break;
            }
            positions->push_back(x);
            positions->push_back(y);
            positions->push_back(z);
        } else if (line[0] == 'f' && (line[1] == ' ' || line[1] == '\t')) {
            // Counted at this line, so negative indices reach back from here and a face cannot use
            // a vertex that comes later in the file.
            u64 vertex_count = positions->size() / 3;
            std::vector<u32> corners;
            char *save = nullptr;
            for (char *tok = strtok_r(line + 2, " \t\r\n", &save); tok;
                 tok = strtok_r(nullptr, " \t\r\n", &save)) {
                u32 idx;
                if (!obj_parse_index(tok, vertex_count, &idx)) {
                    *error = std::string(file) + ":" + std::to_string(line_no) + ": bad face index";
                    ok = false;
                    break;
                }
                corners.push_back(idx);
            }
            if (!ok) break;
            // A fan around the first corner: corners 0 1 2 3 give triangles 0 1 2 and 0 2 3. Fewer
            // than three corners give none.
            for (size_t k = 2; k < corners.size(); k++) {
                triangles->push_back(corners[0]);
                triangles->push_back(corners[k - 1]);
                triangles->push_back(corners[k]);
            }
        }
    }
    fclose(f);
    if (ok && positions->empty()) {
        *error = std::string(file) + ": no vertices";
        ok = false;
    }
    return ok;
}

bool service_obj_write(const char *file, const f32 *positions, u32 vertex_count,
                       const std::vector<u32> &triangles, const char *comment) {
    FILE *f = fopen(file, "w");
    if (!f) return false;
    if (comment) fprintf(f, "# %s\n", comment);
    // %.9g keeps every float exactly.
    for (u32 i = 0; i < vertex_count; i++) {
        fprintf(f, "v %.9g %.9g %.9g\n", positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
    }
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        // OBJ counts vertices from 1, so the stored zero-based indices are raised by one.
        fprintf(f, "f %u %u %u\n", triangles[t] + 1, triangles[t + 1] + 1, triangles[t + 2] + 1);
    }
    bool ok = ferror(f) == 0;
    // Closing writes out what is still buffered, so a full disk may show only here; its failure
    // counts too.
    if (fclose(f) != 0) ok = false;
    return ok;
}
