/*
 * Turns text from the environment and the command line into solver settings, both for a desc
 * before a world exists and for a world already made. While a desc is read, environment variables
 * and "--name=value" arguments go through one option setter, so a name and its value mean the same
 * from either source. Precedence comes from order alone: the input desc is copied first, the
 * environment is applied over it, and the arguments follow from left to right.
 */
#include "physics/physics_settings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

// ---- value parsing -------------------------------------------------------------

static bool settings_name_is(const char *name, const char *want) { return strcasecmp(name, want) == 0; }

// "1", any case of "true", or the empty string.
static u32 settings_parse_bool(const char *value) {
    if (value[0] == '\0') return 1;
    if (strcmp(value, "1") == 0) return 1;
    // Other texts count as off, so "2" and "yes" both give 0.
    return strcasecmp(value, "true") == 0 ? 1u : 0u;
}

// Text with no leading number gives 0, and "-1" wraps to 4294967295 through the casts.
static u32 settings_parse_int(const char *value) { return (u32)(i32)strtol(value, nullptr, 10); }

// ---- desc reader ---------------------------------------------------------------

void phys_settings_set_option(PhysWorldDesc *desc, const char *name, const char *value) {
    if (!desc || !name || !value) return;
    if (settings_name_is(name, "solver")) {
        // An unknown solver name keeps the value set earlier, unlike the boolean options, where
        // unknown text means off.
        if (strcasecmp(value, "jacobi") == 0)
            desc->solver = 1;
        else if (strcasecmp(value, "gs") == 0)
            desc->solver = 0;
    } else if (settings_name_is(name, "jacobi-iters") || settings_name_is(name, "jacobi_iters")) {
        desc->jacobi_iterations = settings_parse_int(value);
    } else if (settings_name_is(name, "parallel")) {
        desc->parallel = settings_parse_bool(value);
    } else if (settings_name_is(name, "jacobi-contact") || settings_name_is(name, "jacobi_contact")) {
        desc->jacobi_contact = settings_parse_bool(value);
    } else if (settings_name_is(name, "jacobi-color") || settings_name_is(name, "jacobi_color")) {
        desc->jacobi_color = settings_parse_bool(value);
    } else if (settings_name_is(name, "omp-threads") || settings_name_is(name, "omp_threads")) {
        desc->omp_threads = settings_parse_int(value);
    }
}

PhysWorldDesc phys_settings_read(PhysWorldDesc *out, int argc, char **argv, PhysWorldDesc in) {
    *out = in;
    // An input of zero becomes one iteration, since with zero the Jacobi loop would not run.
    if (out->jacobi_iterations == 0) out->jacobi_iterations = 1;
    // Both Jacobi refinements default to on, whatever the input desc says.
    if (!getenv("TORV_JACOBI_CONTACT")) out->jacobi_contact = 1;
    if (!getenv("TORV_JACOBI_COLOR")) out->jacobi_color = 1;

    static const char *const env_names[5][2] = {
        {"TORV_SOLVER", "solver"},
        {"TORV_JACOBI_ITERS", "jacobi-iters"},
        {"TORV_PARALLEL", "parallel"},
        {"TORV_JACOBI_CONTACT", "jacobi-contact"},
        {"TORV_JACOBI_COLOR", "jacobi-color"},
    };
    for (const auto &entry : env_names) {
        const char *value = getenv(entry[0]);
        if (value) phys_settings_set_option(out, entry[1], value);
    }
    const char *threads = getenv("OMP_NUM_THREADS");
    // Fills in a thread count that is still zero, so a count from the desc wins here and
    // "--omp-threads" can still replace it below.
    if (threads && out->omp_threads == 0) out->omp_threads = settings_parse_int(threads);

    // Later arguments override earlier ones, and all of them override the environment.
    for (int i = 1; i < argc && argv; i++) {
        const char *arg = argv[i];
        if (!arg || arg[0] != '-' || arg[1] != '-') continue;
        const char *body = arg + 2;
        const char *eq = strchr(body, '=');
        if (!eq) {
            // A bare flag has no value to parse, and "--parallel" is the one name accepted in that
            // form.
            if (settings_name_is(body, "parallel")) out->parallel = 1;
            continue;
        }
        char name[64];
        size_t len = (size_t)(eq - body);
        // Leaves a byte for the terminator: a longer name is cut to 63 characters, which match no
        // option.
        if (len > 63) len = 63;
        memcpy(name, body, len);
        name[len] = '\0';
        phys_settings_set_option(out, name, eq + 1);
    }
    return *out;
}

// ---- world switches ------------------------------------------------------------

u32 phys_world_read_env(PhysWorld *world) {
    const char *value = getenv("TORV_PARTICLE_SLEEP");
    // An unset variable keeps the world's setting. These switches use the integer parser, so "2"
    // turns one on and "true", which has no digits, turns it off.
    if (value) world->settings.particle_sleep = settings_parse_int(value) != 0;
    value = getenv("TORV_PARTICLE_SLEEP_V");
    if (value) world->settings.particle_sleep_velocity = (f32)strtod(value, nullptr);
    value = getenv("TORV_GS_CLOTH_FAST");
    if (value) world->settings.gs_cloth_fast = settings_parse_int(value) != 0;
    value = getenv("TORV_POSITION_RESIDUALS");
    if (value) world->settings.position_residuals = settings_parse_int(value) != 0;
    value = getenv("TORV_LAMBDA_WARMSTART");
    if (value) world->settings.lambda_warmstart = settings_parse_int(value) != 0;
    value = getenv("TORV_COLLISION_SLEEP_SKIP");
    if (value) {
        world->settings.collision_sleep_skip = settings_parse_int(value) != 0;
        return world->settings.collision_sleep_skip;
    }
    return 0;
}
