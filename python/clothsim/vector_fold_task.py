"""Several fold tasks stepped together, the way vectorised environments batch them."""
import numpy as np

from ._arguments import SEED_MAX, known_keywords, whole_number
from ._clothsim import _step_tasks
from .fold_task import FoldTask
from .spaces import Box, Dict


class VectorFoldTask:
    """`n` FoldTasks stepped in parallel (threads=0: one thread per core).

    ``reset(seed=None)`` returns stacked observations (each key gains a leading axis of
    n) and an info dict of arrays. ``step(actions)`` takes actions of shape (n, 2, 4) and
    returns (observations, rewards (n,), terminated (n,), truncated (n,), infos). A task
    whose episode ends is reset at once: its row of the returned observations is the new
    episode's first, and ``infos["final_observation"][i]`` holds the observation that
    ended the episode (None for the others), as Gymnasium's same-step autoreset does.
    With an int seed, task i is seeded seed + i. Other keywords (render_mode, observation,
    image_size, render_size, camera, randomize) go to every FoldTask; ``render()`` returns
    the tasks' images as a tuple.
    """

    # Each task holds a fold world of some 6 MB once stepped (its spaces 0.1 MB more):
    # 256 tasks take about 1.6 GB. More in one process would be refused only when memory
    # ran out, which the engine answers by aborting.
    MAX_ENVS = 256
    MAX_THREADS = 1024
    metadata = FoldTask.metadata

    @known_keywords
    def __init__(self, n, scripted=False, threads=0, max_time=36.0, render_mode=None, observation="state",
                 image_size=(128, 128), render_size=(640, 480), camera=None, randomize=False):
        """`n` tasks (1 to VectorFoldTask.MAX_ENVS), stepped on `threads` threads (0: one
        per core, at most MAX_THREADS); the other keywords go to every FoldTask."""
        self.num_envs = whole_number(n, "n", 1, self.MAX_ENVS)
        self.threads = whole_number(threads, "threads", 0, self.MAX_THREADS)
        self.tasks = [FoldTask(scripted=scripted, max_time=max_time, render_mode=render_mode, observation=observation,
                               image_size=image_size, render_size=render_size, camera=camera, randomize=randomize)
                      for _ in range(self.num_envs)]
        self.render_mode = self.tasks[0].render_mode
        self.single_observation_space = self.tasks[0].observation_space
        self.single_action_space = self.tasks[0].action_space
        self.observation_space = Dict({
            k: Box(np.broadcast_to(s.low, (self.num_envs,) + s.shape), np.broadcast_to(s.high, (self.num_envs,) + s.shape),
                   (self.num_envs,) + s.shape, s.dtype)
            for k, s in self.single_observation_space.spaces.items()})
        a = self.single_action_space
        self.action_space = Box(np.broadcast_to(a.low, (self.num_envs,) + a.shape),
                                np.broadcast_to(a.high, (self.num_envs,) + a.shape), (self.num_envs,) + a.shape, a.dtype)

    @known_keywords
    def reset(self, seed=None, options=None):
        """Resets every task (task i with seed + i). Returns (stacked observations, info of arrays)."""
        if seed is not None:
            seed = whole_number(seed, "seed", 0, SEED_MAX - (self.num_envs - 1))
        results = [t.reset(seed=None if seed is None else seed + i) for i, t in enumerate(self.tasks)]
        return self._stack([r[0] for r in results]), self._stack_info([r[1] for r in results])

    @known_keywords
    def step(self, actions):
        """One frame of every task in parallel. See the class notes for the results."""
        actions = np.zeros((self.num_envs, 2, 4)) if actions is None else np.asarray(actions)
        _step_tasks([t._core for t in self.tasks], actions, self.threads)
        obs, rewards, terminated, truncated, infos, final = [], [], [], [], [], []
        for t in self.tasks:
            finite = t._core.finite()
            o = t._observation()
            ended = (not finite) or t._core.ended
            rewards.append(t._core.reward() if finite else -np.inf)
            terminated.append(not finite)
            truncated.append(t._core.ended)
            final.append(o if ended else None)
            if ended:
                o, _ = t.reset()
            obs.append(o)
            infos.append(t._info())
        info = self._stack_info(infos)
        info["final_observation"] = np.array(final, dtype=object)
        return (self._stack(obs), np.asarray(rewards, dtype=np.float64), np.asarray(terminated),
                np.asarray(truncated), info)

    def render(self):
        """Every task's render() as a tuple (None without a render mode)."""
        if self.render_mode is None:
            return None
        return tuple(t.render() for t in self.tasks)

    def close(self):
        """Drops the tasks' scenes."""
        self.tasks = []

    @staticmethod
    def _stack(observations):
        return {k: np.stack([o[k] for o in observations]) for k in observations[0]}

    @staticmethod
    def _stack_info(infos):
        return {k: np.asarray([i[k] for i in infos]) for k in infos[0]}
