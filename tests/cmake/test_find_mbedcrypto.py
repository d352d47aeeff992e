#!/usr/bin/env python3
"""The configure step against mbed TLS installations that must be refused:
headers of one version beside a library of another, and a 4.x without its
CMake package. Each fake installation holds copies of the system's headers
(with the version changed) and a link to the system's library.

Usage: test_find_mbedcrypto.py SOURCE_DIR MBEDCRYPTO_LIBRARY
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

LIBRARY = os.path.realpath(sys.argv.pop())
SOURCE = os.path.abspath(sys.argv.pop())


def header_version():
    with open(os.path.join(SYSTEM_INCLUDE, "mbedtls", "version.h")) as f:
        text = f.read()
    return re.search(r"#define\s+MBEDTLS_VERSION_STRING\s+\"([0-9.]+)\"", text).group(1)


SYSTEM_INCLUDE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(LIBRARY))), "include")
if not os.path.exists(os.path.join(SYSTEM_INCLUDE, "mbedtls", "version.h")):
    SYSTEM_INCLUDE = "/usr/include"


def fake_installation(root, version):
    """root/include with the system's headers claiming version, root/lib with its library."""
    include = os.path.join(root, "include")
    shutil.copytree(os.path.join(SYSTEM_INCLUDE, "mbedtls"), os.path.join(include, "mbedtls"))
    os.makedirs(os.path.join(root, "lib"))
    library = os.path.join(root, "lib", "libmbedcrypto.so")
    os.symlink(LIBRARY, library)
    if version is not None:
        major, minor, patch = (int(part) for part in version.split("."))
        path = os.path.join(include, "mbedtls", "version.h")
        with open(path) as f:
            text = f.read()
        text = re.sub(r"(#define\s+MBEDTLS_VERSION_NUMBER\s+)0x[0-9A-Fa-f]+",
                      r"\g<1>0x%02X%02X%02X00" % (major, minor, patch), text)
        text = re.sub(r"(#define\s+MBEDTLS_VERSION_STRING\s+)\"[0-9.]+\"", r'\g<1>"%s"' % version, text)
        with open(path, "w") as f:
            f.write(text)
    return library


def configure(library):
    with tempfile.TemporaryDirectory(prefix="quorvel-configure-") as build:
        return subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF",
                               "-DMbedTLS_DIR=/nonexistent", "-DMbedCrypto_LIBRARY=" + library],
                              capture_output=True, text=True, timeout=300)


class find_mbedcrypto(unittest.TestCase):
    def test_headers_and_library_of_one_installation_are_taken(self):
        with tempfile.TemporaryDirectory() as root:
            result = configure(fake_installation(root, None))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("SHA-1 from mbed TLS %s (%s/lib/libmbedcrypto.so)" % (header_version(), root),
                          result.stdout)

    def test_a_mismatch_or_an_unusable_version_stops_the_configure(self):
        cases = [
            ("2.28.99", "which do not belong together"),
            ("4.0.0", "quorvel builds with mbed TLS 2.28 or 3.x found this way"),
            ("2.16.0", "quorvel builds with mbed TLS 2.28 or 3.x found this way"),
        ]
        for version, message in cases:
            with self.subTest(version=version):
                with tempfile.TemporaryDirectory() as root:
                    result = configure(fake_installation(root, version))
                    self.assertNotEqual(result.returncode, 0)
                    output = " ".join((result.stdout + result.stderr).split())
                    self.assertIn(message, output)
                    self.assertIn(root, output)


if __name__ == "__main__":
    unittest.main()
