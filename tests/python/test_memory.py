"""Creating and dropping worlds leaves the process's memory flat."""
import gc
import os

import clothsim


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def build_and_drop():
    world = clothsim.World(ground=0.0, speed_limit=0.02)
    cloth = world.add_cloth_grid(rows=30, columns=30, spacing=0.04, radius=0.015, position=(0, 0.5, 0))
    world.add_box(half_extents=(1, 0.1, 1))
    world.step(frames=2)
    view = cloth.positions
    return float(view[0, 1])


def test_hundred_worlds_leave_memory_flat():
    for _ in range(20):  # allocator and interpreter settle first
        build_and_drop()
    gc.collect()
    before = resident_bytes()
    for _ in range(100):
        build_and_drop()
    gc.collect()
    grown = resident_bytes() - before
    # One such world holds about 1 MB; a leak of it would add some 100 MB.
    assert grown < 4 * 1024 * 1024, "resident memory grew by %d bytes" % grown
