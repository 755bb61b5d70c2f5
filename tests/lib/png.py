"""Reads the 8-bit RGB PNG pictures the program writes (any of the five row filters)."""
import struct
import zlib

import numpy as np


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """Returns an array of shape (height, width, 3), uint8, rows top to bottom."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour == 2, "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = np.frombuffer(zlib.decompress(idat), dtype=np.uint8).reshape(height, 1 + width * 3)
    out = np.zeros((height, width * 3), dtype=np.uint8)
    prev = np.zeros(width * 3, dtype=np.int64)
    for y in range(height):
        kind, row = raw[y, 0], raw[y, 1:].astype(np.int64)
        if kind == 1:  # Sub: a running sum per channel
            row = np.cumsum(row.reshape(width, 3), axis=0).reshape(-1)
        elif kind == 2:  # Up
            row = row + prev
        elif kind in (3, 4):  # Average, Paeth: each byte needs the one decoded before it
            r = row.tolist()
            up = prev.tolist()
            for i in range(len(r)):
                left = r[i - 3] if i >= 3 else 0
                if kind == 3:
                    r[i] = (r[i] + (left + up[i]) // 2) & 255
                else:
                    r[i] = (r[i] + _paeth(left, up[i], up[i - 3] if i >= 3 else 0)) & 255
            row = np.array(r, dtype=np.int64)
        row &= 255
        out[y] = row
        prev = row
    return out.reshape(height, width, 3)
