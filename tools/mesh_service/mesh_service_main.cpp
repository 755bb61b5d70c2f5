// mesh_service: a stand-in for the rendering application's mesh service.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mesh_service.h"

// Turns the command line into a ServiceState, runs the server on it and returns its exit code.
// Options are read first and per-mesh faults only collected, because a fault may be given before
// the --mesh it names; then the meshes are loaded in order, their position being their id, and the
// faults are written into them. SIGINT and SIGTERM do no more than set the flag below, which
// service_run polls to stop. A bad command line exits with 2, a mesh that cannot be loaded with 1.
static volatile sig_atomic_t g_stop = 0;

// Only a flag is set, since little else is allowed in a signal handler; the stopping work is done
// by the run loop.
static void service_on_signal(int) { g_stop = 1; }

static void service_usage(FILE *out) {
    fprintf(
        out,
        "usage: mesh_service [options]\n"
        "  --listen HOST:PORT       address to serve on (default 127.0.0.1:50263; port 0: any free port)\n"
        "  --mesh OBJ[:MODE[:TYPE[:PATH]]]\n"
        "                           serve a mesh read from OBJ with motion mode MODE (default 1),\n"
        "                           mesh type TYPE (default 2) and path text PATH (default the\n"
        "                           file's absolute path); repeat for more meshes, ids in order.\n"
        "                           Without any: data/shirt.obj:1:2\n"
        "  --dump-dir DIR           write received shapes as OBJ files into DIR\n"
        "  --dump-every N           write every Nth accepted update of each mesh (default 60)\n"
        "  --dump-wire              also write each dumped request's bytes as received (.bin)\n"
        "  --summary-seconds S      one summary line every S seconds (default 5; 0: only at exit)\n"
        "fault injection for tests:\n"
        "  --fail-rest ID:N         the Nth rest-shape call for mesh ID fails\n"
        "  --no-data ID             rest-shape replies for mesh ID carry no data\n"
        "  --hang-rest ID           rest-shape calls for mesh ID are never answered\n"
        "  --claim-vertices ID:V    rest-shape replies for mesh ID announce V vertices\n"
        "  --count-zero             the mesh count is 0\n"
        "  --claim-count N          the mesh count is N (only the served meshes answer)\n"
        "  --hang-updates AFTER:MS  after AFTER accepted updates, leave updates unanswered for MS\n"
        "                           milliseconds, then answer again\n");
}

static bool parse_u64(const char *text, u64 *out) {
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // Text is refused when it has no digits or anything after them, as in 12x. A minus sign in
    // front is checked separately, because strtoull accepts it and wraps the value round.
    if (end == text || *end != 0 || text[0] == '-') return false;
    *out = v;
    return true;
}

static bool parse_pair(const char *text, u64 *a, u64 *b) {
    // Split at the first colon: 0:2 gives 0 and 2. *a may already be written when the second half
    // fails, so the outputs count only when the result is true.
    const char *colon = strchr(text, ':');
    if (!colon) return false;
    std::string first(text, colon - text);
    return parse_u64(first.c_str(), a) && parse_u64(colon + 1, b);
}

// OBJ[:MODE[:TYPE[:PATH]]]; the path is everything after the third colon.
static bool service_add_mesh(ServiceState *state, const std::string &mesh_arg) {
    // The braces zero the counters and faults, and for fail_rest_call 0 means no failure.
    // claim_vertices needs -1, as 0 would be a valid count to announce.
    ServiceMesh mesh{};
    mesh.motion_mode = 1;
    mesh.mesh_type = 2;
    mesh.claim_vertices = -1;
    size_t c1 = mesh_arg.find(':');
    mesh.file = mesh_arg.substr(0, c1);
    if (c1 != std::string::npos) {
        // A length computed from npos is huge, and substr cuts it at the end of the text, so the
        // last field given needs no special case. For a.obj:0:1:/opt/x:y.vtk the colons are at 5,
        // 7 and 9: mode 0, type 1, and the path keeps its own colon.
        size_t c2 = mesh_arg.find(':', c1 + 1);
        mesh.motion_mode = atoi(mesh_arg.substr(c1 + 1, c2 - c1 - 1).c_str());
        if (c2 != std::string::npos) {
            size_t c3 = mesh_arg.find(':', c2 + 1);
            mesh.mesh_type = atoi(mesh_arg.substr(c2 + 1, c3 - c2 - 1).c_str());
            if (c3 != std::string::npos) mesh.path = mesh_arg.substr(c3 + 1);
        }
    }
    std::string error;
    if (!service_obj_read(mesh.file.c_str(), &mesh.rest, &mesh.triangles, &error)) {
        fprintf(stdout, "[mesh_service] %s\n", error.c_str());
        return false;
    }
    if (mesh.path.empty()) {
        char resolved[PATH_MAX];
        mesh.path = realpath(mesh.file.c_str(), resolved) ? resolved : mesh.file;
    }
    // The start values lie far outside ordinary coordinates so that the first vertex replaces
    // them; the reader has already refused a file without vertices, so the loop runs at least
    // once.
    f32 lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (size_t i = 0; i + 2 < mesh.rest.size(); i += 3) {
        for (int k = 0; k < 3; k++) {
            if (mesh.rest[i + k] < lo[k]) lo[k] = mesh.rest[i + k];
            if (mesh.rest[i + k] > hi[k]) hi[k] = mesh.rest[i + k];
        }
    }
    for (int k = 0; k < 3; k++) mesh.centre[k] = 0.5f * (lo[k] + hi[k]);
    // The size before the push is the new mesh's id. The line has to be printed first, because the
    // move below empties mesh.
    fprintf(stdout, "[mesh_service] mesh %zu: %s, %zu vertices, %zu triangles, mode %d, type %d, path %s\n",
            state->meshes.size(), mesh.file.c_str(), mesh.rest.size() / 3, mesh.triangles.size() / 3,
            mesh.motion_mode, mesh.mesh_type, mesh.path.c_str());
    state->meshes.push_back(std::move(mesh));
    return true;
}

struct ServiceFault {
    const char *kind;
    u64 id;
    u64 value;
};

int main(int argc, char **argv) {
    // Line buffering makes each log line appear when it is written even if output goes to a file,
    // where stdio would otherwise hold it back.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The parentheses matter: they zero the two reject counters, which have no initial value of
    // their own.
    ServiceState *state = new ServiceState();
    std::vector<std::string> mesh_args;
    std::vector<ServiceFault> faults;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes_value = arg == "--listen" || arg == "--mesh" || arg == "--dump-dir" ||
                           arg == "--dump-every" || arg == "--summary-seconds" || arg == "--fail-rest" ||
                           arg == "--no-data" || arg == "--claim-vertices" || arg == "--claim-count" ||
                           arg == "--hang-updates" || arg == "--hang-rest";
        if (takes_value && !value) {
            fprintf(stderr, "mesh_service: %s needs a value\n", arg.c_str());
            return 2;
        }
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            service_usage(stdout);
            return 0;
        } else if (arg == "--listen") {
            state->options.listen = value;
        } else if (arg == "--mesh") {
            mesh_args.push_back(value);
        } else if (arg == "--dump-dir") {
            state->options.dump_dir = value;
        } else if (arg == "--dump-every") {
            ok = parse_u64(value, &state->options.dump_every);
        } else if (arg == "--dump-wire") {
            state->options.dump_wire = true;
        } else if (arg == "--summary-seconds") {
            char *end = nullptr;
            state->options.summary_seconds = strtod(value, &end);
            // The comparison also refuses NaN, for which it is false; 0 is allowed and turns the
            // periodic summaries off.
            ok = end != value && *end == 0 && state->options.summary_seconds >= 0;
        } else if (arg == "--fail-rest" || arg == "--claim-vertices") {
            ServiceFault f{arg == "--fail-rest" ? "fail-rest" : "claim-vertices", 0, 0};
            ok = parse_pair(value, &f.id, &f.value);
            faults.push_back(f);
        } else if (arg == "--no-data" || arg == "--hang-rest") {
            ServiceFault f{arg == "--no-data" ? "no-data" : "hang-rest", 0, 0};
            ok = parse_u64(value, &f.id);
            faults.push_back(f);
        } else if (arg == "--count-zero") {
            state->options.count_zero = true;
        } else if (arg == "--claim-count") {
            u64 n = 0;
            // The reply carries the count as a signed 32-bit number, so a larger value is refused
            // here and the later cast loses nothing.
            ok = parse_u64(value, &n) && n <= INT32_MAX;
            state->options.claim_count = (i64)n;
        } else if (arg == "--hang-updates") {
            ok = parse_pair(value, &state->options.hang_after, &state->options.hang_ms) &&
                 state->options.hang_ms > 0;
        } else {
            fprintf(stderr, "mesh_service: unknown option %s\n", arg.c_str());
            service_usage(stderr);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "mesh_service: bad value for %s: %s\n", arg.c_str(), value);
            return 2;
        }
        if (takes_value) i++;
    }
    if (mesh_args.empty()) mesh_args.push_back("data/shirt.obj:1:2");
    for (const std::string &mesh_arg : mesh_args) {
        if (!service_add_mesh(state, mesh_arg)) return 1;
    }
    for (const ServiceFault &f : faults) {
        if (f.id >= state->meshes.size()) {
            fprintf(stderr, "mesh_service: --%s names mesh %llu, which is not served\n", f.kind,
                    (unsigned long long)f.id);
            return 2;
        }
        ServiceMesh &m = state->meshes[f.id];
        if (!strcmp(f.kind, "fail-rest")) m.fail_rest_call = f.value;
        if (!strcmp(f.kind, "no-data")) m.no_data = true;
        if (!strcmp(f.kind, "hang-rest")) m.hang_rest = true;
        if (!strcmp(f.kind, "claim-vertices")) m.claim_vertices = (i64)f.value;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = service_on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // service_run destroys its server before it returns, so no call can still be using state when
    // it is deleted.
    int rc = service_run(state, &g_stop);
    delete state;
    return rc;
}
