#!/usr/bin/python3
"""A square cloth dropped over a sphere on the ground, stepped until it rests.

usage: PYTHONPATH=build/python python3 examples/drape.py [--seconds S]
Prints the cloth's height range and mean speed once per simulated second."""
import argparse

import numpy as np

import clothsim


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=4.0)
    args = parser.parse_args()

    world = clothsim.World(ground=0.0, speed_limit=0.02)
    world.add_sphere(radius=0.3, position=(0, 0.3, 0), static_friction=0.5, dynamic_friction=0.4)
    cloth = world.add_cloth_grid(rows=30, columns=30, spacing=0.04, radius=0.015, mass=0.5,
                                 position=(0, 0.8, 0), orientation=(0.7071068, 0, 0, 0.7071068),
                                 stretch_compliance=1e-6, shear_compliance=1e-5, bend_compliance=0.05,
                                 static_friction=0.5, dynamic_friction=0.4)
    positions = cloth.positions  # a view: it follows the world as it steps
    for second in range(int(np.ceil(args.seconds))):
        world.step(frames=60)
        speed = np.linalg.norm(cloth.velocities, axis=1)
        print("t=%.1f s  height %.3f..%.3f m  mean speed %.4f m/s" %
              (world.time, positions[:, 1].min(), positions[:, 1].max(), speed.mean()))


if __name__ == "__main__":
    main()
