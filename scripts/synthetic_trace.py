#!/usr/bin/env python3
"""Writes a synthetic driver trace (DebugLog.txt form) of about the given size, for measuring
velarv-trace on large files:

    scripts/synthetic_trace.py --size 1G -o /tmp/big-DebugLog.txt
    /usr/bin/time -v build/release/bin/velarv-trace summary /tmp/big-DebugLog.txt

Sessions of K-line and CAN exchanges with the lines the driver writes around them (the queued
"tx:", the batches, the host taking each record, the K-line decoding), a tick counter that
wraps once, and now and then a buffer-full line, a short record, a line of garbage and an
over-long line. Fixed random seed, so the same size gives the same file.
"""
import argparse
import random
import sys

SESSION_CYCLES = 200_000


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def hexbytes(data):
    return " ".join(f"{b:02x}" for b in data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="1G", help="bytes to write (suffix K, M or G)")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    target = parse_size(args.size)
    rng = random.Random(36)

    # A few exchanges, formatted once: (host record, device answer).
    exchanges = []
    for service in (0x3E, 0x10, 0x22, 0x27, 0x99):
        request = bytes([6, 0xF0, 0x2A, 0x00, service, 0x01])
        answer_data = bytes([service + 0x40 if service != 0x99 else 0x7F, 0x01])
        answer = bytes([10 + 3 * len(answer_data), 0xF0, 0x2B, 0, 1, 2, 3, 4, 0, len(answer_data)])
        for b in answer_data:
            answer += bytes([0xFA, 0x00, b])
        exchanges.append((hexbytes(request), hexbytes(answer)))
    can = bytes([0x11, 0xF1, 0x20, 0x00, 0xE0, 0x07, 0, 0, 8, 2, 0x3E, 0, 0, 0, 0, 0, 0])
    can_answer = bytes([0x11, 0xF1, 0x21, 0x00, 0xE8, 0x07, 0, 0, 8, 2, 0x7E, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA])
    exchanges.append((hexbytes(can), hexbytes(can_answer)))

    tick = 0xFFFFFFFF - 3_600_000  # wraps about an hour into the trace
    written = 0
    cycle = 0
    with open(args.output, "wb") as out:
        while written < target:
            parts = []
            if cycle % SESSION_CYCLES == 0:
                if cycle:
                    parts.append(f"{tick:010d} +++++ DriverClose\r\n{tick:010d} ----- DriverClose\r\n\r\n")
                parts.append("libTnVelaRV.so -- Dec 18 2026-03:00:00\r\n" if cycle == 0 else "")
                parts.append(f"{tick:010d} +++++ DriverOpen\r\n{tick:010d} ----- Open device successful\r\n"
                             f"{tick:010d} ##### DLL Version 2.1.2.2\r\n")
            for _ in range(1000):
                request, answer = exchanges[rng.randrange(len(exchanges))]
                t = f"{tick:010d}"
                late = tick + rng.randrange(1, 40)
                a = f"{late & 0xFFFFFFFF:010d}"
                parts.append(
                    f"{t} tx: {request}\r\n{t} TX:\r\n{t}   (01) --> {request}\r\n"
                    f"{a} RX:\r\n{a}   (00) <-- {answer}\r\n{a} (SetEvent)\r\n"
                    f"{a} > {answer} <\r\n{a} << K-RX-Data [02] 7e 01 <<\r\n")
                roll = rng.random()
                if roll < 0.001:
                    parts.append(f"{a} !!! Buffer full, wait on TnRdObject.....!!!\r\n")
                elif roll < 0.0015:
                    parts.append(f"{a} -- Len=0x2, <=2, firmware bug !!!\r\n")
                elif roll < 0.0017:
                    parts.append("\x00\x13garbage\xff\r\n")
                elif roll < 0.00171:
                    parts.append(f"{a} " + "x" * 70_000 + "\r\n")
                tick = (late + rng.randrange(1, 20)) & 0xFFFFFFFF
                cycle += 1
            block = "".join(parts).encode("latin-1")
            out.write(block)
            written += len(block)
        out.write(f"{tick:010d} +++++ DriverClose\r\n{tick:010d} ----- DriverClose\r\n".encode())
    print(f"{args.output}: {written} bytes, {cycle} exchanges", file=sys.stderr)


if __name__ == "__main__":
    main()
