#!/usr/bin/env python3
"""The dialog programs' artwork, drawn in code so that a change to it can be reviewed.

    artwork.py OUTDIR NAME...          writes OUTDIR/NAME (a .bmp or .ico of the list below)
    artwork.py --embed FILE.cpp FUNC KIND:ID:PATH...
                                       writes a C++ source whose function FUNC returns the
                                       files as os::ResourceBlob entries (for the platforms
                                       whose programs carry no resource section)

Plain Python 3, no modules beyond the standard library: it runs on the build host of every
build, the mingw cross builds included.
"""
import math
import os
import struct
import sys

# ----- a small raster with the shapes the pictures need

class Canvas:
    def __init__(self, width, height, colour=(255, 255, 255)):
        self.width = width
        self.height = height
        self.px = [list(colour) for _ in range(width * height)]
        self.alpha = [255] * (width * height)

    def put(self, x, y, colour, cover=1.0):
        if 0 <= x < self.width and 0 <= y < self.height and cover > 0:
            p = self.px[y * self.width + x]
            for i in range(3):
                p[i] = round(p[i] * (1 - cover) + colour[i] * cover)

    def fill_rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                self.put(x, y, colour)

    def vertical_gradient(self, y0, y1, top, bottom):
        for y in range(max(0, y0), min(self.height, y1)):
            t = (y - y0) / max(1, y1 - y0 - 1)
            c = tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
            for x in range(self.width):
                self.put(x, y, c)

    def round_rect(self, x0, y0, x1, y1, r, colour):
        """Filled rectangle with round corners, edges smoothed by coverage."""
        for y in range(max(0, y0 - 1), min(self.height, y1 + 1)):
            for x in range(max(0, x0 - 1), min(self.width, x1 + 1)):
                cx = min(max(x + 0.5, x0 + r), x1 - r)
                cy = min(max(y + 0.5, y0 + r), y1 - r)
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                self.put(x, y, colour, min(1.0, max(0.0, r - d + 0.5)))

    def disc(self, cx, cy, r, colour):
        for y in range(int(cy - r - 1), int(cy + r + 2)):
            for x in range(int(cx - r - 1), int(cx + r + 2)):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                self.put(x, y, colour, min(1.0, max(0.0, r - d + 0.5)))

    def line(self, x0, y0, x1, y1, width, colour):
        """A thick line with round ends."""
        lo_x, hi_x = int(min(x0, x1) - width), int(max(x0, x1) + width) + 1
        lo_y, hi_y = int(min(y0, y1) - width), int(max(y0, y1) + width) + 1
        dx, dy = x1 - x0, y1 - y0
        length2 = dx * dx + dy * dy or 1
        for y in range(lo_y, hi_y):
            for x in range(lo_x, hi_x):
                px, py = x + 0.5, y + 0.5
                t = max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / length2))
                d = math.hypot(px - (x0 + t * dx), py - (y0 + t * dy))
                self.put(x, y, colour, min(1.0, max(0.0, width / 2 - d + 0.5)))

    def text(self, x, y, text, scale, colour):
        """Capitals, digits and a few signs in a 5 x 7 font, `scale` pixels per dot."""
        for ch in text:
            rows = FONT.get(ch.upper(), FONT[" "])
            for ry, bits in enumerate(rows):
                for rx in range(5):
                    if bits & (0x10 >> rx):
                        self.fill_rect(x + rx * scale, y + ry * scale,
                                       x + (rx + 1) * scale, y + (ry + 1) * scale, colour)
            x += 6 * scale

    def clear_outside_disc(self, cx, cy, r):
        for y in range(self.height):
            for x in range(self.width):
                if math.hypot(x + 0.5 - cx, y + 0.5 - cy) > r + 0.5:
                    self.alpha[y * self.width + x] = 0


FONT = {
    " ": [0, 0, 0, 0, 0, 0, 0],
    "A": [0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11],
    "C": [0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E],
    "D": [0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E],
    "E": [0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F],
    "F": [0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10],
    "G": [0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F],
    "H": [0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11],
    "I": [0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E],
    "L": [0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F],
    "M": [0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11],
    "N": [0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11],
    "O": [0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E],
    "P": [0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10],
    "R": [0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11],
    "S": [0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E],
    "T": [0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04],
    "U": [0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E],
    "V": [0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04],
    "W": [0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A],
    "-": [0, 0, 0, 0x1F, 0, 0, 0],
}

# ----- the product, drawn at any place and size

def draw_interface(c, x, y, w, h):
    """The Vela RV: a dark grey case with a blue front label, LEDs, and its two cables."""
    c.round_rect(x + 4, y + 6, x + w + 4, y + h + 6, h // 6, (150, 156, 170))  # shadow
    c.round_rect(x, y, x + w, y + h, h // 6, (58, 62, 74))
    c.round_rect(x + w // 12, y + h // 5, x + w - w // 12, y + h - h // 5, h // 10,
                 (30, 90, 170))
    scale = max(1, h // 28)
    label = "VELA RV"
    c.text(x + (w - len(label) * 6 * scale) // 2, y + (h - 7 * scale) // 2, label, scale,
           (255, 255, 255))
    for i, colour in enumerate([(60, 200, 80), (250, 190, 40)]):
        c.disc(x + w - w // 8 - i * (h // 7), y + h // 10 + 1, max(2, h // 26), colour)
    # USB cable to the left, vehicle cable to the right
    c.line(x - w // 5, y + h // 2, x, y + h // 2, max(3, h // 12), (40, 40, 44))
    c.line(x + w, y + h // 2, x + w + w // 5, y + h // 2 + h // 5, max(4, h // 9), (40, 40, 44))


def config_picture():
    """Bitmap 129 of ConfigVelaRV (480 x 332): the product on a calm blue ground, a light
    band at the bottom where the program writes its sentence."""
    c = Canvas(480, 332)
    c.vertical_gradient(0, 290, (206, 222, 240), (244, 248, 252))
    c.fill_rect(0, 290, 480, 332, (250, 250, 252))
    c.fill_rect(0, 289, 480, 290, (190, 196, 210))
    c.text(24, 22, "VELA RV PASSTHRU", 3, (30, 60, 120))
    draw_interface(c, 150, 110, 180, 100)
    return c


def update_picture(width):
    """Bitmaps 129 (164 wide) and 132 (170 wide) of UpdateVelaRV: the product standing
    upright, the tool's title above it."""
    c = Canvas(width, 314)
    c.vertical_gradient(0, 314, (30, 70, 140), (200, 216, 236))
    c.text(12, 18, "FIRMWARE", 2, (255, 255, 255))
    c.text(12, 38, "UPDATE", 2, (255, 255, 255))
    c.text(12, 64, "VELA RV", 3, (255, 220, 90))
    draw_interface(c, (width - 120) // 2, 150, 120, 70)
    return c


def config_icon(size):
    c = Canvas(size, size, (0, 0, 0))
    c.alpha = [0] * (size * size)
    c.px = [[30, 90, 170] for _ in range(size * size)]
    c2 = Canvas(size, size, (255, 255, 255))
    c2.round_rect(0, size // 6, size, size - size // 6, max(2, size // 6), (58, 62, 74))
    c2.round_rect(size // 8, size // 3, size - size // 8, size - size // 3, max(1, size // 10),
                  (30, 90, 170))
    c2.disc(size * 0.75, size * 0.27, max(1.5, size / 14), (60, 200, 80))
    mask_box(c2, 0, size // 6, size, size - size // 6, max(2, size // 6))
    return c2


def update_icon(size):
    c = config_icon(size)
    # a downward arrow into the case: "update"
    c.line(size / 2, size * 0.08, size / 2, size * 0.55, max(2, size / 8), (250, 190, 40))
    c.line(size * 0.32, size * 0.38, size / 2, size * 0.58, max(2, size / 8), (250, 190, 40))
    c.line(size * 0.68, size * 0.38, size / 2, size * 0.58, max(2, size / 8), (250, 190, 40))
    for y in range(size):
        for x in range(size):
            if c.px[y * size + x] != [255, 255, 255]:
                c.alpha[y * size + x] = 255
    return c


def mask_box(c, x0, y0, x1, y1, r):
    for y in range(c.height):
        for x in range(c.width):
            cx = min(max(x + 0.5, x0 + r), x1 - r)
            cy = min(max(y + 0.5, y0 + r), y1 - r)
            inside = y0 <= y < y1 and math.hypot(x + 0.5 - cx, y + 0.5 - cy) <= r + 0.25
            c.alpha[y * c.width + x] = 255 if inside else 0


def tick_icon():
    c = Canvas(32, 32, (255, 255, 255))
    c.alpha = [0] * (32 * 32)
    c.line(6, 17, 13, 25, 5, (0, 160, 0))
    c.line(13, 25, 26, 7, 5, (0, 160, 0))
    for i, p in enumerate(c.px):
        if p != [255, 255, 255]:
            c.alpha[i] = 255
    return c


def cross_icon():
    c = Canvas(32, 32, (255, 255, 255))
    c.disc(16, 16, 14.5, (220, 0, 0))
    c.line(10, 10, 22, 22, 4, (255, 255, 255))
    c.line(22, 10, 10, 22, 4, (255, 255, 255))
    c.clear_outside_disc(16, 16, 14.5)
    return c

# ----- file formats

def bmp24(c):
    """A bottom-up 24-bit .bmp file."""
    stride = (c.width * 3 + 3) & ~3
    rows = []
    for y in range(c.height - 1, -1, -1):
        row = bytearray()
        for x in range(c.width):
            r, g, b = c.px[y * c.width + x]
            row += bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        rows.append(bytes(row))
    data = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, c.width, c.height, 1, 24, 0, len(data), 2835, 2835,
                       0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(data), 0, 0, 14 + len(info))
    return head + info + data

# The 16 colours of the standard Windows palette.
PALETTE16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
             (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
             (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def nearest16(colour):
    return min(range(16), key=lambda i: sum((colour[k] - PALETTE16[i][k]) ** 2 for k in range(3)))


def icon_image(c, bits):
    """One icon image: BITMAPINFOHEADER (double height), colours, AND mask."""
    w, h = c.width, c.height
    xor = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray()
        if bits == 32:
            for x in range(w):
                r, g, b = c.px[y * w + x]
                row += bytes((b, g, r, c.alpha[y * w + x]))
        else:  # 4 bits per pixel
            for x in range(0, w, 2):
                hi = nearest16(c.px[y * w + x]) if c.alpha[y * w + x] else 0
                lo = nearest16(c.px[y * w + x + 1]) if c.alpha[y * w + x + 1] else 0
                row.append((hi << 4) | lo)
        row += b"\0" * ((-len(row)) % 4)
        xor += row
    mask = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray((w + 7) // 8)
        for x in range(w):
            if c.alpha[y * w + x] < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        row += b"\0" * ((-len(row)) % 4)
        mask += row
    colours = 0 if bits == 32 else 16
    info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, bits, 0, len(xor) + len(mask), 0, 0,
                       colours, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE16) if colours else b""
    return info + palette + bytes(xor) + bytes(mask), colours


def ico(images, bits):
    blobs = [icon_image(c, bits) for c in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for c, (blob, colours) in zip(images, blobs):
        out += struct.pack("<BBBBHHII", c.width % 256, c.height % 256, colours, 0, 1, bits,
                           len(blob), offset)
        offset += len(blob)
    return out + b"".join(blob for blob, _ in blobs)

# ----- what the programs use

ARTWORK = {
    # ConfigVelaRV
    "config_picture.bmp": lambda: bmp24(config_picture()),
    "config_icon.ico": lambda: ico([config_icon(16), config_icon(32), config_icon(48)], 32),
    # UpdateVelaRV: icons of 16 colours
    "update_picture.bmp": lambda: bmp24(update_picture(164)),
    "update_picture_alt.bmp": lambda: bmp24(update_picture(170)),
    "update_icon.ico": lambda: ico([update_icon(16), update_icon(32)], 4),
    "update_success.ico": lambda: ico([tick_icon()], 4),
    "update_error.ico": lambda: ico([cross_icon()], 4),
    # its menu entry's icons on Linux (hicolor, 48 x 48 too), drawn in full colour
    "update_desktop_icon.ico": lambda: ico([update_icon(16), update_icon(32), update_icon(48)], 32),
}


def embed(out, function, entries):
    kinds = {"bitmap": "Bitmap", "icon": "Icon", "string": "String"}
    lines = ["// Generated by tools/artwork/artwork.py --embed; do not edit.",
             '#include "os/dialog.h"', "", "#include <span>", "", "namespace {", ""]
    table = []
    for n, entry in enumerate(entries):
        kind, rid, path = entry.split(":", 2)
        with open(path, "rb") as f:
            data = f.read()
        body = ",".join(str(b) for b in data)
        lines.append(f"const unsigned char kData{n}[] = {{{body}}};")
        table.append(f"    {{os::ResourceKind::{kinds[kind]}, {int(rid)}, kData{n}, sizeof kData{n}}},")
    lines += ["", f"const os::ResourceBlob kBlobs[] = {{", *table, "};", "", "} // namespace", "",
              f"std::span<const os::ResourceBlob> {function}() {{ return kBlobs; }}", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


def main(argv):
    if len(argv) >= 3 and argv[0] == "--embed":
        embed(argv[1], argv[2], argv[3:])
        return 0
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    outdir = argv[0]
    os.makedirs(outdir, exist_ok=True)
    for name in argv[1:]:
        if name not in ARTWORK:
            print(f"artwork.py: unknown picture {name}", file=sys.stderr)
            return 2
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(ARTWORK[name]())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
