#!/usr/bin/env python3
"""The README's recipes and transcripts, run as written with the built
programs as quorvel and quorvel-check on PATH: each command of a transcript
must print what the README shows after it. The disc drive /dev/sr0 of a
recipe stands for a good copy of the disc in a file, the only change made;
the machines that a recipe reaches over ssh are an sshd of the test's own
on 127.0.0.1, which logs in the user the test runs as (that user for the
README's alice), with PATH the login's default, which the programs are not on.

Usage: test_readme.py [unittest options] PATH_TO_QUORVEL PATH_TO_QUORVEL_CHECK
"""

import hashlib
import io
import json
import os
import pwd
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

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


def inline_code(title):
    """The `code` in the text under the heading, outside its code blocks,
    its line breaks as spaces."""
    text = re.sub(r"\n```[a-z]*\n.*?```\n", "\n", section(title), flags=re.S)
    return re.findall(r"`([^`]+)`", re.sub(r"\s+", " ", text))


# Debian puts sshd in /usr/sbin, which a user's PATH may lack.
SSHD = next((path for path in (shutil.which("sshd"), "/usr/sbin/sshd", "/usr/local/sbin/sshd")
             if path and os.access(path, os.X_OK)), None)
SSH_TOOLS = SSHD and shutil.which("ssh") and shutil.which("ssh-keygen")


class loopback_sshd:
    """An sshd of the test's own on 127.0.0.1, with its own config, host key
    and authorized key in a temporary folder, that logs in the user the test
    runs as by a key made for it; and an ssh config for the client (ssh -F)
    that reaches it by each of the host names given. The system's ssh
    configuration and keys are neither read nor changed; as root, sshd
    needs its privilege separation folder, /run/sshd, made where it is
    missing."""

    def __init__(self, hosts):
        self.hosts = hosts
        self.user = pwd.getpwuid(os.getuid()).pw_name

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-sshd-")
        try:
            self.set_up()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        process = getattr(self, "process", None)
        if process is not None and process.poll() is None:
            process.terminate()
            process.wait(timeout=30)
        shutil.rmtree(self.folder)

    def file(self, name):
        return os.path.join(self.folder, name)

    def set_up(self):
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quorvel-test", "-f", self.file(key)],
                           check=True, capture_output=True, timeout=60)
        shutil.copy(self.file("user_key.pub"), self.file("authorized_keys"))
        with open(self.file("host_key.pub")) as f:
            host_key = f.read().split()[:2]
        with open(self.file("known_hosts"), "w") as f:
            f.write("quorvel-test-sshd %s %s\n" % tuple(host_key))
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)
        # A port of its own: one that was free a moment ago, again if
        # another run took it meanwhile.
        for _ in range(5):
            if self.start(free_port()):
                return
        raise RuntimeError("sshd did not start:\n" + self.log())

    def start(self, port):
        with open(self.file("sshd_config"), "w") as f:
            f.write("".join(line + "\n" for line in (
                "ListenAddress 127.0.0.1:%d" % port,
                "AuthorizedKeysFile " + self.file("authorized_keys"),
                "StrictModes no",
                "PidFile " + self.file("sshd.pid"),
                "UsePAM no",
                "AllowUsers " + self.user,
                "PermitRootLogin prohibit-password",
                "AuthenticationMethods publickey",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PrintMotd no",
                "PrintLastLog no",
                "LogLevel VERBOSE")))
        with open(self.file("ssh_config"), "w") as f:
            f.write("Host %s\n" % " ".join(self.hosts) + "".join("    " + line + "\n" for line in (
                "HostName 127.0.0.1",
                "Port %d" % port,
                "HostKeyAlias quorvel-test-sshd",
                "UserKnownHostsFile " + self.file("known_hosts"),
                "GlobalKnownHostsFile " + self.file("known_hosts"),
                "StrictHostKeyChecking yes",
                "IdentityFile " + self.file("user_key"),
                "IdentitiesOnly yes",
                "IdentityAgent none",
                "BatchMode yes",
                "ConnectTimeout 30",
                "ControlMaster no",
                "LogLevel ERROR")))
        self.ssh = "ssh -F " + self.file("ssh_config")
        # sshd wants its own path whole, to start itself again for each login.
        self.process = subprocess.Popen(
            [os.path.abspath(SSHD), "-D", "-f", self.file("sshd_config"), "-h", self.file("host_key"),
             "-E", self.file("sshd.log")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while self.process.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        if self.process.poll() is None:
            raise RuntimeError("sshd took no connection in 30 s:\n" + self.log())
        self.process = None
        return False

    def log(self):
        try:
            with open(self.file("sshd.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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

    @staticmethod
    def zipped_dat(member, header, entries):
        """A zipped DAT of entries (game, file, image, status), each entry's
        digests from hashlib and zlib."""
        games = "".join(
            '\t<game name="%s">\n\t\t<rom name="%s" size="%d" crc="%08x" md5="%s" sha1="%s"%s/>\n\t</game>\n'
            % (game, name, len(data), zlib.crc32(data), hashlib.md5(data).hexdigest(), hashlib.sha1(data).hexdigest(),
               ' status="%s"' % status if status else "") for game, name, data, status in entries)
        text = ('<?xml version="1.0"?>\n<!DOCTYPE datafile PUBLIC "-//Example//DTD Datafile//EN" '
                '"http://datafiles.invalid/datafile.dtd">\n<datafile>\n\t<header>\n\t\t<name>%s</name>\n'
                '\t</header>\n%s</datafile>\n' % (header, games))
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(member, text)
        return out.getvalue()

    def test_is_this_the_good_dump(self):
        good = random.Random(74).randbytes(8 << 20)
        blocks = [(i * 2048, 2048) for i in range(4096)]
        bad = bytearray(good)
        bad[1464 * 2048 + 100] ^= 1
        dat = self.zipped_dat("Example Console - Discs (20261201).dat", "Example Console - Discs",
                              [("Example Game (Europe)", "Example Game (Europe).iso", good, "verified")])
        with scratch_folder({"good.iso": good, "bad.iso": bytes(bad), "game.hash": expected_final(good, blocks),
                             "Example Console - Discs (20261201).zip": dat}) as folder:
            (transcript,) = code_blocks("Is this the good dump?")
            self.run_transcript(folder, transcript)
            self.assertEqual(folder.read("game.iso"), good)
            # The exit statuses the text gives.
            result = self.run_shell(folder, transcript.splitlines()[0][2:].replace("/dev/sr0", "good.iso") +
                                    " >/dev/null; echo $?")
            self.assertEqual(result.stdout, b"0\n")
            result = self.run_shell(folder, transcript.splitlines()[6][2:] + " >/dev/null; echo $?")
            self.assertEqual(result.stdout, b"1\n")

    def check_a_collection(self, recipe, env):
        """Runs the recipe of a collection of images in a folder of four
        images, one of them damaged, one no entry of the DAT and one without
        its hash table; gives each job's host from the job log."""
        rng = random.Random(75)
        blocks = [(i * 4096, 4096) for i in range(64)]
        images = {name: rng.randbytes(256 << 10) for name in ("good", "damaged", "unknown", "lost")}
        files = {"discs.zip": self.zipped_dat("discs.dat", "Discs", [
            ("Good Disc", "Good Disc.iso", images["good"], None),
            ("Damaged Disc", "Damaged Disc.iso", images["damaged"], None)])}
        for name, data in images.items():
            files[name + ".iso"] = data
            if name != "lost":  # no hash table: the check can't be done
                files[name + ".hash"] = expected_final(data, blocks)
        files["damaged.iso"] = files["damaged.iso"][:100] + b"!" + files["damaged.iso"][101:]
        with scratch_folder(files) as folder:
            # GNU parallel's notice about citing it, which it shows once.
            os.makedirs(folder.file("home/.parallel"))
            open(folder.file("home/.parallel/will-cite"), "w").close()
            result = run(["bash", "-c", recipe], cwd=folder.path, env=dict(env, HOME=folder.file("home")),
                         capture_output=True, timeout=300)
            self.assertEqual(sorted(result.stdout.decode().splitlines()), [
                "1: quorvel-check -j 1 --json --dat=discs.zip damaged.hash damaged.iso",
                "1: quorvel-check -j 1 --json --dat=discs.zip unknown.hash unknown.iso",
                "2: quorvel-check -j 1 --json --dat=discs.zip lost.hash lost.iso"], result.stderr)
            objects = [json.loads(line) for line in folder.read("checks.jsonl").decode().splitlines()]
            verdicts = {o["image"]: (o["all_match"], o["dat"]["verdict"]) for o in objects if "dat" in o}
            self.assertEqual(verdicts, {"good.iso": (True, "matched"), "damaged.iso": (False, "no_digests_agree"),
                                        "unknown.iso": (True, "no_digests_agree")})
            self.assertEqual([(o["image"], o["record"]) for o in objects if "record" in o], [("damaged.iso", 0)])
            jobs = [line.split("\t") for line in folder.read("checks.log").decode().splitlines()[1:]]
            return sorted(job[1] for job in jobs)

    @unittest.skipIf(shutil.which("parallel") is None, "needs GNU parallel (Debian's parallel)")
    def test_a_collection_with_gnu_parallel(self):
        (recipe,) = code_blocks("A collection of images")
        self.assertEqual(self.check_a_collection(recipe, self.env), [":"] * 4)  # each on this machine

    @unittest.skipIf(shutil.which("parallel") is None, "needs GNU parallel (Debian's parallel)")
    @unittest.skipUnless(SSH_TOOLS, "needs sshd and ssh (Debian's openssh-server and openssh-client)")
    def test_a_collection_over_ssh(self):
        # The options that the README adds go to parallel's; the machines are
        # this one, by two names, through the test's sshd.
        (recipe,) = code_blocks("A collection of images")
        (added,) = [code for code in inline_code("A collection of images") if code.startswith("--sshlogin ")]
        logins = re.match(r"--sshlogin (\S+)", added).group(1).split(",")
        hosts = [login.split("/")[-1].split("@")[-1] for login in logins]
        self.assertEqual(hosts, ["box1", "box2"])
        with loopback_sshd(hosts) as sshd:
            added = added.replace("alice@", sshd.user + "@")
            env = dict(self.env, PARALLEL_SSH=sshd.ssh)
            # Where the programs are is not on the login's own PATH.
            login = run(sshd.ssh.split() + ["box1", "command -v quorvel-check"], env=env, capture_output=True,
                        timeout=120)
            if login.returncode == 255 and "because account is locked" in sshd.log():
                self.skipTest(sshd.user + "'s account is locked, and sshd without PAM refuses it")
            self.assertEqual(login.stdout, b"", login.stderr + sshd.log().encode())
            self.assertNotIn(login.returncode, (0, 255), login.stderr + sshd.log().encode())
            self.assertTrue(recipe.startswith("parallel "))
            job_hosts = self.check_a_collection(recipe.replace("parallel ", "parallel " + added + " ", 1), env)
            self.assertLessEqual(set(job_hosts), {sshd.user + "@box1", "box2"})
            self.assertEqual(len(job_hosts), 4)
            self.assertGreaterEqual(sshd.log().count("Accepted publickey for " + sshd.user), 5, sshd.log())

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
