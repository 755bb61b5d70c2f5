// The Gauss-Seidel order swept more than once per substep: every sweep projects the
// constraints colour by colour, and each distance carries the multiplier it gathered in this
// substep's earlier sweeps (full XPBD: dl = (C - alpha~ lambda) / (w + alpha~)). Without
// that term a second sweep would act as a second spring in parallel, and the cloth would
// stiffen with the sweep count; with it the sweeps converge to the compliance.
#include "physics/core/physics_profile.h"
#include "physics/solver/physics_solver_internal.h"

// ---- iterated Gauss-Seidel -------------------------------------------------------

void solver_gauss_seidel_iterated(PhysWorld *world, f32 alpha_factor, u32 sweeps) {
    f64 t0 = phys_phase_begin(&world->diagnostics.phase_times);
    solver_pass_colours(world, alpha_factor, sweeps);
    phys_phase_end(&world->diagnostics.phase_times, PHYS_PHASE_CONSTRAINTS, t0);
}
