#!/usr/bin/env python3
"""Measures quorvel and quorvel-check against the cost of SHA-1 alone.

For each table, with a warm page cache, it runs the tool RUNS times on all
CPUs and on one CPU (taskset -c 0), quorvel-check on all CPUs, and a Python
hashlib script doing the same job (bench/hashlib_peer.py), taking turns with
the floor program, which hashes the same blocks from a pre-faulted memory map
with the same SHA-1 library, on as many threads as the tool and on one, and
times only that. Whole-process wall time and peak resident memory are taken
for the others. Then, with the image's pages dropped from the page cache
before each run (posix_fadvise DONTNEED, no root needed), the tool and
quorvel-check on all CPUs beside one sequential read of the whole image, the
device's limit. With --baseline (a build of an earlier version), the cold
cases that read block by block against it: a sparse table, and the 2 KiB
random table under a cgroup memory limit of a quarter of the image (where
one can be made). Then the cost of the progress line (--progress against
--no-progress), and images through a pipe, warm: quorvel-check reading the
image from a pipe (cat IMAGE | quorvel-check final.dat -) against the check
of the file and against cat IMAGE | cat of the same image, the pipe's own
cost. Then the whole image's digests (quorvel-check --digests), for a table
of 64 KiB random blocks and one of 2 KiB ascending ones: warm, on the first
2, half and all of the CPUs, against the check alone, the digests' floor
(bench/digest_floor.cpp: each digest on a thread of its own through the
engine's running hashes) and rhash, in turns; through a pipe against
cat IMAGE | cat and the floor, with the check's peak memory; cold, the bytes
read from the device against the image's size; and the DAT reader on a DAT
of 100,000 entries (fewer for a smaller image). Then quorvel-check --images:
the image against a DAT whose entry has its size and crc32, md5 and sha1
(then sha256 too), warm, on the first 1, 2, half and all of the CPUs, in
turns with the digests' floor and what a user might run instead (rhash,
7-Zip's h, md5sum and sha1sum side by side, bench/hashlib_digests.py), all
pinned alike; and 10,000 files of 64 KiB (fewer for a smaller image) with
--images --digests in turns with rhash, with the check's peak memory for a
tenth of them and for all. Last, the peak memory of
runs over a small image, the benchmark's image (written in full, so that a dense table maps it) and a
sparse one (which is never mapped, since a map's faults would give its holes
pages: read block by block), with the anonymous memory (the program's own)
and the file-backed (a mapped image's page cache) apart, and of piped runs
of tables in ascending and in random order, whose records are sorted in
memory. Figures are medians with the spread (min-max).

Usage: run_bench.py --build DIR [--build DIR ...] [--baseline DIR] [--image-mib N]
                    [--runs N] [--memory-records N] [--work DIR] [--pipes-only]
                    [--digests-only] [--images-only] [--images-files N]
--pipes-only runs the cases through a pipe alone, --digests-only those of
the whole image's digests and of reading a DAT alone, --images-only those of
quorvel-check --images alone.
Each --build is a build folder with builder/quorvel, checker/quorvel-check,
bench/quorvel_sha1_floor, bench/quorvel_digest_floor, bench/quorvel_dat_read
and bench/quorvel_measure.
"""

import argparse
import hashlib
import os
import random
import re
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

# The memory cgroups that the end-to-end tests make too, from the source tree.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli"))
from memory_cgroups import entering, memory_cgroup

MIB = 1 << 20
BENCH = os.path.dirname(os.path.abspath(__file__))
TASKSET = shutil.which("taskset")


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


def make_sparse_table(folder, image_size):
    """8192 random 2 KiB blocks (1.6 % of a 1 GiB image): read block by block."""
    rng = random.Random(8)
    path = os.path.join(folder, "table-%d-sparse.dat" % (image_size // MIB))
    write_if_missing(path, lambda f: f.write(table_bytes(random_blocks(rng, 8192, 2048, image_size))))
    return path


def make_tables(folder, image_size):
    """The five throughput tables; counts scale with the image, 1 GiB giving full size. The ascending
    ones lie end to end, which joint positioned reads take."""
    scale = image_size / (1024 * MIB)
    rng = random.Random(7)
    layouts = {
        "64 KiB random": lambda: random_blocks(rng, max(64, int(16384 * scale)), 0xFFFF, image_size),
        "2 KiB random": lambda: random_blocks(rng, max(1024, int(262144 * scale)), 2048, image_size),
        "64 B random": lambda: random_blocks(rng, max(16384, int(2_000_000 * scale)), 64, image_size),
        "2 KiB ascending": lambda: [(offset, 2048) for offset in range(0, image_size - 2047, 2048)],
        "64 KiB ascending": lambda: [(offset, 0xFFFF) for offset in range(0, image_size - 0xFFFF + 1, 0xFFFF)],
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


def evict(path):
    """Drops the file's pages from the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def run_folder(files):
    """A scratch folder whose files link to the given ones."""
    folder = tempfile.mkdtemp(prefix="quorvel-bench-")
    for name, target in files.items():
        os.symlink(os.path.abspath(target), os.path.join(folder, name))
    return folder


def remove_folder(folder):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


MEASURE = None  # the launcher, from the first build


def measured_all(command, files, keep=None, preexec_fn=None, piped=None):
    """Wall seconds, peak resident KiB, the peaks of anonymous and of
    file-backed resident KiB, the bytes read from the device and the CPU
    seconds of one whole run of command in a folder holding files; keep
    names a path to take the run's final.dat to; piped, a file that cat
    writes to the command's standard input."""
    folder = run_folder(files)
    feeder = None
    try:
        stdin = None
        if piped is not None:
            feeder = subprocess.Popen(["cat", piped], stdout=subprocess.PIPE)
            stdin = feeder.stdout
        output = subprocess.run([MEASURE, *command], cwd=folder, check=True, capture_output=True, text=True,
                                preexec_fn=preexec_fn, stdin=stdin)
        seconds, rss, status, anon, file, read_bytes, cpu = output.stderr.split()[-7:]
        if status != "0":
            sys.exit("%s failed on %s" % (command, files))
        if keep is not None:
            os.replace(os.path.join(folder, "final.dat"), keep)
        return float(seconds), int(rss), int(anon), int(file), int(read_bytes), float(cpu)
    finally:
        if feeder is not None:
            feeder.stdout.close()
            feeder.wait()
        remove_folder(folder)


def measured(build, command, files, keep=None):
    """Wall seconds and peak resident KiB of one whole run."""
    return measured_all(command, files, keep)[:2]


def programs(build):
    quorvel = os.path.abspath(os.path.join(build, "builder", "quorvel"))
    return {
        "all CPUs": [quorvel],
        "one CPU": [TASKSET, "-c", "0", quorvel],
        "check": [os.path.abspath(os.path.join(build, "checker", "quorvel-check"))],
        "hashlib": [sys.executable, os.path.join(BENCH, "hashlib_peer.py")],
    }


def run_floor(build, table, image, threads):
    floor = os.path.join(build, "bench", "quorvel_sha1_floor")
    output = subprocess.run([floor, table, image, "1", str(threads)], check=True, capture_output=True, text=True)
    return float(output.stdout.split()[0])


def hashed_bytes(table):
    with open(table, "rb") as f:
        data = f.read()
    return sum(struct.unpack_from("<H", data, at + 4)[0] for at in range(0, len(data) - 31, 32))


def spread(values):
    return "%.3f-%.3f" % (min(values), max(values))


def cell(values):
    return "%.3f (%s)" % (statistics.median(values), spread(values))


def usable_cpus():
    return len(os.sched_getaffinity(0))


def throughput(build, tables, image, runs, work, threads):
    """Warm runs; gives each table's final.dat for the checks, and the median
    warm seconds of the tool and of the check on all CPUs."""
    finals = {}
    warm_seconds = {}
    print("\n### %s, warm cache, %d threads\n" % (build, threads))
    print("| table | records | hashed MB | tool s, all CPUs | tool MB/s | parallel floor s | tool / parallel floor "
          "| tool s, one CPU | all vs one CPU | one-thread floor s | one CPU / one-thread floor "
          "| check s | check / tool | hashlib s | hashlib / tool | peak RSS KiB, all / one CPU |")
    print("|---" * 16 + "|")
    commands = programs(build)
    for name, table in tables.items():
        records = os.path.getsize(table) // 32
        mb = hashed_bytes(table) / 1e6
        final = os.path.join(work, "final-%s.dat" % os.path.basename(table))
        files = {"table.dat": table, "iso.dat": image}
        measured(build, commands["all CPUs"], files, keep=final)  # warm-up, not counted
        finals[name] = final
        times = {what: [] for what in commands}
        rss = {what: [] for what in commands}
        floors = {"parallel": [], "one": []}
        # Everything takes turns, so that all see the same drift in the machine's load.
        for _ in range(runs):
            for what, command in commands.items():
                seconds, kib = measured(build, command, dict(files, **{"final.dat": final}) if what == "check" else files)
                times[what].append(seconds)
                rss[what].append(kib)
            floors["parallel"].append(run_floor(build, table, image, threads))
            floors["one"].append(run_floor(build, table, image, 1))
        median = {what: statistics.median(values) for what, values in times.items()}
        parallel_floor = statistics.median(floors["parallel"])
        one_floor = statistics.median(floors["one"])
        print("| %s | %d | %.0f | %s | %.0f | %s | %.2f | %s | %.1fx | %s | %.2f | %s | %.2f | %s | %.1fx | %d / %d |" % (
            name, records, mb, cell(times["all CPUs"]), mb / median["all CPUs"], cell(floors["parallel"]),
            median["all CPUs"] / parallel_floor, cell(times["one CPU"]), median["one CPU"] / median["all CPUs"],
            cell(floors["one"]), median["one CPU"] / one_floor, cell(times["check"]),
            median["check"] / median["all CPUs"], cell(times["hashlib"]), median["hashlib"] / median["all CPUs"],
            max(rss["all CPUs"]), max(rss["one CPU"])))
        sys.stdout.flush()
        warm_seconds[name] = (median["all CPUs"], median["check"])
    return finals, warm_seconds


def read_path(command, files, image):
    """The read path that a cold run of command takes, as --debug names it."""
    evict(image)
    folder = run_folder(files)
    try:
        output = subprocess.run([*command, "--debug"], cwd=folder, capture_output=True, text=True)
    finally:
        remove_folder(folder)
    found = re.search(r"debug: read path: ([^,\n]*)", output.stderr)
    return found.group(1) if found else "?"


def cold(build, tables, finals, warm_seconds, image, runs):
    """Each table cold, in turns with cat's read of the whole image (the
    device's limit); as a multiple of the larger of that read and the same
    run warm, which is what the run can't beat."""
    print("\n### %s, cold cache (the image's pages dropped before each run)\n" % build)
    print("| table | read path | sequential read of the image s | tool s | tool / larger of read and warm "
          "| check s | check / larger of read and warm |")
    print("|---|---|---|---|---|---|---|")
    commands = programs(build)
    for name, table in tables.items():
        reads, tool, check = [], [], []
        files = {"table.dat": table, "iso.dat": image}
        path = read_path(commands["all CPUs"], files, image)
        for _ in range(runs):
            evict(image)
            start = time.monotonic()
            subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)
            reads.append(time.monotonic() - start)
            evict(image)
            tool.append(measured(build, commands["all CPUs"], files)[0])
            evict(image)
            check.append(measured(build, commands["check"], {"final.dat": finals[name], "iso.dat": image})[0])
        read = statistics.median(reads)
        warm_tool, warm_check = warm_seconds[name]
        print("| %s | %s | %s | %s | %.2f | %s | %.2f |" % (
            name, path, cell(reads), cell(tool), statistics.median(tool) / max(read, warm_tool), cell(check),
            statistics.median(check) / max(read, warm_check)))
        sys.stdout.flush()
    warm(image)


def cpu_counts(build, tables, image, runs):
    """Warm runs on the first 2, half and all of the usable CPUs, each in
    turns with the parallel floor on as many threads pinned alike: a cost
    that grows with the CPUs is something serial."""
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({min(2, len(cpus)), max(1, len(cpus) // 2), len(cpus)})
    quorvel = programs(build)["all CPUs"][0]
    floor = os.path.join(build, "bench", "quorvel_sha1_floor")
    print("\n### %s, warm cache, tool / parallel floor by CPUs\n" % build)
    print("| table | " + " | ".join("%d CPUs: tool s, floor s, tool / floor" % n for n in counts) + " |")
    print("|---" * (len(counts) + 1) + "|")
    for name, table in tables.items():
        files = {"table.dat": table, "iso.dat": image}
        cells = []
        for n in counts:
            pinned = pinned_to(cpus, n)
            tool, floors = [], []
            for _ in range(runs):
                tool.append(measured(build, pinned + [quorvel], files)[0])
                output = subprocess.run(pinned + [floor, table, image, "1", str(n)], check=True,
                                        capture_output=True, text=True)
                floors.append(float(output.stdout.split()[0]))
            cells.append("%s, %s, %.2f" % (cell(tool), cell(floors),
                                           statistics.median(tool) / statistics.median(floors)))
        print("| %s | %s |" % (name, " | ".join(cells)))
        sys.stdout.flush()


def cold_run_all(command, files, image, preexec_fn=None):
    evict(image)
    return measured_all(command, files, preexec_fn=preexec_fn)


def cold_run(command, files, image, preexec_fn=None):
    return cold_run_all(command, files, image, preexec_fn)[0]


def against_baseline(build, baseline, sparse, tables, image, runs):
    """What must be no slower than the build before (baseline), in pairs, the
    two in turns: cold, the sparse table, the 2 KiB random table under a
    memory limit of a quarter of the image, and the tables out of order;
    warm, every table on one CPU.
    The ratio is the median of the pairs' ratios, with their spread."""
    quorvel = programs(build)["all CPUs"][0]
    before = programs(baseline)["all CPUs"][0]
    print("\n### %s against %s, in pairs\n" % (build, baseline))
    print("| case | tool s | before s | tool / before, pair by pair |")
    print("|---|---|---|---|")
    limit = os.path.getsize(image) // 4
    cgroup = memory_cgroup(limit, "quorvel-bench")
    cases = [("cold, sparse: 8192 random 2 KiB blocks", sparse, None, True)]
    if cgroup is not None:
        cases.append(("cold, 2 KiB random, memory limit %d MiB" % (limit // MIB), tables["2 KiB random"],
                      entering(cgroup), True))
    # Cold, the tables out of order, which a cold image reads front to back.
    cases += [("cold, " + name, tables[name], None, True) for name in ("64 KiB random", "2 KiB random", "64 B random")]
    one_cpu = lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    cases += [("warm, one CPU, " + name, table, one_cpu, False) for name, table in tables.items()]
    try:
        for name, table, enter, cold_case in cases:
            files = {"table.dat": table, "iso.dat": image}
            tool, old = [], []
            if not cold_case:
                warm(image)
            for _ in range(runs):
                if cold_case:
                    tool.append(cold_run([quorvel], files, image, enter))
                    old.append(cold_run([before], files, image, enter))
                else:
                    tool.append(measured_all([quorvel], files, preexec_fn=enter)[0])
                    old.append(measured_all([before], files, preexec_fn=enter)[0])
            ratios = [a / b for a, b in zip(tool, old)]
            print("| %s | %s | %s | %.2f (%s) |" % (name, cell(tool), cell(old), statistics.median(ratios),
                                                   "%.2f-%.2f" % (min(ratios), max(ratios))))
            sys.stdout.flush()
    finally:
        if cgroup is not None:
            os.rmdir(cgroup)
    if cgroup is None:
        print("\n(No memory cgroup could be made here: the memory-limited case was skipped.)")
    warm(image)


def progress_cost(build, tables, image, runs):
    """The progress line drawn (--progress) against none (--no-progress), in turns."""
    quorvel = programs(build)["all CPUs"][0]
    print("\n### %s, the cost of the progress line, warm cache\n" % build)
    print("| table | --no-progress s | --progress s | progress / none |")
    print("|---|---|---|---|")
    for name in ("64 B random", "64 KiB random"):
        files = {"table.dat": tables[name], "iso.dat": image}
        none, drawn = [], []
        for _ in range(runs):
            none.append(measured(build, [quorvel, "--no-progress"], files)[0])
            drawn.append(measured(build, [quorvel, "--progress"], files)[0])
        print("| %s | %s | %s | %.2f |" % (name, cell(none), cell(drawn),
                                          statistics.median(drawn) / statistics.median(none)))
        sys.stdout.flush()


def through_a_pipe(build, tables, finals, image, runs):
    """quorvel-check of the image through a pipe (cat IMAGE | quorvel-check
    final.dat -), warm, in turns with the check of the file and with
    cat IMAGE | cat > /dev/null, the cost of the pipe alone; whole-process
    wall times of the shell that runs each."""
    check = programs(build)["check"][0]
    print("\n### %s, images through a pipe, warm cache\n" % build)
    print("| table | check of the file s | cat \\| cat s | check through a pipe s | pipe / larger of the two |")
    print("|---|---|---|---|---|")
    for name in ("2 KiB ascending", "64 KiB ascending", "64 KiB random"):
        files = {"final.dat": finals[name], "iso.dat": image}
        from_file, cats, piped = [], [], []
        for _ in range(runs):
            from_file.append(measured(build, [check], files)[0])
            cats.append(measured(build, ["/bin/sh", "-c", "cat iso.dat | cat > /dev/null"], files)[0])
            piped.append(measured(build, ["/bin/sh", "-c", "cat iso.dat | %s final.dat -" % check], files)[0])
        larger = max(statistics.median(from_file), statistics.median(cats))
        print("| %s | %s | %s | %s | %.2f |" % (name, cell(from_file), cell(cats), cell(piped),
                                             statistics.median(piped) / larger))
        sys.stdout.flush()


DIGEST_TABLES = ("64 KiB random", "2 KiB ascending")
RHASH = shutil.which("rhash")
PIPE_PEAK_GOAL_KIB = 200 * 1024


def paired(numerators, *denominators):
    """Run by run, each numerator over the larger of the denominators of the
    same turn: their median and spread."""
    ratios = [a / max(b) for a, b in zip(numerators, zip(*denominators))]
    return statistics.median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios))


def digest_floor(build, image, pinned=(), kinds=("crc32", "md5", "sha1")):
    """The digests' floor: the seconds of its run, the CPU seconds of its
    whole process, the digests it gives, by name, and the seconds that the
    slowest digest spent hashing alone, its thread's reads left out."""
    floor = os.path.join(build, "bench", "quorvel_digest_floor")
    output = subprocess.run([MEASURE, *pinned, floor, image, ",".join(kinds)], check=True, capture_output=True,
                            text=True)
    lines = output.stderr.splitlines()
    if lines[-1].split()[2] != "0":
        sys.exit("%s failed: %s" % (floor, output.stderr))
    return (float(output.stdout.split()[0]), float(lines[-1].split()[6]),
            dict(line.split()[:2] for line in lines[:-1]), max(float(line.split()[3]) for line in lines[:-1]))


def check_digests_agree(build, final, image):
    """The tool's digests against the floor's and, where it is installed,
    against rhash's, once before the timed runs."""
    check = programs(build)["check"][0]
    output = subprocess.run([check, "--digests", final, image], check=True, capture_output=True, text=True)
    tool = {found.group(1).lower(): found.group(2)
            for found in re.finditer(r"^(CRC32|MD5|SHA1) \(.*\) = ([0-9a-f]+)$", output.stdout, re.M)}
    others = {"floor": digest_floor(build, image)[2]}
    if RHASH is not None:
        output = subprocess.run([RHASH, "--printf", "%c %m %h\\n", image], check=True, capture_output=True,
                                text=True)
        others["rhash"] = dict(zip(("crc32", "md5", "sha1"), output.stdout.split()[:3]))
    for name, digests in others.items():
        if tool != digests:
            sys.exit("the digests of %s differ: the check's %s, %s's %s" % (image, tool, name, digests))


def digests_warm(build, finals, image, runs):
    """quorvel-check --digests of a warm file on the first 2, half and all
    of the usable CPUs, in turns with the check alone, the digests' floor
    (each digest on a thread of its own, all at once) and rhash (the three
    digests in one pass on one thread), all pinned alike. Against the larger
    of the check alone and the floor, and against rhash, turn by turn; then
    against the slowest digest's hashing alone (the floor's time less its
    threads' reads, which the tool's reader overlaps), and against the bound
    that the work sets where the CPUs are fewer than the threads both need:
    the CPU seconds of the check and of the floor spread over the CPUs,
    where that is larger still."""
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({min(2, len(cpus)), max(1, len(cpus) // 2), len(cpus)})
    check = programs(build)["check"][0]
    print("\n### %s, whole-image digests (--digests: crc32, md5, sha1), warm cache, by CPUs\n" % build)
    print("| table | CPUs | check s | digests' floor s | rhash s | check --digests s "
          "| --digests / larger of check and floor, by turn | goal 1.15 | --digests / rhash, by turn "
          "| floor's hashing alone s | --digests / larger of check and hashing alone, by turn "
          "| CPU s: check + floor, --digests | --digests / the work's bound, by turn |")
    print("|---" * 13 + "|")
    for name in DIGEST_TABLES:
        files = {"final.dat": finals[name], "iso.dat": image}
        check_digests_agree(build, finals[name], image)
        for n in counts:
            pinned = pinned_to(cpus, n)
            alone, floors, hashing, rhash, with_digests, work, cpu_check, cpu_digests = ([] for _ in range(8))
            for _ in range(runs):
                run = measured_all(pinned + [check], files)
                alone.append(run[0])
                cpu_check.append(run[5])
                floor_seconds, floor_cpu, _, floor_hashing = digest_floor(build, image, pinned)
                floors.append(floor_seconds)
                hashing.append(floor_hashing)
                work.append((run[5] + floor_cpu) / n)
                if RHASH is not None:
                    rhash.append(measured(build, pinned + [RHASH, "--crc32", "--md5", "--sha1", "iso.dat"],
                                          files)[0])
                run = measured_all(pinned + [check, "--digests"], files)
                with_digests.append(run[0])
                cpu_digests.append(run[5])
            ratio, ratios = paired(with_digests, alone, floors)
            against_rhash = "%.2f (%s)" % paired(with_digests, rhash) if rhash else "(no rhash)"
            print("| %s | %d | %s | %s | %s | %s | %.2f (%s) | %s | %s | %s | %.2f (%s) | %.2f, %.2f | %.2f (%s) |" % (
                name, n, cell(alone), cell(floors), cell(rhash) if rhash else "", cell(with_digests), ratio,
                ratios, "met" if ratio <= 1.15 else "not met", against_rhash, cell(hashing),
                *paired(with_digests, alone, hashing), statistics.median(work) * n, statistics.median(cpu_digests),
                *paired(with_digests, alone, floors, work)))
            sys.stdout.flush()


def digests_pipe(build, finals, image, runs):
    """cat IMAGE | quorvel-check --digests final.dat -, warm, in turns with
    cat IMAGE | cat > /dev/null (the pipe's own cost) and the digests'
    floor, on all CPUs: its time against the larger of the two, turn by
    turn, and the peak memory of quorvel-check itself (cat feeds it from
    this script, so that the launcher measures the check alone)."""
    check = programs(build)["check"][0]
    print("\n### %s, whole-image digests through a pipe, warm cache, %d CPUs\n" % (build, usable_cpus()))
    print("| table | cat \\| cat s | digests' floor s | check --digests through a pipe s "
          "| pipe / larger of the two, by turn | goal 1.3 | peak RSS KiB, median (max) | RssAnon KiB, max "
          "| goal 200 MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in DIGEST_TABLES:
        files = {"final.dat": finals[name], "iso.dat": image}
        cats, floors, piped, rss, anon = [], [], [], [], []
        for _ in range(runs):
            cats.append(measured(build, ["/bin/sh", "-c", "cat iso.dat | cat > /dev/null"], files)[0])
            floors.append(digest_floor(build, image)[0])
            run = measured_all([check, "--digests", "final.dat", "-"], {"final.dat": finals[name]}, piped=image)
            piped.append(run[0])
            rss.append(run[1])
            anon.append(run[2])
        ratio, ratios = paired(piped, cats, floors)
        print("| %s | %s | %s | %s | %.2f (%s) | %s | %d (%d) | %d | %s |" % (
            name, cell(cats), cell(floors), cell(piped), ratio, ratios, "met" if ratio <= 1.3 else "not met",
            statistics.median(rss), max(rss), max(anon), "met" if max(rss) <= PIPE_PEAK_GOAL_KIB else "not met"))
        sys.stdout.flush()


def digests_cold(build, finals, image, runs):
    """quorvel-check --digests of a cold image (its pages dropped before each
    run), in turns with the check alone and with cat of the image, cold too:
    the bytes each read from the device (read_bytes of /proc/PID/io, taken as
    the process exits) against the image's size, and their times."""
    check = programs(build)["check"][0]
    size = os.path.getsize(image)
    print("\n### %s, whole-image digests of a cold image (%d bytes)\n" % (build, size))
    print("| table | cat s | cat read / size | check s | check read / size | check --digests s "
          "| --digests read / size, median (max) | goal 1.05 |")
    print("|---|---|---|---|---|---|---|---|")
    for name in DIGEST_TABLES:
        files = {"final.dat": finals[name], "iso.dat": image}
        times = {what: [] for what in ("cat", "check", "digests")}
        read = {what: [] for what in times}
        commands = {"cat": ["/bin/cat", "iso.dat"], "check": [check], "digests": [check, "--digests"]}
        for _ in range(runs):
            for what, command in commands.items():
                if what == "cat":
                    # Its bytes go to /dev/null, not through this script.
                    command = ["/bin/sh", "-c", "exec cat iso.dat > /dev/null"]
                run = cold_run_all(command, files, image)
                times[what].append(run[0])
                read[what].append(run[4] / size)
        print("| %s | %s | %.3f | %s | %.3f | %s | %.3f (%.3f) | %s |" % (
            name, cell(times["cat"]), statistics.median(read["cat"]), cell(times["check"]),
            statistics.median(read["check"]), cell(times["digests"]), statistics.median(read["digests"]),
            max(read["digests"]), "met" if max(read["digests"]) <= 1.05 else "not met"))
        sys.stdout.flush()
    warm(image)


def dat_reading(build, work, runs, entries):
    """The DAT reader over a DAT of entries entries (bench/dat_read.cpp):
    its reading time and the peak memory of the whole process."""
    reader = os.path.abspath(os.path.join(build, "bench", "quorvel_dat_read"))
    path = os.path.abspath(os.path.join(work, "dat-%d.dat" % entries))
    seconds, rss = [], []
    for _ in range(runs):
        output = subprocess.run([MEASURE, reader, path, str(entries)], check=True, capture_output=True, text=True)
        figures = output.stderr.split()[-7:]
        if figures[2] != "0":
            sys.exit("%s failed: %s" % (reader, output.stderr))
        seconds.append(float(re.search(r"read in ([0-9.]+) s", output.stdout).group(1)))
        rss.append(int(figures[1]))
    print("\n### %s, reading a DAT of %d entries (%d bytes)\n" % (build, entries, os.path.getsize(path)))
    print("| read s | goal 1 s | peak RSS KiB, median (max) | goal 100 MiB |")
    print("|---|---|---|---|")
    print("| %s | %s | %d (%d) | %s |" % (
        cell(seconds), "met" if statistics.median(seconds) < 1 else "not met", statistics.median(rss), max(rss),
        "met" if max(rss) < 100 * 1024 else "not met"))
    sys.stdout.flush()


def digests(build, finals, image, runs, work, dat_entries):
    """The whole image's digests, warm, through a pipe and cold, and the
    DAT reader."""
    digests_warm(build, finals, image, runs)
    digests_pipe(build, finals, image, runs)
    digests_cold(build, finals, image, runs)
    dat_reading(build, work, runs, dat_entries)


SEVEN_ZIP = shutil.which("7z")
IMAGE_KINDS = (("crc32", "md5", "sha1"), ("crc32", "md5", "sha1", "sha256"))
DAT_ATTRIBUTES = {"crc32": "crc", "md5": "md5", "sha1": "sha1", "sha256": "sha256"}
SMALL_IMAGE_BYTES = 64 * 1024


def goal_cpu_counts():
    """The first 1, 2, half and all of the usable CPUs."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus, sorted({1, min(2, len(cpus)), max(1, len(cpus) // 2), len(cpus)})


def pinned_to(cpus, n):
    return [TASKSET, "-c", ",".join(str(cpu) for cpu in cpus[:n])]


def oracle_digests(path, kinds):
    """The file's digests by Python's hashlib and zlib, what every program's
    are checked against."""
    crc = 0
    hashes = {kind: hashlib.new(kind) for kind in kinds if kind != "crc32"}
    with open(path, "rb") as f:
        while True:
            chunk = f.read(8 * MIB)
            if not chunk:
                break
            crc = zlib.crc32(chunk, crc)
            for hash in hashes.values():
                hash.update(chunk)
    values = {kind: hash.hexdigest() for kind, hash in hashes.items()}
    if "crc32" in kinds:
        values["crc32"] = "%08x" % crc
    return values


def image_dat(work, image, kinds, values):
    """A DAT whose one entry is the image: its size and the digests kinds
    names, which are those the check computes."""
    path = os.path.join(work, "images-%s-%s.dat" % (os.path.basename(image), "-".join(kinds)))
    given = " ".join('%s="%s"' % (DAT_ATTRIBUTES[kind], values[kind]) for kind in kinds)
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<datafile><header><name>Bench</name></header>\n'
                '<game name="Bench"><rom name="Bench.iso" size="%d" %s/></game>\n</datafile>\n'
                % (os.path.getsize(image), given))
    return path


def image_peers(kinds, image):
    """What a user might run instead, by name, each given the image's own
    path (7-Zip would digest a symbolic link's text): rhash (the digests in
    one pass on one thread), 7-Zip's h, coreutils' md5sum and sha1sum
    (sha256sum too) side by side, a process each, and hashlib with a thread
    for each digest."""
    sha256 = "sha256" in kinds
    image = os.path.abspath(image)
    peers = {}
    if RHASH is not None:
        peers["rhash"] = [RHASH, "--crc32", "--md5", "--sha1", *(["--sha256"] if sha256 else []), image]
    if SEVEN_ZIP is not None:
        peers["7z h"] = [SEVEN_ZIP, "h", "-scrcCRC32", "-scrcMD5", "-scrcSHA1",
                         *(["-scrcSHA256"] if sha256 else []), image]
    sums = ["md5sum", "sha1sum", *(["sha256sum"] if sha256 else [])]
    started = "".join("%s %s > /dev/null & p%d=$!; " % (tool, shlex.quote(image), at)
                      for at, tool in enumerate(sums))
    peers[" + ".join(sums)] = ["/bin/sh", "-c", started + " && ".join("wait $p%d" % at for at in range(len(sums)))]
    peers["hashlib, a thread each"] = [sys.executable, os.path.join(BENCH, "hashlib_digests.py"), image,
                                       ",".join(kinds)]
    return peers


def peer_digests(name, command, image, kinds):
    """The digests that a peer gives, by name (for the sums, each tool's)."""
    if name.startswith("md5sum"):
        return {kind: subprocess.run(["%ssum" % kind, image], check=True, capture_output=True,
                                     text=True).stdout.split()[0] for kind in kinds if kind != "crc32"}
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    if name == "rhash":
        return dict(zip(kinds, output.split()[1:]))
    if name == "7z h":
        found = re.findall(r"^(CRC32|MD5|SHA1|SHA256) +for data: +([0-9A-Fa-f]+)$", output, re.M)
        return {kind.lower(): value.lower() for kind, value in found}
    return dict(line.split() for line in output.splitlines())


def check_image_agrees(build, files, image, kinds, values):
    """Once before the timed runs: the check's verdict is the DAT's entry,
    and the floor and every peer give the oracle's digests (those the sums
    do not give left out)."""
    check = programs(build)["check"][0]
    folder = run_folder(files)
    try:
        output = subprocess.run([check, "--images", "--dat=image.dat", "--digests=" + ",".join(kinds), "iso.dat"],
                                cwd=folder, capture_output=True, text=True)
    finally:
        remove_folder(folder)
    found = {kind.lower(): value for kind, value in re.findall(r"^(\w+) \(iso\.dat\) = ([0-9a-f]+)$", output.stdout,
                                                              re.M)}
    if output.returncode != 0 or "matches \"Bench\"" not in output.stdout or found != values:
        sys.exit("quorvel-check --images does not find the image in its DAT: %s%s" % (output.stdout, output.stderr))
    others = {"the floor": digest_floor(build, image, (), kinds)[2]}
    for name, command in image_peers(kinds, image).items():
        others[name] = peer_digests(name, command, image, kinds)
    for name, digests in others.items():
        expected = {kind: value for kind, value in values.items() if kind != "crc32" or not name.startswith("md5sum")}
        if digests != expected:
            sys.exit("%s gives other digests of %s: %s, not %s" % (name, image, digests, expected))


def in_turns(runs, cases):
    """Runs each of cases (name: a function giving seconds) runs times, in
    turns; each turn starts one case later, so that none always follows the
    same one."""
    times = {name: [] for name in cases}
    names = list(cases)
    for turn in range(runs):
        for name in names[turn % len(names):] + names[:turn % len(names)]:
            times[name].append(cases[name]())
    return times


def images_large(build, image, work, runs):
    """quorvel-check --images --dat=D of the warm image, D an entry of the
    image's size giving crc32, md5 and sha1 (then sha256 too), on the first
    1, 2, half and all of the CPUs, in turns with the digests' floor and
    the peers, all pinned alike: by turn, the check over each."""
    cpus, counts = goal_cpu_counts()
    check = programs(build)["check"][0]
    for kinds in IMAGE_KINDS:
        values = oracle_digests(image, kinds)
        files = {"iso.dat": image, "image.dat": image_dat(work, image, kinds, values)}
        check_image_agrees(build, files, image, kinds, values)
        peers = image_peers(kinds, image)
        print("\n### %s, --images --dat of one %d MiB image (%s), warm cache: the check over each\n"
              % (build, os.path.getsize(image) // MIB, ", ".join(kinds)))
        print("| CPUs | --images s | / floor (goal 1.1) | " + " | ".join("/ %s (goal 1)" % name for name in peers)
              + " | goals missed |")
        print("|---" * (len(peers) + 4) + "|")
        seconds = []
        for n in counts:
            pinned = pinned_to(cpus, n)
            cases = {"check": lambda: measured_all(pinned + [check, "--images", "--dat=image.dat", "iso.dat"],
                                                   files)[0],
                     "floor": lambda: digest_floor(build, image, pinned, kinds)[0]}
            for name, command in peers.items():
                cases[name] = lambda command=command: measured_all(pinned + command, files)[0]
            times = in_turns(runs, cases)
            cells, missed = [], []
            for name in ["floor", *peers]:
                ratio, ratios = paired(times["check"], times[name])
                cells.append("%.2f (%s)" % (ratio, ratios))
                if ratio > (1.1 if name == "floor" else 1.0):
                    missed.append(name)
            print("| %d | %s | %s | %s |" % (n, cell(times["check"]), " | ".join(cells),
                                            ", ".join(missed) or "none"))
            sys.stdout.flush()
            seconds.append((n, times))
        print("\n| CPUs | " + " | ".join("%s s" % name for name in seconds[0][1]) + " |")
        print("|---" * (len(seconds[0][1]) + 1) + "|")
        for n, times in seconds:
            print("| %d | %s |" % (n, " | ".join(cell(values) for values in times.values())))
        sys.stdout.flush()


def make_small_images(work, count):
    """count files of 64 KiB of random bytes, each its own, in a folder of
    work; their names."""
    folder = os.path.join(work, "images-64kib")
    os.makedirs(folder, exist_ok=True)
    names = ["%05d.bin" % at for at in range(count)]
    for at, name in enumerate(names):
        rng = random.Random(at)
        write_if_missing(os.path.join(folder, name), lambda f: f.write(rng.randbytes(SMALL_IMAGE_BYTES)))
    return folder, names


def measured_in(command, folder):
    """Wall seconds, peak resident KiB and peak RssAnon KiB of one run of
    command in folder, its standard output thrown away."""
    output = subprocess.run([MEASURE, *command], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    seconds, rss, status, anon = output.stderr.split()[-7:-3]
    if status != "0":
        sys.exit("%s failed in %s: %s" % (command[:3], folder, output.stderr[-2000:]))
    return float(seconds), int(rss), int(anon)


def check_small_images_agree(build, folder, names):
    """Once before the timed runs: the check's digests of every file and
    rhash's are the oracle's."""
    check = programs(build)["check"][0]
    output = subprocess.run([check, "--images", "--digests", *names], cwd=folder, check=True, capture_output=True,
                            text=True).stdout
    tool = {}
    for kind, name, value in re.findall(r"^(CRC32|MD5|SHA1) \((\S+)\) = ([0-9a-f]+)$", output, re.M):
        tool.setdefault(name, {})[kind.lower()] = value
    kinds = ("crc32", "md5", "sha1")
    expected = {name: oracle_digests(os.path.join(folder, name), kinds) for name in names}
    if tool != expected:
        wrong = next((name for name in names if tool.get(name) != expected[name]))
        sys.exit("quorvel-check --images --digests gives other digests of %s: %s" % (wrong, tool.get(wrong)))
    if RHASH is not None:
        output = subprocess.run([RHASH, "--crc32", "--md5", "--sha1", *names], cwd=folder, check=True,
                                capture_output=True, text=True).stdout
        given = {line.split()[0]: dict(zip(kinds, line.split()[1:])) for line in output.splitlines()}
        if given != expected:
            sys.exit("rhash gives other digests of the small images")


def images_many(build, work, runs, count):
    """quorvel-check --images --digests of count warm files of 64 KiB on the
    first 1, 2, half and all of the CPUs, in turns with rhash --crc32 --md5
    --sha1 of the same files, pinned alike; and the check's peak memory for
    a tenth of the files and for all of them."""
    folder, names = make_small_images(work, count)
    few = names[:max(1, count // 10)]
    for name in names:
        warm(os.path.join(folder, name))
    check_small_images_agree(build, folder, names)
    cpus, counts = goal_cpu_counts()
    check = programs(build)["check"][0]
    print("\n### %s, --images --digests of %d files of 64 KiB, warm cache\n" % (build, count))
    print("| CPUs | --images s | rhash s | --images / rhash, by turn (goal below 1) | goal "
          "| peak RSS KiB, %d files: median (max) | %d files | RssAnon KiB max, %d files | %d files |"
          % (len(few), count, len(few), count))
    print("|---" * 9 + "|")
    for n in counts:
        pinned = pinned_to(cpus, n)
        runs_of = {"check": [], "few": []}

        def check_run():
            runs_of["check"].append(measured_in(pinned + [check, "--images", "--digests", *names], folder))
            return runs_of["check"][-1][0]

        cases = {"check": check_run}
        if RHASH is not None:
            cases["rhash"] = lambda: measured_in(pinned + [RHASH, "--crc32", "--md5", "--sha1", *names], folder)[0]
        times = in_turns(runs, cases)
        for _ in range(max(1, min(runs, 3))):
            runs_of["few"].append(measured_in(pinned + [check, "--images", "--digests", *few], folder))
        if RHASH is not None:
            ratio, ratios = paired(times["check"], times["rhash"])
            against = "%.2f (%s) | %s" % (ratio, ratios, "met" if ratio < 1 else "not met")
        else:
            against = "(no rhash) | "
        rss = {what: [run[1] for run in measures] for what, measures in runs_of.items()}
        anon = {what: max(run[2] for run in measures) for what, measures in runs_of.items()}
        print("| %d | %s | %s | %s | %d (%d) | %d (%d) | %d | %d |" % (
            n, cell(times["check"]), cell(times["rhash"]) if RHASH else "", against, statistics.median(rss["few"]),
            max(rss["few"]), statistics.median(rss["check"]), max(rss["check"]), anon["few"], anon["check"]))
        sys.stdout.flush()


def images(build, image, work, runs, count):
    """quorvel-check --images: one large image against a DAT, and many small
    files digested."""
    images_large(build, image, work, runs)
    images_many(build, work, runs, count)


def pipe_memory(build, work, runs, many):
    """Peak memory of quorvel over a pipe (quorvel final.dat - < a pipe), for
    tables of 64-byte blocks in ascending and in random order over a 16 MiB
    image: the random ones are sorted in memory, at most 32 bytes a record."""
    rng = random.Random(12)
    small = os.path.join(work, "image-16mib.dat")
    make_image(small, 16 * MIB)
    quorvel = programs(build)["all CPUs"][0]
    print("\n| piped run (%s) | records | peak RSS KiB | RssAnon KiB | anon above ascending, bytes a record |"
          % os.path.basename(build))
    print("|---|---|---|---|---|")
    for count in (max(1000, many // 16), many):
        ascending = sorted(random_blocks(rng, count, 64, 16 * MIB))
        shuffled = ascending[:]
        rng.shuffle(shuffled)
        anon = {}
        for order, blocks in (("ascending", ascending), ("random", shuffled)):
            path = os.path.join(work, "pipe-%s-%d.dat" % (order, count))
            write_if_missing(path, lambda f: f.write(table_bytes(blocks)))
            measures = [measured_all([quorvel, "final.dat", "-"], {"table.dat": path}, piped=small)
                        for _ in range(runs)]
            anon[order] = max(run[2] for run in measures)
            above = "" if order == "ascending" else "%.1f" % ((anon["random"] - anon["ascending"]) * 1024 / count)
            print("| %s | %d | %d | %d | %s |" % (order, count, max(run[1] for run in measures), anon[order], above))
            sys.stdout.flush()


def memory(build, work, runs, many, large):
    """Peak resident memory for small and huge inputs against an empty run;
    large is the benchmark's image."""
    rng = random.Random(11)
    small = os.path.join(work, "image-16mib.dat")
    make_image(small, 16 * MIB)
    sparse = os.path.join(work, "image-sparse-5gib.dat")
    if not os.path.exists(sparse):
        with open(sparse, "wb") as f:
            f.truncate(5 << 30)
    large_size = os.path.getsize(large)
    large_mib = large_size // MIB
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
        ("16 MiB image, %d records of 64 KiB" % (many // 100),
         table("mem-small-large-%d.dat" % many, lambda: random_blocks(rng, many // 100, 0xFFFF, 16 * MIB)), small),
        ("%d MiB image, 10 records" % large_mib,
         table("mem-large-%d-10.dat" % large_mib, lambda: random_blocks(rng, 10, 0xFFFF, large_size)), large),
        ("%d MiB image, %d records" % (large_mib, many),
         table("mem-large-%d-%d.dat" % (large_mib, many), lambda: random_blocks(rng, many, 64, large_size)), large),
        ("%d MiB image, %d records, cold: read front to back" % (large_mib, many),
         table("mem-large-%d-%d.dat" % (large_mib, many), lambda: random_blocks(rng, many, 64, large_size)), large),
        ("5 GiB sparse image, 10 records",
         table("mem-sparse-10.dat", lambda: random_blocks(rng, 10, 0xFFFF, 1 << 32)), sparse),
        ("5 GiB sparse image, %d records" % many,
         table("mem-sparse-%d.dat" % many, lambda: random_blocks(rng, many, 64, 1 << 32)), sparse),
    ]
    commands = programs(build)
    print("\n| memory case (%s) | peak RSS KiB, one CPU | all CPUs (%d) | RssAnon KiB, one CPU | all CPUs "
          "| anon above one CPU | RssFile KiB, all CPUs |" % (os.path.basename(build), usable_cpus()))
    print("|---|---|---|---|---|---|---|")
    for name, table_path, image in cases:
        files = {"table.dat": table_path, "iso.dat": image}
        cold_case = "cold" in name
        if not cold_case:
            warm(image)  # else a cold image would be read front to back
        runner = (lambda command: cold_run_all(command, files, image)) if cold_case else (
            lambda command: measured_all(command, files))
        one = [runner(commands["one CPU"]) for _ in range(runs)]
        everything = [runner(commands["all CPUs"]) for _ in range(runs)]
        if cold_case:
            warm(image)
        anon_one = max(run[2] for run in one)
        anon_all = max(run[2] for run in everything)
        print("| %s | %d | %d | %d | %d | %d | %d |" % (
            name, max(run[1] for run in one), max(run[1] for run in everything), anon_one, anon_all,
            anon_all - anon_one, max(run[3] for run in everything)))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--baseline", help="a build folder of an earlier version, for the cases that must be "
                        "no slower than it")
    parser.add_argument("--image-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default="build/bench-data")
    parser.add_argument("--memory-records", type=int, default=4_000_000,
                        help="records of the large memory cases")
    parser.add_argument("--pipes-only", action="store_true", help="only the cases through a pipe")
    parser.add_argument("--digests-only", action="store_true",
                        help="only the cases of the whole image's digests and of reading a DAT")
    parser.add_argument("--images-only", action="store_true",
                        help="only the cases of quorvel-check --images: the image against a DAT, and many small "
                        "files")
    parser.add_argument("--images-files", type=int,
                        help="small files of the --images case (default 10,000 for a 1 GiB image, fewer for a smaller "
                        "one); peak memory is shown for a tenth of them too")
    options = parser.parse_args()
    if TASKSET is None:
        sys.exit("taskset (util-linux) is needed")

    global MEASURE
    MEASURE = os.path.abspath(os.path.join(options.build[0], "bench", "quorvel_measure"))
    os.makedirs(options.work, exist_ok=True)
    image = os.path.join(options.work, "image-%dmib.dat" % options.image_mib)
    make_image(image, options.image_mib * MIB)
    tables = make_tables(options.work, options.image_mib * MIB)
    sparse = make_sparse_table(options.work, options.image_mib * MIB)
    warm(image)
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")
        f.seek(0)
        sha_ni = " sha_ni" in f.read()
    threads = usable_cpus()
    print("Machine: %s, %d CPUs usable%s; image %d MiB; %d runs each" % (
        cpu, threads, ", SHA extensions" if sha_ni else "", options.image_mib, options.runs))
    # A DAT of 100,000 entries for the full image, fewer for a smaller one.
    dat_entries = max(1000, 100_000 * options.image_mib // 1024)
    image_files = options.images_files or max(100, 10_000 * options.image_mib // 1024)
    all_finals = {}
    if options.images_only:
        for build in options.build:
            images(build, image, options.work, options.runs, image_files)
        return
    if options.pipes_only or options.digests_only:
        for build in options.build:
            all_finals[build] = {}
            for name, table in tables.items():
                if options.digests_only and name not in DIGEST_TABLES:
                    continue
                final = os.path.join(options.work, "final-%s.dat" % os.path.basename(table))
                measured(build, programs(build)["all CPUs"], {"table.dat": table, "iso.dat": image}, keep=final)
                all_finals[build][name] = final
            if options.pipes_only:
                through_a_pipe(build, tables, all_finals[build], image, options.runs)
                pipe_memory(build, options.work, max(1, min(options.runs, 3)), options.memory_records)
            if options.digests_only:
                digests(build, all_finals[build], image, options.runs, options.work, dat_entries)
        return
    for build in options.build:
        finals, warm_seconds = throughput(build, tables, image, options.runs, options.work, threads)
        all_finals[build] = finals
        cpu_counts(build, tables, image, options.runs)
        cold(build, tables, finals, warm_seconds, image, options.runs)
    if options.baseline:
        against_baseline(options.build[0], options.baseline, sparse, tables, image, options.runs)
    progress_cost(options.build[0], tables, image, options.runs)
    for build in options.build:
        through_a_pipe(build, tables, all_finals[build], image, options.runs)
    for build in options.build:
        digests(build, all_finals[build], image, options.runs, options.work, dat_entries)
    for build in options.build:
        images(build, image, options.work, options.runs, image_files)
    for build in options.build:
        memory(build, options.work, max(1, min(options.runs, 3)), options.memory_records, image)
        pipe_memory(build, options.work, max(1, min(options.runs, 3)), options.memory_records)


if __name__ == "__main__":
    main()
