#!/usr/bin/env python3
"""`make install-config` and the vendor list RP121032.INI of the prefix: VRXRP32 is added to
[RP1210Support] APIImplementations; every other vendor's entry and every other byte stays.

Usage: install_config_test.py SOURCE_DIR BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None
BUILD_DIR = None

OTHERS = (b"; installed adapters\r\n[RP1210Support]\r\nAPIImplementations=AAAA32, BBBB32\r\n"
          b"Version=1\r\n[Other]\r\nKey=Value\r\n")


class InstallConfigTest(unittest.TestCase):
    def install_config(self, prefix):
        result = subprocess.run(["make", "-s", "-C", SOURCE_DIR, "BUILD=" + BUILD_DIR, "install-config"],
                                env=dict(os.environ, ZEL_PREFIX=prefix),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))

    def test_vendor_list(self):
        # The editing rules themselves are zelctl_test's; here: the list is found under any
        # case of its name, a second run changes nothing, the INI is put beside it.
        cases = [
            # (name of the file found, its content or None, the content expected afterwards)
            ("RP121032.INI", None, b"[RP1210Support]\r\nAPIImplementations=VRXRP32\r\n"),
            ("rp121032.ini", OTHERS, OTHERS.replace(b"BBBB32\r\n", b"BBBB32,VRXRP32\r\n")),
        ]
        for name, before, after in cases:
            with self.subTest(name=name, before=before):
                prefix = tempfile.mkdtemp(prefix="zel-install-")
                try:
                    path = os.path.join(prefix, name)
                    if before is not None:
                        with open(path, "wb") as f:
                            f.write(before)
                    self.install_config(prefix)
                    if before is not None:
                        self.install_config(prefix)  # a second run changes nothing more
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), after)
                    lists = [n for n in os.listdir(prefix) if n.upper() == "RP121032.INI"]
                    self.assertEqual(lists, [name])
                    self.assertTrue(os.path.isfile(os.path.join(prefix, "VRXRP32.INI")))
                finally:
                    shutil.rmtree(prefix)


if __name__ == "__main__":
    SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
