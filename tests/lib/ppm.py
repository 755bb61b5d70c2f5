"""Reads the binary PPM screenshots that ImageMagick's convert writes from xwd dumps."""


def read_ppm(path):
    """Returns (width, height, pixel bytes): three bytes a pixel, rows top to bottom."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maxval; convert writes no comments
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6", "not a binary PPM"
    return int(fields[1]), int(fields[2]), data[pos + 1:]
