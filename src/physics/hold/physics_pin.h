// Holding particles: pins (held still), attachments to rigid bodies, and long-range
// tethers from the rest of a cloth to its held particles.
//
// A pinned particle has no inverse mass, no gravity and no velocity: no pass moves it,
// and only the caller writes its position. Unpinning gives back what it had.
// An attached particle is joined to a point of a body by an anchor constraint of rest
// length 0 and no compliance: it follows the body and, when it has mass, pulls on it.
// Tethers (Kim, Chentanez, Mueller 2012, "Long range attachments") are one-sided anchor
// constraints from a held particle to every other particle of its cloth: one Gauss-Seidel
// pass per substep moves a correction one constraint along, so a cloth hanging from a few
// particles stretches far beyond what its material allows; a tether caps the distance
// directly at the longest the cloth can reach under its own weight.
#pragma once

#include "physics/build/physics_cloth.h"

// False when the handle does not name a live body. Pinning twice is pinning once.
bool phys_particle_pin(PhysWorld *world, PhysHandle body);
// False when the body was not pinned.
bool phys_particle_unpin(PhysWorld *world, PhysHandle body);
bool phys_particle_pinned(const PhysWorld *world, PhysHandle body);

// Joins `particle` to `body` at the particle's current position, kept in the body's frame.
// Returns the anchor constraint (remove it to detach), or 0 when a handle is stale.
PhysHandle phys_particle_attach(PhysWorld *world, PhysHandle particle, PhysHandle body);

struct PhysTetherSet {
    PhysHandle *constraints;  // general heap
    u32 count;
};

// Held particles joined by a link form a group (a clip, a grasp); up to this many groups
// each get a tether from every particle, beyond it every particle gets one, to the
// nearest held particle.
#define PHYS_TETHER_MAX_GROUPS 8

// Replaces `set` with tethers from each particle of `cloth` that has mass to the nearest
// (along the cloth) held particle of each group of the held particles listed in `held`
// (indices into the cloth). The distance along the cloth is the straight line between them in a
// flat, convex cloth (`flat_rest_positions`), else the shortest path over its distance
// constraints' rest lengths; the tether's length adds to it how far the cloth stretches
// there under its own weight (the world's gravity), with the load spread over the links
// as in a network of resistances alpha (exact for a chain: the sum of alpha times load). A particle no path
// reaches gets no tether. Tethers act only when longer than their length. With `held_bodies`, a held particle
// whose entry is nonzero is attached to that body: its tethers start from the body at the particle's offset
// there (`held_offsets`, body frame), so they pull on the body, not on the particle the attachment places.
void phys_tethers_build(PhysWorld *world, const PhysCloth *cloth, const u32 *held, u32 held_count,
                        PhysTetherSet *set, const PhysHandle *held_bodies = nullptr,
                        const Vec3 *held_offsets = nullptr);
// Removes the set's constraints (those still live) and frees it.
void phys_tethers_clear(PhysWorld *world, PhysTetherSet *set);
