// Rigid-body operations: orientation integration, generalized inverse masses and the
// positional / angular corrections shared by joints and contacts.
#pragma once

#include "physics/core/physics_world.h"

void phys_body_gyroscopic(PhysBody *body, f32 sdt);
void phys_body_integrate_orientation(PhysBody *body, f32 sdt);
void phys_body_angular_velocity_from_orientation(PhysBody *body, f32 sdt);
// w~a + w~b for a correction along unit n applied at lever arms r_a, r_b (world frame).
f32 phys_generalized_inverse_mass(const PhysBody *a, const PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n);
void phys_body_apply_rotation(PhysBody *body, Vec3 v);
void phys_point_correction(PhysBody *a, PhysBody *b, Vec3 r_a, Vec3 r_b, Vec3 n, f32 delta_lambda);
// `lambda` is the multiplier holder's accumulated multiplier (a constraint or joint parameter).
void phys_angular_correction(f32 *lambda, PhysBody *a, PhysBody *b, f32 compliance, f32 alpha_factor, Vec3 e);
void phys_angle_limit(f32 *lambda, PhysBody *a, PhysBody *b, f32 compliance, f32 alpha_factor, Vec3 n,
                      Vec3 va, Vec3 vb, f32 min_angle, f32 max_angle);
void phys_body_angular_impulse(PhysBody *body, Vec3 impulse, Vec3 r);
