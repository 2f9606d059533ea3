"""Writes a Windows .ico file that holds the given PNG images unchanged, in the given order.

    make_ico.py OUTPUT.ico IMAGE.png...

Each image must be a square 8-bit RGBA PNG (32 bits per pixel) of at most 256 pixels.
"""
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"{name}: not a PNG file")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if width != height or width > 256 or depth != 8 or colour != 6:
        sys.exit(f"{name}: want a square 8-bit RGBA image of at most 256 pixels")
    return width


def main():
    output, images = sys.argv[1], [open(path, "rb").read() for path in sys.argv[2:]]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, payload = b"", b""
    for path, data in zip(sys.argv[2:], images):
        size = png_size(data, path) % 256  # 256 is written as 0
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset + len(payload))
        payload += data
    with open(output, "wb") as out:
        out.write(header + entries + payload)


main()
