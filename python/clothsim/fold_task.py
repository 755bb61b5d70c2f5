"""The dual-gripper fold as an environment with the interface of Gymnasium's."""
import numpy as np

from ._arguments import SEED_MAX, known_keywords, whole_number
from ._clothsim import _FoldCore
from .spaces import Box, Dict


class FoldTask:
    """The program's fold scene as a task: a 66 x 34 cloth on a table, two grippers.

    Interface of a Gymnasium environment (without depending on Gymnasium):

    - ``reset(seed=None) -> (observation, info)``
    - ``step(action) -> (observation, reward, terminated, truncated, info)``
    - ``observation_space``, ``action_space``: Dict / Box with shapes and bounds.

    Observation, a dict:
      ``"cloth"``: (2244, 3) float32 particle positions (a copy; row-major grid, row i
      column k is entry 34 i + k), ``"grippers"``: (2, 3) float32 palm positions,
      ``"grasp"``: (2,) int8, 1 while a gripper holds particles.

    Action: float array (2, 4), one row per gripper: the palm's displacement for this
    frame (dx, dy, dz in metres; the vector is clipped to ``FoldTask.palm_speed`` * 1/60 s)
    and a grasp command (>= 0.5 closes: once the fingers have closed, the particles
    within the lock radius are locked to the palm, as the scene does; < 0.5 opens and
    releases them). Palms stay within ``palm_low`` .. ``palm_high``.

    Reward: minus the mean distance (m) between each particle of the carried half (grid
    rows 0-32) and its mirror particle of the other half (row 65 - r): 0 when folded
    exactly in half. Terminated when the simulation diverges (non-finite positions);
    truncated at ``max_time`` (36 s, the length of the scripted timeline): the first frame
    whose float32 clock reaches it, frame 2161 for 36 s, as in the program's run.

    ``FoldTask(scripted=True)`` follows the program's timeline and ignores actions: after
    every frame its positions equal the program's cloth after that frame, bit for bit. One
    frame is 1/60 s of simulation.
    ``seed`` (reset) seeds the cloth's jitter; the program's cloth is seed 1, the default.
    The task prints nothing (the program's state, lock and status lines stay off).
    """

    rows = _FoldCore.rows
    columns = _FoldCore.columns
    palm_speed = _FoldCore.palm_speed
    frame_dt = _FoldCore.frame_dt
    palm_low = _FoldCore.palm_low
    palm_high = _FoldCore.palm_high

    @known_keywords
    def __init__(self, scripted=False, max_time=36.0):
        """`scripted`: follow the program's timeline; `max_time`: episode length in seconds.
        Call reset() before the first step."""
        self._core = _FoldCore(scripted, max_time)
        self._seed = 1
        n = self.rows * self.columns
        move = self.palm_speed * self.frame_dt
        self.observation_space = Dict({
            "cloth": Box(-np.inf, np.inf, (n, 3), np.float32),
            "grippers": Box(self.palm_low, self.palm_high, (2, 3), np.float32),
            "grasp": Box(0, 1, (2,), np.int8),
        })
        self.action_space = Box(np.array([[-move, -move, -move, 0.0]] * 2), np.array([[move, move, move, 1.0]] * 2),
                                (2, 4), np.float32)

    @property
    def scripted(self):
        """True when the task follows the program's timeline."""
        return self._core.scripted

    @property
    def time(self):
        """Scene time of the current frame, seconds."""
        return self._core.time

    @property
    def positions(self):
        """The cloth's positions as a read-only (2244, 3) float32 view (no copy); valid
        until the next reset."""
        return self._core.positions_view()

    @known_keywords
    def reset(self, seed=None, options=None):
        """Builds the scene again. `seed` (an int between 0 and 2**32 - 1, the range of
        the world's generator) seeds the cloth's jitter and is kept for later resets; None
        keeps the current one (1 at first). Returns (observation, info). A seed that is
        not an integer raises TypeError, one out of range ValueError."""
        if seed is not None:
            self._seed = whole_number(seed, "seed", 0, SEED_MAX)
        self._core.reset(self._seed)
        return self._observation(), self._info()

    @known_keywords
    def step(self, action=None):
        """Advances one frame with `action` ((2, 4), see the class notes; ignored when
        scripted; None holds both grippers still, grasps unchanged). Returns
        (observation, reward, terminated, truncated, info). Raises RuntimeError once the
        episode has ended (until reset) and ValueError / TypeError for a malformed action."""
        self._core.step(action)
        finite = self._core.finite()
        reward = self._core.reward() if finite else -np.inf
        return self._observation(), float(reward), not finite, self._core.ended, self._info()

    def close(self):
        """Nothing to release: the scene goes with the object."""

    def _observation(self):
        cloth, grippers, grasp = self._core.observation()
        return {"cloth": cloth, "grippers": grippers, "grasp": grasp}

    def _info(self):
        return {"time": self._core.time, "locked": self._core.locked}
