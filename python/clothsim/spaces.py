"""Descriptions of observation and action spaces: shapes and bounds.

They follow the attribute names of Gymnasium's Box and Dict spaces (shape, dtype, low,
high, sample, contains) without depending on Gymnasium.
"""
import numpy as np


class Box:
    """An array space: every element between `low` and `high` (inclusive).

    `low` and `high` are scalars or arrays broadcast to `shape`; `dtype` is the numpy
    dtype of valid arrays.
    """

    def __init__(self, low, high, shape, dtype=np.float32, seed=None):
        self.np_random = np.random.default_rng(seed)
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.low = np.broadcast_to(np.asarray(low, dtype=self.dtype), self.shape).copy()
        self.high = np.broadcast_to(np.asarray(high, dtype=self.dtype), self.shape).copy()

    def seed(self, seed=None):
        """Seeds the space's own generator, which sample() draws from; returns [seed]."""
        self.np_random = np.random.default_rng(seed)
        return [seed]

    def sample(self, rng=None):
        """A random element: uniform where both bounds are finite, normal elsewhere. Draws
        from `rng` (a Generator or seed) when given, else from the space's own generator."""
        rng = self.np_random if rng is None else np.random.default_rng(rng)
        low = self.low.astype(np.float64)
        high = self.high.astype(np.float64)
        bounded = np.isfinite(low) & np.isfinite(high)
        out = rng.normal(size=self.shape)
        out = np.where(bounded, rng.uniform(np.where(bounded, low, 0.0), np.where(bounded, high, 1.0)), out)
        if np.issubdtype(self.dtype, np.integer):
            out = np.rint(out)
        return np.clip(out, low, high).astype(self.dtype)

    def contains(self, x):
        """True when `x` has this shape and lies within the bounds."""
        x = np.asarray(x)
        return x.shape == self.shape and bool(np.all(x >= self.low) and np.all(x <= self.high))

    def __repr__(self):
        return "Box(shape=%s, dtype=%s, low=%s, high=%s)" % (self.shape, self.dtype, self.low.min(), self.high.max())


class Dict:
    """A dictionary of named spaces; elements are dicts with the same keys."""

    def __init__(self, spaces, seed=None):
        self.spaces = dict(spaces)
        self.np_random = np.random.default_rng(seed)

    def __getitem__(self, key):
        return self.spaces[key]

    def keys(self):
        return self.spaces.keys()

    def seed(self, seed=None):
        """Seeds this space and, from it, every sub-space in order; returns [seed]."""
        self.np_random = np.random.default_rng(seed)
        for s in self.spaces.values():
            s.seed(int(self.np_random.integers(2**63)))
        return [seed]

    def sample(self, rng=None):
        """A random element of every sub-space (from `rng` when given, else from each
        sub-space's own generator)."""
        if rng is None:
            return {k: s.sample() for k, s in self.spaces.items()}
        rng = np.random.default_rng(rng)
        return {k: s.sample(rng) for k, s in self.spaces.items()}

    def contains(self, x):
        """True when `x` has the same keys and each value lies in its space."""
        return isinstance(x, dict) and x.keys() == self.spaces.keys() and all(
            s.contains(x[k]) for k, s in self.spaces.items())

    def __repr__(self):
        return "Dict(%s)" % ", ".join("%s: %r" % kv for kv in self.spaces.items())
