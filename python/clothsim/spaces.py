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

    def __init__(self, low, high, shape, dtype=np.float32):
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.low = np.broadcast_to(np.asarray(low, dtype=self.dtype), self.shape).copy()
        self.high = np.broadcast_to(np.asarray(high, dtype=self.dtype), self.shape).copy()

    def sample(self, rng=None):
        """A random element: uniform where both bounds are finite, normal elsewhere."""
        rng = np.random.default_rng(rng)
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

    def __init__(self, spaces):
        self.spaces = dict(spaces)

    def __getitem__(self, key):
        return self.spaces[key]

    def keys(self):
        return self.spaces.keys()

    def sample(self, rng=None):
        """A random element of every sub-space."""
        rng = np.random.default_rng(rng)
        return {k: s.sample(rng) for k, s in self.spaces.items()}

    def contains(self, x):
        """True when `x` has the same keys and each value lies in its space."""
        return isinstance(x, dict) and x.keys() == self.spaces.keys() and all(
            s.contains(x[k]) for k, s in self.spaces.items())

    def __repr__(self):
        return "Dict(%s)" % ", ".join("%s: %r" % kv for kv in self.spaces.items())
