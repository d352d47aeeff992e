#!/usr/bin/env python3
"""Measures quorvel against the cost of SHA-1 alone.

For each table it runs the tool RUNS times (whole-process wall time and peak
resident memory, warm page cache), taking turns with the floor program, which
hashes the same blocks from memory with the same SHA-1 library and times only
that loop. It prints medians, the spread (min-max), MB/s and the ratio tool/floor,
then the peak memory of runs over small, large and sparse images.

Usage: run_bench.py --build DIR [--build DIR ...] [--image-mib N] [--runs N]
                    [--memory-records N] [--work DIR]
Each --build is a build folder with builder/quorvel and bench/quorvel_sha1_floor.
"""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def table_bytes(blocks):
    filler = bytes(26)
    return b"".join(struct.pack("<IH", offset, length) + filler for offset, length in blocks)


def random_blocks(rng, count, length, image_size):
    top = image_size - length
    return [(rng.randrange(top + 1), length) for _ in range(count)]


def write_if_missing(path, make):
    if not os.path.exists(path):
        with open(path + ".part", "wb") as f:
            make(f)
        os.replace(path + ".part", path)


def make_image(path, size):
    rng = random.Random(2026)

    def make(f):
        for _ in range(size // MIB):
            f.write(rng.randbytes(MIB))

    write_if_missing(path, make)


def make_tables(folder, image_size):
    """The four throughput tables; counts scale with the image, 1 GiB giving full size."""
    scale = image_size / (1024 * MIB)
    rng = random.Random(7)
    layouts = {
        "64 KiB random": lambda: random_blocks(rng, max(64, int(16384 * scale)), 0xFFFF, image_size),
        "2 KiB random": lambda: random_blocks(rng, max(1024, int(262144 * scale)), 2048, image_size),
        "64 B random": lambda: random_blocks(rng, max(16384, int(2_000_000 * scale)), 64, image_size),
        "2 KiB ascending": lambda: [(offset, 2048) for offset in range(0, image_size - 2047, 2048)],
    }
    tables = {}
    for name, blocks in layouts.items():
        path = os.path.join(folder, "table-%d-%s.dat" % (image_size // MIB, name.replace(" ", "-")))
        write_if_missing(path, lambda f: f.write(table_bytes(blocks())))
        tables[name] = path
    return tables


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def run_folder(table, image):
    """A scratch folder whose table.dat and iso.dat link to the given files."""
    folder = tempfile.mkdtemp(prefix="quorvel-bench-")
    os.symlink(os.path.abspath(table), os.path.join(folder, "table.dat"))
    os.symlink(os.path.abspath(image), os.path.join(folder, "iso.dat"))
    return folder


def run_tool(build, table, image):
    """Wall seconds and peak resident KiB of one whole run."""
    quorvel = os.path.abspath(os.path.join(build, "builder", "quorvel"))
    measure = os.path.abspath(os.path.join(build, "bench", "quorvel_measure"))
    folder = run_folder(table, image)
    try:
        output = subprocess.run([measure, quorvel], cwd=folder, check=True, capture_output=True, text=True)
        seconds, rss, status = output.stderr.split()[-3:]
        if status != "0":
            sys.exit("quorvel failed on %s" % table)
        return float(seconds), int(rss)
    finally:
        for name in ("table.dat", "iso.dat", "final.dat"):
            if os.path.lexists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


def run_floor(floor, table, image, runs):
    output = subprocess.run([floor, table, image, str(runs)], check=True, capture_output=True, text=True)
    return [float(line) for line in output.stdout.split()]


def hashed_bytes(table):
    with open(table, "rb") as f:
        data = f.read()
    return sum(struct.unpack_from("<H", data, at + 4)[0] for at in range(0, len(data) - 31, 32))


def spread(values):
    return "%.3f-%.3f" % (min(values), max(values))


def throughput(build, tables, image, runs):
    floor = os.path.join(build, "bench", "quorvel_sha1_floor")
    print("\n### %s\n" % build)
    print("| table | records | hashed MB | tool s (median, spread) | tool MB/s | floor s (median, spread) "
          "| floor MB/s | tool / floor | peak RSS KiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, table in tables.items():
        records = os.path.getsize(table) // 32
        mb = hashed_bytes(table) / 1e6
        run_tool(build, table, image)  # warm-up, not counted
        # Tool and floor take turns, so that both see the same drift in the machine's load.
        tool, floor_seconds = [], []
        for _ in range(runs):
            tool.append(run_tool(build, table, image))
            floor_seconds += run_floor(floor, table, image, 1)
        tool_seconds = [seconds for seconds, _ in tool]
        tool_median = statistics.median(tool_seconds)
        floor_median = statistics.median(floor_seconds)
        print("| %s | %d | %.0f | %.3f (%s) | %.0f | %.3f (%s) | %.0f | %.2f | %d |" % (
            name, records, mb, tool_median, spread(tool_seconds), mb / tool_median,
            floor_median, spread(floor_seconds), mb / floor_median, tool_median / floor_median,
            max(rss for _, rss in tool)))
        sys.stdout.flush()


def memory(build, work, runs, many):
    """Peak resident memory for small and huge inputs against an empty run."""
    rng = random.Random(11)
    small = os.path.join(work, "image-16mib.dat")
    make_image(small, 16 * MIB)
    sparse = os.path.join(work, "image-sparse-5gib.dat")
    if not os.path.exists(sparse):
        with open(sparse, "wb") as f:
            f.truncate(5 << 30)
    empty = os.path.join(work, "empty.dat")
    write_if_missing(empty, lambda f: None)

    def table(name, blocks):
        path = os.path.join(work, name)
        write_if_missing(path, lambda f: f.write(table_bytes(blocks())))
        return path

    cases = [
        ("empty table and image", empty, empty),
        ("16 MiB image, 10 records",
         table("mem-small-10.dat", lambda: random_blocks(rng, 10, 0xFFFF, 16 * MIB)), small),
        ("16 MiB image, %d records" % many,
         table("mem-small-%d.dat" % many, lambda: random_blocks(rng, many, 64, 16 * MIB)), small),
        ("5 GiB sparse image, 10 records",
         table("mem-sparse-10.dat", lambda: random_blocks(rng, 10, 0xFFFF, 1 << 32)), sparse),
        ("5 GiB sparse image, %d records" % many,
         table("mem-sparse-%d.dat" % many, lambda: random_blocks(rng, many, 64, 1 << 32)), sparse),
    ]
    print("\n| memory case (%s) | peak RSS KiB | above the empty run, KiB |" % os.path.basename(build))
    print("|---|---|---|")
    baseline = None
    for name, table_path, image in cases:
        rss = max(run_tool(build, table_path, image)[1] for _ in range(runs))
        baseline = rss if baseline is None else baseline
        print("| %s | %d | %d |" % (name, rss, rss - baseline))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--image-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default="build/bench-data")
    parser.add_argument("--memory-records", type=int, default=4_000_000,
                        help="records of the large memory cases")
    options = parser.parse_args()

    os.makedirs(options.work, exist_ok=True)
    image = os.path.join(options.work, "image-%dmib.dat" % options.image_mib)
    make_image(image, options.image_mib * MIB)
    tables = make_tables(options.work, options.image_mib * MIB)
    warm(image)
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")
        f.seek(0)
        sha_ni = " sha_ni" in f.read()
    print("Machine: %s, %d cores%s; image %d MiB; %d runs each, warm cache" % (
        cpu, os.cpu_count(), ", SHA extensions" if sha_ni else "", options.image_mib, options.runs))
    for build in options.build:
        throughput(build, tables, image, options.runs)
    for build in options.build:
        memory(build, options.work, max(1, min(options.runs, 3)), options.memory_records)


if __name__ == "__main__":
    main()
