#!/usr/bin/env python3
"""The README's recipes and transcripts, run as written with the built
programs as quorvel and quorvel-check on PATH: each command of a transcript
must print what the README shows after it. The disc drive /dev/sr0 of a
recipe stands for a good copy of the disc in a file, the only change made.

Usage: test_readme.py [unittest options] PATH_TO_QUORVEL PATH_TO_QUORVEL_CHECK
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from fixtures import e2e_case, expected_final, run, scratch_folder, table_of, under_test

CHECK = os.path.abspath(sys.argv.pop())
QUORVEL = os.path.abspath(sys.argv.pop())
# Every run here is a shell that runs the programs.
under_test("bash")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def section(title):
    """The README's text under the heading ## title."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_blocks(title):
    return re.findall(r"\n```[a-z]*\n(.*?)```\n", section(title), re.S)


class readme_case(e2e_case):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="quorvel-readme-bin-")
        os.symlink(QUORVEL, os.path.join(cls.bin, "quorvel"))
        os.symlink(CHECK, os.path.join(cls.bin, "quorvel-check"))
        cls.env = dict(os.environ, PATH=cls.bin + os.pathsep + os.environ["PATH"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin)

    def run_shell(self, folder, script):
        return run(["bash", "-c", script], cwd=folder.path, env=self.env, capture_output=True, timeout=300)

    def run_transcript(self, folder, block, drive="good.iso"):
        """Runs the "$ " commands of block in one shell, and checks that each
        prints the lines that follow it."""
        steps = []
        for line in block.splitlines():
            if line.startswith("$ "):
                steps.append([line[2:].replace("/dev/sr0", drive), ""])
            else:
                steps[-1][1] += line + "\n"
        # A NUL after each command's output; $? carried over to the next.
        script = "".join("%s\n__status=$?; printf '\\0'; (exit $__status)\n" % command for command, _ in steps)
        result = self.run_shell(folder, script)
        outputs = result.stdout.split(b"\0")[:-1]
        self.assertEqual(len(outputs), len(steps), result.stderr)
        for (command, expected), output in zip(steps, outputs):
            # "Open ISO" ends with no line end: the prompt's line starts after it.
            if output and not output.endswith(b"\n"):
                output += b"\n"
            self.assertEqual(output.decode(), expected, "%s\n%s" % (command, result.stderr.decode()))


class recipes(readme_case):
    def table_snippet(self):
        (snippet,) = [block for block in code_blocks("Where a block table comes from") if "struct.pack" in block]
        return snippet

    def test_the_table_snippet_and_the_first_run(self):
        # A byte of the image's own at 5000, which the transcript changes.
        image = random.Random(70).randbytes(1 << 20)
        self.assertNotEqual(image[5000:5001], b"X")
        with scratch_folder({"iso.dat": image}) as folder:
            result = self.run_shell(folder, self.table_snippet())
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(folder.read("table.dat"), table_of([(i * 2048, 2048) for i in range(512)]))
            for block in code_blocks("A first run"):
                if block.startswith("$ "):
                    self.run_transcript(folder, block)

    def test_the_table_snippet_stops_at_the_format_s_limit(self):
        # Block offsets are 32-bit: an image of more than 4 GiB gets a table of
        # its first 4 GiB, and a line that says so, not a Python error halfway.
        with scratch_folder({}) as folder:
            with open(folder.file("iso.dat"), "wb") as f:
                f.truncate((4 << 30) + 5000)
            result = self.run_shell(folder, self.table_snippet())
            self.assertEqual((result.returncode, result.stderr),
                             (0, b"table.dat covers the first 4 GiB of iso.dat only: block offsets end there\n"))
            table = folder.read("table.dat")
            self.assertEqual(len(table), (1 << 21) * 32)
            self.assertEqual(table[-32:], table_of([((4 << 30) - 2048, 2048)]))

    def test_the_loop_over_many_images(self):
        (loop,) = [block for block in code_blocks("A first run") if block.startswith("for image")]
        image = random.Random(71).randbytes(8192)
        final = expected_final(image, [(0, 4096), (4096, 4096)])
        with scratch_folder({"good.iso": image, "good.hash": final, "bad.iso": image[:5000], "bad.hash": final,
                             "lost.iso": image}) as folder:
            result = self.run_shell(folder, loop)
            self.assertEqual((result.stdout, result.returncode), (b"bad.iso: 1\nlost.iso: 2\n", 0))

    @unittest.skipIf(shutil.which("ddrescue") is None, "needs GNU ddrescue (Debian's gddrescue)")
    def test_a_damaged_disc(self):
        # The transcript's disc: 8 MiB in 2 KiB blocks, a copy cut short at
        # 7 MiB with three blocks damaged.
        good = random.Random(72).randbytes(8 << 20)
        blocks = [(i * 2048, 2048) for i in range(4096)]
        damaged = bytearray(good[:7 << 20])
        for record in (48, 1464, 2441):
            damaged[record * 2048 + 1000] ^= 0x55
        with scratch_folder({"good.iso": good, "game.hash": expected_final(good, blocks),
                             "game.iso": bytes(damaged)}) as folder:
            (transcript,) = code_blocks("A damaged disc")
            self.run_transcript(folder, transcript)
            self.assertEqual(folder.read("game.iso"), good)

    def test_checking_while_dumping(self):
        good = random.Random(73).randbytes(8 << 20)
        blocks = [(i * 2048, 2048) for i in range(4096)]
        with scratch_folder({"good.iso": good, "game.hash": expected_final(good, blocks)}) as folder:
            (transcript,) = code_blocks("Checking while dumping")
            self.run_transcript(folder, transcript)
            self.assertEqual(folder.read("game.iso"), good)
            # A typo in the hash table's name ends the check at once; the
            # dump is whole all the same.
            os.remove(folder.file("game.iso"))
            command = transcript.splitlines()[0][2:].replace("/dev/sr0", "good.iso").replace("game.hash", "gmae.hash")
            result = self.run_shell(folder, "set -o pipefail; " + command)
            self.assertEqual(result.returncode, 2)
            self.assertIn(b"quorvel-check: could not open gmae.hash", result.stderr)
            self.assertEqual(folder.read("game.iso"), good)


if __name__ == "__main__":
    unittest.main()
