/*
 * Builds a gripper from three boxes, a palm and two fingers, and joins each finger to the palm
 * with an anchor and a hinge. Each hinge refers to two separate joint parameters, a limit and a
 * drive, and opening or closing rewrites those parameters while the constraints stay as they are.
 * Finger A works with negative angles and finger B with the same angles made positive, so each
 * change has to be written to both sides. The handles in PhysGripper are the only link to these
 * parts, and removal needs them all.
 */
#include "physics/hold/physics_gripper.h"

#include <initializer_list>

#include "physics/build/physics_build.h"
#include "physics/core/physics_particle_view.h"

// ---- fixed geometry and coefficients ------------------------------------------

static const Vec3 gripper_palm_half_extents = {0.03f, 0.02f, 0.02f};
// The half height of 0.02 returns in the pivot's finger anchor and in finger_half below; change
// them together or the fingers start away from their pivots.
static const Vec3 gripper_finger_half_extents = {0.008f, 0.02f, 0.004f};
// Quaternions hold half the angle: sin 27 = 0.4539905 in x and cos 27 = 0.8910065 in w make 54
// degrees. This must agree with PHYS_GRIPPER_OPEN_ANGLE, the drives' first target, or the fingers
// would start off it.
static const Quat gripper_finger_a_orientation = {-0.4539905f, 0.0f, 0.0f, 0.8910065f};  // -54 deg about x
static const Quat gripper_finger_b_orientation = {0.4539905f, 0.0f, 0.0f, 0.8910065f};   // +54 deg about x
static PhysBoxDesc gripper_part_desc(const PhysGripperDesc &g, Vec3 position, Quat orientation,
                                     Vec3 half_extents, f32 mass, f32 static_friction, f32 dynamic_friction) {
    PhysBoxDesc d = {};
    d.mass = mass;
    d.position = position;
    d.orientation = orientation;
    d.half_extents = half_extents;
    // With gravity off the fingers' weight does not pull against their drives.
    d.gravity_disabled = 1;
    d.collision_group = g.collision_group;
    d.collision_mask = g.collision_mask;
    d.restitution = g.restitution;
    d.dynamic_friction = dynamic_friction;
    d.static_friction = static_friction;
    return d;
}

// Both fingers hang from the same point of the palm. phys_add_gripper places them so that the two
// anchor points already coincide.
static PhysHandle gripper_add_pivot(PhysWorld *world, PhysHandle palm, PhysHandle finger) {
    return phys_add_anchor(world, PhysAnchorDesc{.body_a = palm,
                                                 .body_b = finger,
                                                 .anchor_a = {0.0f, -0.02f, 0.0f},   // palm's lower face
                                                 .anchor_b = {0.0f, 0.02f, 0.0f}});  // finger's upper end
}

// The parameters are added first because the constraint stores their handles.
// phys_gripper_set_opening and phys_remove_gripper reach them through the hinge, as PhysGripper
// does not list them.
static PhysHandle gripper_add_hinge(PhysWorld *world, PhysHandle palm, PhysHandle finger,
                                    PhysJointParam limit, PhysJointParam drive) {
    PhysHandle limit_h = phys_joint_param_add(world, limit);
    PhysHandle drive_h = phys_joint_param_add(world, drive);
    PhysConstraint c = {};
    c.kind = PHYS_CONSTRAINT_HINGE;
    c.body_a = palm;
    c.body_b = finger;
    // Axes and references are the same in both frames, so the angle is 0 when a finger has the
    // palm's orientation, and it turns about x.
    c.hinge.axis_a = Vec3{1, 0, 0};
    c.hinge.ref_a = Vec3{0, -1, 0};
    c.hinge.axis_b = Vec3{1, 0, 0};
    c.hinge.ref_b = Vec3{0, -1, 0};
    c.hinge.limit = limit_h;
    c.hinge.drive = drive_h;
    return phys_constraint_add(world, c);
}

// Each finger's centre lies half a finger length from the hinge point, along its tilt. With the
// palm at y = 1.0 the hinge point is at 0.98, and finger A's centre lands at about y = 0.968, z =
// +0.016, finger B's at z = -0.016.
void phys_add_gripper(PhysWorld *world, PhysGripper *out, PhysGripperDesc desc) {
    Vec3 p = desc.palm_position;
    Vec3 hinge_point = {p.x, p.y - 0.02f, p.z};
    Vec3 finger_half = {0.0f, -0.02f, 0.0f};

    // Mass 0 goes with the palm being kinematic: it moves through phys_gripper_move, not by forces
    // from the fingers.
    PhysBodyShape palm =
        phys_add_box(world, gripper_part_desc(desc, p, quat_identity(), gripper_palm_half_extents, 0.0f,
                                              desc.palm_static_friction, desc.palm_dynamic_friction));
    PhysBodyShape fa = phys_add_box(
        world,
        gripper_part_desc(desc, vec3_add(hinge_point, quat_rotate(gripper_finger_a_orientation, finger_half)),
                          gripper_finger_a_orientation, gripper_finger_half_extents, desc.finger_mass,
                          desc.finger_static_friction, desc.finger_dynamic_friction));
    PhysBodyShape fb = phys_add_box(
        world,
        gripper_part_desc(desc, vec3_add(hinge_point, quat_rotate(gripper_finger_b_orientation, finger_half)),
                          gripper_finger_b_orientation, gripper_finger_half_extents, desc.finger_mass,
                          desc.finger_static_friction, desc.finger_dynamic_friction));
    out->palm = palm.body;
    out->palm_shape = palm.shape;
    out->finger_a = fa.body;
    out->finger_a_shape = fa.shape;
    out->finger_b = fb.body;
    out->finger_b_shape = fb.shape;

    // Finger A swings on the negative side, finger B mirrors it.
    out->pivot_a = gripper_add_pivot(world, palm.body, fa.body);
    // The limit holds the lower angle first, so for finger A the negated open angle comes before
    // the negated closed one: -0.942 to -0.05. The drive uses its first angle as the target.
    out->hinge_a =
        gripper_add_hinge(world, palm.body, fa.body,
                          PhysJointParam{0.0f, 0.0f, -PHYS_GRIPPER_OPEN_ANGLE, -PHYS_GRIPPER_CLOSED_ANGLE},
                          PhysJointParam{0.0f, desc.drive_compliance, -PHYS_GRIPPER_OPEN_ANGLE, 0.0f});
    out->pivot_b = gripper_add_pivot(world, palm.body, fb.body);
    out->hinge_b =
        gripper_add_hinge(world, palm.body, fb.body,
                          PhysJointParam{0.0f, 0.0f, PHYS_GRIPPER_CLOSED_ANGLE, PHYS_GRIPPER_OPEN_ANGLE},
                          PhysJointParam{0.0f, desc.drive_compliance, PHYS_GRIPPER_OPEN_ANGLE, 0.0f});
}

// The gripper must still be in the world, since the hinge lookups are used directly.
void phys_remove_gripper(PhysWorld *world, const PhysGripper *g) {
    // Goes first because the parameter handles can be read only while the hinges exist.
    for (PhysHandle hinge : {g->hinge_a, g->hinge_b}) {
        const PhysConstraint *c = phys_constraint_get(world, hinge);
        PhysHandle limit = c->hinge.limit, drive = c->hinge.drive;
        phys_joint_param_remove(world, handle_index(drive));
        phys_joint_param_remove(world, handle_index(limit));
    }
    // Constraints go before shapes and bodies, so none is left joining a body that has been
    // removed.
    for (PhysHandle c : {g->pivot_b, g->hinge_b, g->pivot_a, g->hinge_a})
        phys_constraint_remove(world, handle_index(c));
    for (PhysHandle h : {g->finger_b_shape, g->finger_a_shape, g->palm_shape})
        phys_shape_remove(world, handle_index(h));
    for (PhysHandle h : {g->finger_b, g->finger_a, g->palm}) phys_body_remove(world, handle_index(h));
}

void phys_gripper_move(PhysWorld *world, const PhysGripper *g, Vec3 palm_position) {
    phys_body_move_kinematic(world, g->palm, palm_position);
}

f32 phys_gripper_opening(PhysWorld *world, const PhysGripper *g) {
    const PhysConstraint *hb = phys_constraint_at(world, handle_index(g->hinge_b));
    // Read from finger B because its target is stored with a positive sign; finger A holds the
    // same angle negated. It is the target, not the angle the finger has reached.
    return phys_joint_param_at(world, handle_index(hb->hinge.drive))->angle_a;
}

Vec3 phys_gripper_palm_position(const PhysWorld *world, const PhysGripper *g) {
    return phys_body_view(world, g->palm)->position;
}

bool phys_gripper_set_opening(PhysWorld *world, const PhysGripper *g, f32 angle) {
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // turned away too. Nothing has been written yet at this point.
    if (!(angle >= PHYS_GRIPPER_CLOSED_ANGLE && angle <= PHYS_GRIPPER_OPEN_ANGLE)) return false;
    const PhysConstraint *ha = phys_constraint_at(world, handle_index(g->hinge_a));
    PhysJointParam *limit_a = phys_joint_param_at(world, handle_index(ha->hinge.limit));
    PhysJointParam *drive_a = phys_joint_param_at(world, handle_index(ha->hinge.drive));
    // The limit narrows along with the drive, so a finger cannot swing wider than asked but can
    // still be pushed toward closed. An angle of 0.3 gives finger A the limits -0.3 to -0.05 and
    // the target -0.3. At the closed angle both limits meet at -0.05.
    limit_a->angle_a = -angle;
    limit_a->angle_b = -PHYS_GRIPPER_CLOSED_ANGLE;
    drive_a->angle_a = -angle;
    const PhysConstraint *hb = phys_constraint_at(world, handle_index(g->hinge_b));
    PhysJointParam *limit_b = phys_joint_param_at(world, handle_index(hb->hinge.limit));
    PhysJointParam *drive_b = phys_joint_param_at(world, handle_index(hb->hinge.drive));
    // The mirror image of finger A: for 0.3 the limits are 0.05 to 0.3 and the target is 0.3.
    // Lower and upper swap roles with the sign, so the order stays ascending.
    limit_b->angle_a = PHYS_GRIPPER_CLOSED_ANGLE;
    limit_b->angle_b = angle;
    drive_b->angle_a = angle;
    return true;
}

void phys_gripper_set_finger_filters(PhysWorld *world, const PhysGripper *g, u32 group, u32 mask) {
    // The palm's shape is left out and keeps the filter it was built with.
    for (PhysHandle h : {g->finger_a_shape, g->finger_b_shape}) {
        PhysShape *s = phys_shape_at(world, handle_index(h));
        s->collision_group = group;
        s->collision_mask = mask;
    }
}
