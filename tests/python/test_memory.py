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


def test_adding_and_removing_a_cloth_leaves_memory_flat():
    world = clothsim.World(ground=0.0, speed_limit=0.02)

    def cycle():
        cloth = world.add_cloth_grid(rows=30, columns=30, spacing=0.04, radius=0.015, position=(0, 0.5, 0))
        world.remove(cloth)

    for _ in range(50):  # the pools reach their size, the allocator settles
        cycle()
    gc.collect()
    before = resident_bytes()
    for _ in range(2000):
        cycle()
    gc.collect()
    grown = resident_bytes() - before
    # Each cycle builds 900 particles and some 5,000 constraints; keeping what one cycle
    # allocates (the constraint handles alone are 40 kB) would add 80 MB.
    assert grown < 1024 * 1024, "resident memory grew by %d bytes over 2,000 cycles" % grown
    world.step(frames=1)
    assert world.body_count == 0
