"""The dual-gripper fold as an environment with the interface of Gymnasium's."""
import numpy as np

from ._arguments import SEED_MAX, known_keywords, whole_number
from ._clothsim import Camera, _FoldCore
from .spaces import Box, Dict

_OBSERVATION_PARTS = ("state", "rgb", "depth")

# How far a randomised reset moves the camera and what colours the cloth may take.
RANDOMIZE_DEFAULTS = {"camera_position": 0.3, "camera_target": 0.1, "fov_y": 5.0, "cloth_color": (0.15, 0.95)}


def _observation_parts(observation):
    """The parts named by "state", "rgb", "depth" or a combination ("state+rgb", a list)."""
    parts = observation.split("+") if isinstance(observation, str) else list(observation)
    parts = [str(p).strip() for p in parts]
    bad = [p for p in parts if p not in _OBSERVATION_PARTS]
    if not parts or bad or len(set(parts)) != len(parts):
        raise ValueError("observation: expected 'state', 'rgb', 'depth' or a combination such as 'state+rgb', got %r"
                         % (observation,))
    return tuple(p for p in _OBSERVATION_PARTS if p in parts)


def _size(value, what):
    try:
        w, h = (int(v) for v in value)
    except (TypeError, ValueError):
        raise ValueError("%s: expected (width, height), got %r" % (what, value)) from None
    if not (1 <= w <= 8192 and 1 <= h <= 8192):
        raise ValueError("%s: width and height must be between 1 and 8192, got %r" % (what, value))
    return w, h


class FoldTask:
    """The program's fold scene as a task: a 66 x 34 cloth on a table, two grippers.

    Interface of a Gymnasium environment (without depending on Gymnasium):

    - ``reset(seed=None) -> (observation, info)``
    - ``step(action) -> (observation, reward, terminated, truncated, info)``
    - ``observation_space``, ``action_space``: Dict / Box with shapes and bounds.

    Observation, a dict with the parts ``observation`` names ("state", "rgb", "depth" or a
    combination such as "state+rgb"):
      state: ``"cloth"``: (2244, 3) float32 particle positions (a copy; row-major grid, row i
      column k is entry 34 i + k), ``"grippers"``: (2, 3) float32 palm positions,
      ``"grasp"``: (2,) int8, 1 while a gripper holds particles;
      ``"rgb"``: (h, w, 3) uint8 camera image; ``"depth"``: (h, w) float32 metres along the
      view axis (inf: nothing hit), both ``image_size`` = (w, h) and seen by ``camera``
      (default: the program's view, ``FoldTask.default_camera``).

    ``render_mode="rgb_array"``: ``render()`` returns the camera's image at ``render_size``.
    ``metadata`` lists the render modes and frames per second. ``np_random`` is the task's
    generator, seeded by ``reset(seed=...)``; with ``randomize=True`` (or a dict overriding
    ``RANDOMIZE_DEFAULTS``) every reset draws from it a camera pose near the chosen one and a
    cloth colour. ``labels`` names the ids of segmentation images (``render_frame``).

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

    metadata = {"render_modes": ["rgb_array"], "render_fps": 60}
    labels = _FoldCore.labels
    default_camera = Camera()
    rows = _FoldCore.rows
    columns = _FoldCore.columns
    palm_speed = _FoldCore.palm_speed
    frame_dt = _FoldCore.frame_dt
    palm_low = _FoldCore.palm_low
    palm_high = _FoldCore.palm_high

    @known_keywords
    def __init__(self, scripted=False, max_time=36.0, render_mode=None, observation="state", image_size=(128, 128),
                 render_size=(640, 480), camera=None, randomize=False):
        """`scripted`: follow the program's timeline; `max_time`: episode length in seconds;
        `render_mode`: None or "rgb_array"; `observation`: see the class notes;
        `image_size`, `render_size`: (width, height) of image observations and of render();
        `camera`: a Camera (None: the program's view); `randomize`: see the class notes.
        Call reset() before the first step."""
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError("render_mode: expected None or 'rgb_array', got %r" % (render_mode,))
        if camera is not None and not isinstance(camera, Camera):
            raise TypeError("camera: expected a clothsim.Camera, got %s" % type(camera).__name__)
        self.render_mode = render_mode
        self.observation_parts = _observation_parts(observation)
        self.image_size = _size(image_size, "image_size")
        self.render_size = _size(render_size, "render_size")
        if randomize is True:
            randomize = dict(RANDOMIZE_DEFAULTS)
        elif isinstance(randomize, dict):
            unknown = set(randomize) - set(RANDOMIZE_DEFAULTS)
            if unknown:
                raise ValueError("randomize: unknown keys %s (known: %s)" % (sorted(unknown), sorted(RANDOMIZE_DEFAULTS)))
            randomize = dict(RANDOMIZE_DEFAULTS, **randomize)
        elif randomize:
            raise TypeError("randomize: expected a bool or a dict")
        self.randomize = randomize or None
        self.base_camera = camera if camera is not None else self.default_camera
        self.camera = self.base_camera
        self.cloth_color = None  # None: the program's red
        self._core = _FoldCore(scripted, max_time)
        self._seed = 1
        self._np_random = None
        n = self.rows * self.columns
        move = self.palm_speed * self.frame_dt
        spaces = {}
        if "state" in self.observation_parts:
            spaces["cloth"] = Box(-np.inf, np.inf, (n, 3), np.float32)
            spaces["grippers"] = Box(self.palm_low, self.palm_high, (2, 3), np.float32)
            spaces["grasp"] = Box(0, 1, (2,), np.int8)
        w, h = self.image_size
        if "rgb" in self.observation_parts:
            spaces["rgb"] = Box(0, 255, (h, w, 3), np.uint8)
        if "depth" in self.observation_parts:
            spaces["depth"] = Box(0.0, np.inf, (h, w), np.float32)
        self.observation_space = Dict(spaces)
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

    @property
    def np_random(self):
        """The task's numpy Generator (randomised resets draw from it); seeded by
        reset(seed=...), else from fresh entropy on first use."""
        if self._np_random is None:
            self._np_random = np.random.default_rng()
        return self._np_random

    @np_random.setter
    def np_random(self, generator):
        self._np_random = generator

    @known_keywords
    def reset(self, seed=None, options=None):
        """Builds the scene again. `seed` (an int between 0 and 2**32 - 1, the range of
        the world's generator) seeds the cloth's jitter and `np_random`, and is kept for
        later resets; None keeps the current one (1 at first). Returns (observation, info).
        A seed that is not an integer raises TypeError, one out of range ValueError."""
        if seed is not None:
            self._seed = whole_number(seed, "seed", 0, SEED_MAX)
            self._np_random = np.random.default_rng(self._seed)
        self._core.reset(self._seed)
        if self.randomize:
            self._randomize()
        return self._observation(), self._info()

    def _randomize(self):
        r, rng, c = self.randomize, self.np_random, self.base_camera
        position = np.asarray(c.position, np.float64) + rng.uniform(-1, 1, 3) * r["camera_position"]
        target = np.asarray(c.target, np.float64) + rng.uniform(-1, 1, 3) * r["camera_target"]
        fov = float(np.clip(c.fov_y + rng.uniform(-1, 1) * r["fov_y"], 5.0, 120.0))
        self.camera = Camera(position, target, c.up, fov, near=c.near, far=c.far)
        low, high = r["cloth_color"] if r["cloth_color"] else (None, None)
        self.cloth_color = None if low is None else tuple(rng.uniform(low, high, 3))

    def render(self):
        """The camera's image as (h, w, 3) uint8 at `render_size` when render_mode is
        "rgb_array"; None without a render mode."""
        if self.render_mode is None:
            return None
        return self.render_frame(*self.render_size).rgb

    def render_frame(self, width=None, height=None, rgb=True, depth=False, segmentation=False, camera=None):
        """A clothsim.Frame of the scene now (default size: `render_size`; default camera:
        the task's). Segmentation ids are listed in `labels`."""
        w, h = self.render_size
        return self._core.render(camera or self.camera, w if width is None else int(width),
                                 h if height is None else int(height), rgb, depth, segmentation, self.cloth_color)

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

    def get_state(self):
        """The task's full state: the world (see World.get_state), the timeline and grasps,
        the seed, `np_random`, the camera and cloth colour. set_state() restores it so that
        the episode continues bit for bit as it would have."""
        return {"core": self._core.get_state(), "seed": self._seed, "camera": self.camera,
                "cloth_color": self.cloth_color,
                "np_random": None if self._np_random is None else self._np_random.bit_generator.state}

    def set_state(self, state):
        """Restores a state from get_state() (of any FoldTask; the scene is the same).
        Raises ValueError for anything else, changing nothing."""
        if not isinstance(state, dict) or not isinstance(state.get("core"), bytes):
            raise ValueError("state: expected a dict from FoldTask.get_state()")
        if not self._core.started:
            self._core.reset(int(state["seed"]))
        self._core.set_state(state["core"])
        self._seed = int(state["seed"])
        self.camera = state["camera"]
        self.cloth_color = state["cloth_color"]
        if state["np_random"] is None:
            self._np_random = None
        else:
            self._np_random = np.random.default_rng()
            self._np_random.bit_generator.state = state["np_random"]

    def __getstate__(self):
        d = dict(self.__dict__)
        core = d.pop("_core")
        d["_scripted"], d["_max_time"] = core.scripted, core.max_time
        d["_task_state"] = self.get_state() if core.started else None
        return d

    def __setstate__(self, d):
        d = dict(d)
        scripted, max_time, state = d.pop("_scripted"), d.pop("_max_time"), d.pop("_task_state")
        self.__dict__.update(d)
        self._core = _FoldCore(scripted, max_time)
        if state is not None:
            self.set_state(state)

    def close(self):
        """Nothing to release: the scene goes with the object."""

    def _observation(self):
        out = {}
        if "state" in self.observation_parts:
            out["cloth"], out["grippers"], out["grasp"] = self._core.observation()
        if "rgb" in self.observation_parts or "depth" in self.observation_parts:
            w, h = self.image_size
            frame = self._core.render(self.camera, w, h, "rgb" in self.observation_parts,
                                      "depth" in self.observation_parts, False, self.cloth_color)
            if "rgb" in self.observation_parts:
                out["rgb"] = frame.rgb
            if "depth" in self.observation_parts:
                out["depth"] = frame.depth
        return out

    def _info(self):
        return {"time": self._core.time, "locked": self._core.locked}
