#!/usr/bin/env python3
"""The hicolor icons of a program from the .ico that the build draws for it.

    ico2png.py ICO NAME OUTDIR    writes OUTDIR/<w>x<h>/apps/NAME.png for each image

Reads the icon formats that tools/artwork/artwork.py writes: 32-bit images with alpha and
4-bit palette images with an AND mask. Plain Python 3.
"""
import os
import struct
import sys
import zlib


def decode(blob):
    (size, width, height2, _planes, bits, _comp, _len, _xr, _yr, colours,
     _imp) = struct.unpack_from("<IiiHHIIiiII", blob)
    height = height2 // 2
    offset = size
    palette = []
    if bits <= 8:
        count = colours or (1 << bits)
        for i in range(count):
            b, g, r, _ = blob[offset + 4 * i: offset + 4 * i + 4]
            palette.append((r, g, b))
        offset += 4 * count
    stride = ((width * bits + 31) // 32) * 4
    mask_stride = ((width + 31) // 32) * 4
    mask_offset = offset + stride * height
    rows = []
    for y in range(height):
        src = height - 1 - y  # bottom-up
        row = bytearray()
        for x in range(width):
            if bits == 32:
                b, g, r, a = blob[offset + src * stride + 4 * x: offset + src * stride + 4 * x + 4]
            elif bits == 4:
                byte = blob[offset + src * stride + x // 2]
                r, g, b = palette[(byte >> 4) if x % 2 == 0 else (byte & 15)]
                masked = blob[mask_offset + src * mask_stride + x // 8] & (0x80 >> (x % 8))
                a = 0 if masked else 255
            else:
                raise ValueError(f"{bits}-bit icon images are not supported")
            row += bytes((r, g, b, a))
        rows.append(bytes(row))
    return width, height, rows


def png(width, height, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    ico, name, outdir = argv
    with open(ico, "rb") as f:
        data = f.read()
    _reserved, kind, count = struct.unpack_from("<HHH", data)
    if kind != 1 or count == 0:
        print(f"ico2png.py: {ico} is not an icon file", file=sys.stderr)
        return 1
    for i in range(count):
        _w, _h, _c, _r, _p, _b, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        width, height, rows = decode(data[offset:offset + length])
        folder = os.path.join(outdir, f"{width}x{height}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png(width, height, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
