// Pins, attachments and grasps on one cloth, and the tethers from the rest of it.
#include "physics/hold/physics_cloth_hold.h"

#include <cstdlib>
#include <cstring>

#include "physics/build/physics_build.h"

// ---- tethers -----------------------------------------------------------------------

static bool holds_grasped(const PhysClothHolds *h, u32 k) {
    // Walks the index lists of the grasps, so a call costs as many comparisons as there are locked
    // particles. holds_tethers, which asks for the whole cloth, marks an array once instead.
    for (u32 g = 0; g < h->grasp_count; g++) {
        const GripLock *lock = &h->grasps[g].lock;
        for (u32 i = 0; i < lock->count; i++)
            if (lock->indices[i] == k) return true;
    }
    return false;
}

// Tethers from every particle to the nearest held one, in cloth order; an attached
// particle passes its tethers on to the body it hangs from.
static void holds_tethers(PhysWorld *world, PhysClothHolds *h) {
    u32 n = h->cloth.particle_count;
    // The size is at least 1 so that an empty cloth does not make a zero-size request, which may
    // return null.
    u8 *grasped = (u8 *)calloc(n ? n : 1, 1);
    for (u32 g = 0; g < h->grasp_count; g++) {
        const GripLock *lock = &h->grasps[g].lock;
        for (u32 i = 0; i < lock->count; i++) grasped[lock->indices[i]] = 1;
    }
    u32 *held = (u32 *)malloc(sizeof(u32) * (n ? n : 1));
    PhysHandle *bodies = (PhysHandle *)malloc(sizeof(PhysHandle) * (n ? n : 1));
    Vec3 *offsets = (Vec3 *)malloc(sizeof(Vec3) * (n ? n : 1));
    // held, bodies and offsets run in parallel: entry i of each belongs to the same held particle.
    // In a cloth of 5 with particle 1 pinned and 3 attached, held becomes {1, 3}, bodies {0, the
    // anchor's body} and count 2.
    u32 count = 0;
    for (u32 k = 0; k < n; k++) {
        if (!h->pinned[k] && !h->attachments[k] && !grasped[k]) continue;
        held[count] = k;
        bodies[count] = 0;
        offsets[count] = Vec3{0, 0, 0};
        // The body and its anchor point come from the constraint itself. If that handle no longer
        // resolves, the entry keeps body 0 and a zero offset, like a pinned or grasped particle.
        if (const PhysConstraint *anchor =
                h->attachments[k] ? phys_constraint_get(world, h->attachments[k]) : nullptr) {
            bodies[count] = anchor->body_a;
            offsets[count] = anchor->anchor.anchor_a;
        }
        count++;
    }
    // Also runs with count 0, so that the tether set follows when the last hold goes.
    phys_tethers_build(world, &h->cloth, held, count, &h->tethers, bodies, offsets);
    free(offsets);
    free(bodies);
    free(held);
    free(grasped);
}

// Leaves the tethers as they are, so a caller can drop several attachments and then rebuild or
// clear them once.
static void holds_drop_attachment(PhysWorld *world, PhysClothHolds *h, u32 k) {
    // Removal goes by bare index, without the handle's own check. The lookup first makes sure the
    // anchor still exists, for it may be gone already.
    if (phys_constraint_get(world, h->attachments[k]))
        phys_constraint_remove(world, handle_index(h->attachments[k]));
    h->attachments[k] = 0;
    h->attached_to[k] = 0;
}

static void holds_drop_grasp(PhysWorld *world, PhysClothHolds *h, u32 g) {
    PhysClothGrasp *grasp = &h->grasps[g];
    // Must come before the memmove, which overwrites the record holding the saved masses and
    // gravity flags.
    gripper_grasp_release(world, &grasp->lock, grasp->had_gravity, h->cloth.particles);
    // Closes the gap and keeps the order of the grasps: with 3 grasps, dropping g = 1 moves 3 - 1
    // - 1 = 1 record, and dropping the last moves none. A pointer to a later grasp names another
    // record afterwards.
    memmove(&h->grasps[g], &h->grasps[g + 1], sizeof(PhysClothGrasp) * (h->grasp_count - g - 1));
    h->grasp_count--;
}

// ---- record ------------------------------------------------------------------------

void phys_cloth_holds_init(PhysClothHolds *h, const PhysCloth *cloth) {
    *h = PhysClothHolds{};
    h->cloth = *cloth;
    u32 n = cloth->particle_count ? cloth->particle_count : 1;
    // Zeroed memory is the starting state: nothing pinned, and handle 0 for no attachment.
    h->pinned = (u8 *)calloc(n, 1);
    h->attachments = (PhysHandle *)calloc(n, sizeof(PhysHandle));
    h->attached_to = (PhysHandle *)calloc(n, sizeof(PhysHandle));
}

// Call phys_cloth_holds_clear first if the world lives on, since the tether list it needs is freed
// here. The reset at the end leaves null pointers, so a second call does nothing.
void phys_cloth_holds_free(PhysClothHolds *h) {
    free(h->pinned);
    free(h->attachments);
    free(h->attached_to);
    free(h->grasps);
    free(h->tethers.constraints);
    *h = PhysClothHolds{};
}

// Drops the attachments without a rebuild, because the tethers are cleared outright right after.
// Flags and handles are zeroed on the way, so a second call finds no pin or attachment to undo.
void phys_cloth_holds_clear(PhysWorld *world, PhysClothHolds *h) {
    for (u32 k = 0; k < h->cloth.particle_count; k++)
        if (h->attachments[k]) holds_drop_attachment(world, h, k);
    phys_tethers_clear(world, &h->tethers);
    for (u32 k = 0; k < h->cloth.particle_count; k++)
        if (h->pinned[k]) phys_particle_unpin(world, h->cloth.particles[k]), h->pinned[k] = 0;
}

// ---- changes -----------------------------------------------------------------------

// Why particle k may not be pinned (pin) or unpinned, if it may not.
static PhysHoldRefusal holds_pin_refusal(const PhysClothHolds *h, u32 k, bool pin) {
    // Unpinning needs only the flag: attach and grasp both pass over pinned particles, so no other
    // hold has to be asked about.
    if (!pin) return h->pinned[k] ? PHYS_HOLD_DONE : PHYS_HOLD_IS_NOT_PINNED;
    if (h->attachments[k]) return PHYS_HOLD_IS_ATTACHED;
    return holds_grasped(h, k) ? PHYS_HOLD_IS_GRASPED : PHYS_HOLD_DONE;
}

// Two passes make the change all or nothing. Pinning {3, 7, 9} with 7 attached stops in the first
// loop with *refused = 7, and 3 has not been pinned.
static PhysHoldRefusal holds_set_pinned(PhysWorld *world, PhysClothHolds *h, const u32 *indices, u32 count,
                                        bool pin, u32 *refused) {
    for (u32 i = 0; i < count; i++) {
        *refused = indices[i];
        // Relies on PHYS_HOLD_DONE being 0, so that any real refusal counts as true.
        if (PhysHoldRefusal r = holds_pin_refusal(h, indices[i], pin)) return r;
    }
    for (u32 i = 0; i < count; i++) {
        PhysHandle particle = h->cloth.particles[indices[i]];
        pin ? phys_particle_pin(world, particle) : phys_particle_unpin(world, particle);
        h->pinned[indices[i]] = pin ? 1 : 0;
    }
    // One rebuild after the whole batch, when the flags it reads are final.
    holds_tethers(world, h);
    return PHYS_HOLD_DONE;
}

PhysHoldRefusal phys_cloth_holds_pin(PhysWorld *world, PhysClothHolds *h, const u32 *indices, u32 count,
                                     u32 *refused) {
    return holds_set_pinned(world, h, indices, count, true, refused);
}

PhysHoldRefusal phys_cloth_holds_unpin(PhysWorld *world, PhysClothHolds *h, const u32 *indices, u32 count,
                                       u32 *refused) {
    return holds_set_pinned(world, h, indices, count, false, refused);
}

PhysHoldRefusal phys_cloth_holds_attach(PhysWorld *world, PhysClothHolds *h, const u32 *indices, u32 count,
                                        PhysHandle body, u32 *refused) {
    // Returns before *refused is written, so on PHYS_HOLD_NO_SUCH_BODY the caller must not read
    // it.
    if (!phys_body_get(world, body)) return PHYS_HOLD_NO_SUCH_BODY;
    for (u32 i = 0; i < count; i++) {
        u32 k = indices[i];
        *refused = k;
        if (h->pinned[k]) return PHYS_HOLD_IS_PINNED;
        if (h->attachments[k]) return PHYS_HOLD_IS_ATTACHED;
    }
    for (u32 i = 0; i < count; i++) {
        u32 k = indices[i];
        // Both handles are kept because they serve different checks: holds_tethers reads the
        // anchor through attachments, while phys_cloth_holds_before_step looks up attached_to to
        // notice a removed body.
        h->attachments[k] = phys_particle_attach(world, h->cloth.particles[k], body);
        h->attached_to[k] = body;
    }
    holds_tethers(world, h);
    return PHYS_HOLD_DONE;
}

PhysHoldRefusal phys_cloth_holds_grasp(PhysWorld *world, PhysClothHolds *h, const PhysGripper *gripper,
                                       u32 *kept) {
    *kept = 0;
    // A gripper is recognised by its palm handle alone, here and in phys_cloth_holds_release.
    for (u32 g = 0; g < h->grasp_count; g++)
        if (h->grasps[g].gripper.palm == gripper->palm) return PHYS_HOLD_GRIPPER_HOLDS;
    // Capacity goes 2, 4, 8 and so on. Growing may move the array, so the pointer to the new
    // record is taken only afterwards.
    if (h->grasp_count == h->grasp_capacity) {
        u32 capacity = h->grasp_capacity ? 2 * h->grasp_capacity : 2;
        h->grasps = (PhysClothGrasp *)realloc(h->grasps, sizeof(PhysClothGrasp) * capacity);
        if (!h->grasps) abort();
        h->grasp_capacity = capacity;
    }
    // The record is built in the slot past the end and counts only once grasp_count goes up. The
    // reset matters: gripper_lock_particles does nothing unless the lock's count is 0.
    PhysClothGrasp *grasp = &h->grasps[h->grasp_count];
    *grasp = PhysClothGrasp{};
    grasp->gripper = *gripper;
    // Pinned or attached particles stay as they are.
    u32 n = h->cloth.particle_count;
    u8 *marks = (u8 *)calloc(n ? n : 1, 1);
    for (u32 k = 0; k < n; k++)
        marks[k] = h->pinned[k]        ? GRIPPER_HOLD_PINNED
                   : h->attachments[k] ? GRIPPER_HOLD_ATTACHED
                                       : GRIPPER_HOLD_NONE;
    *kept = gripper_grasp(world, gripper, &grasp->lock, grasp->had_gravity, h->cloth.particles, n, marks);
    free(marks);
    // Nothing was taken, so the slot stays unused for the next attempt and the tethers still fit.
    if (*kept == 0) return PHYS_HOLD_DONE;
    h->grasp_count++;
    holds_tethers(world, h);
    return PHYS_HOLD_DONE;
}

u32 phys_cloth_holds_release(PhysWorld *world, PhysClothHolds *h, const PhysGripper *gripper) {
    u32 freed = 0;
    bool changed = false;
    for (u32 g = 0; g < h->grasp_count;) {
        if (h->grasps[g].gripper.palm != gripper->palm) {
            g++;
            continue;
        }
        // Read before the drop, which empties the lock and shifts the array.
        freed += h->grasps[g].lock.count;
        // g stays put after a drop, because the next record has slid into its place.
        holds_drop_grasp(world, h, g);
        changed = true;
    }
    if (changed) holds_tethers(world, h);
    return freed;
}

// Removed bodies are found by looking up their handles, so nobody has to announce a removal. The
// tethers are rebuilt once at the end, after both kinds of hold have been checked.
void phys_cloth_holds_before_step(PhysWorld *world, PhysClothHolds *h) {
    bool changed = false;
    for (u32 k = 0; k < h->cloth.particle_count; k++) {
        if (!h->attachments[k] || phys_body_get(world, h->attached_to[k])) continue;
        holds_drop_attachment(world, h, k);
        changed = true;
    }
    for (u32 g = 0; g < h->grasp_count;) {
        PhysClothGrasp *grasp = &h->grasps[g];
        if (!phys_body_get(world, grasp->gripper.palm)) {
            // Works without the palm, since a release touches only the particles and the saved
            // values in the lock.
            holds_drop_grasp(world, h, g);
            changed = true;
            continue;
        }
        gripper_move_locked_particles(world, grasp->gripper.palm, &grasp->lock, h->cloth.particles);
        g++;
    }
    if (changed) holds_tethers(world, h);
}
