#!/usr/bin/env python3
"""The keys of the later API revisions in the shipped VRXRP32.INI, read back the way clients
of those revisions read them (configparser, as the public Python RP1210 client package does:
booleans through getboolean, lists split at commas into numbers), and held against what the
real library does with a zelsim adapter on COM1:
- every J1939 and CAN protocol-string format declared connects, every other one is refused
  with 136, so the lists declare exactly what the library takes;
- AutoDetectCapable: a connect fails with an error code when no adapter answers;
- Version is the version of the build (project() in CMakeLists.txt).

Usage: ini_keys_test.py BIN_DIR SOURCE_DIR
"""
import configparser
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import later_client  # noqa: E402  (its simulator and its way of loading the library)

BIN_DIR = SOURCE_DIR = None
ERR_INVALID_PROTOCOL = 136

# One protocol string of each format the later revisions number (J1939 1-5, CAN 1-5).
J1939_FORMATS = {
    1: "J1939:Baud=250",
    2: "J1939",
    3: "J1939:Baud=250,SampleLocation=95,SJW=1",
    4: "J1939:Baud=250,PROP_SEG=1,PHASE_SEG1=2,PHASE_SEG2=2,SJW=1",
    5: "J1939:Baud=250,TSEG1=13,TSEG2=6,SampleTimes=1,SJW=1",
}
CAN_FORMATS = {
    1: "CAN:Baud=500,SampleLocation=95,SJW=1,IDSize=29",
    2: "CAN:Baud=500,PROP_SEG=1,PHASE_SEG1=2,PHASE_SEG2=2,SJW=1,IDSize=29",
    3: "CAN:Baud=500,TSEG1=13,TSEG2=6,SampleTimes=1,SJW=1,IDSize=29",
    4: "CAN",
    5: "CAN:Baud=500",
}


def number_list(config, key):
    return [int(item) for item in config["VendorInformation"][key].split(",")]


class DeclaredKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ini = os.path.join(SOURCE_DIR, "config", "VRXRP32.INI")
        cls.config = configparser.ConfigParser()
        cls.config.read(cls.ini)
        cls.prefix = tempfile.mkdtemp(prefix="zel-inikeys-")
        os.environ["ZEL_PREFIX"] = cls.prefix  # before the library is loaded
        shutil.copy(cls.ini, cls.prefix)
        later_client.BIN_DIR = BIN_DIR
        cls.sim = later_client.Simulator(cls.prefix)
        cls.dll = later_client.load_library(os.path.join(BIN_DIR, "libVRXRP32.so"))

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def connect(self, protocol):
        return later_client.short(
            self.dll.RP1210_ClientConnect(0, 1, protocol.encode(), 8000, 8000, 0))

    def test_keys_as_a_client_reads_them(self):
        vendor = self.config["VendorInformation"]
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as cmake:
            version = re.search(r"project\(zel VERSION ([0-9.]+)", cmake.read()).group(1)
        self.assertEqual(vendor["Version"], version)
        self.assertEqual(vendor["RP1210"], "C")
        self.assertTrue(self.config.getboolean("VendorInformation", "AutoDetectCapable"))
        self.assertFalse(self.config.getboolean("VendorInformation", "CANAutoBaud"))
        self.assertEqual(self.config.getint("VendorInformation", "DebugLevel"), -1)
        self.assertEqual(self.config.getint("VendorInformation", "NumberOfRTSCTSSessions"), 1)
        self.assertEqual(number_list(self.config, "J1939FormatsSupported"), [1, 2])
        self.assertEqual(number_list(self.config, "CANFormatsSupported"), [4, 5])
        # The keys the library itself needs are still all there.
        for protocol in number_list(self.config, "Protocols"):
            self.assertIn("ProtocolString", self.config["ProtocolInformation%d" % protocol])

    def test_declared_formats_are_exactly_those_the_library_takes(self):
        for key, formats in (("J1939FormatsSupported", J1939_FORMATS),
                             ("CANFormatsSupported", CAN_FORMATS)):
            declared = number_list(self.config, key)
            for number, protocol in formats.items():
                with self.subTest(protocol=protocol):
                    client = self.connect(protocol)
                    if number in declared:
                        self.assertTrue(0 <= client < 128, "%s answered %d" % (protocol, client))
                        self.assertEqual(
                            later_client.short(self.dll.RP1210_ClientDisconnect(client)), 0)
                    else:
                        self.assertEqual(client, ERR_INVALID_PROTOCOL)

    def test_a_connect_without_an_adapter_fails(self):
        # AutoDetectCapable: an application connects to find the adapter; a port with nothing
        # behind it must answer an error, not a client.
        ini = os.path.join(self.prefix, "VRXRP32.INI")
        with open(ini) as f:
            text = f.read()
        os.symlink(os.path.join(self.prefix, "nothing-here"),
                   os.path.join(self.prefix, "dosdevices", "com2"))
        try:
            with open(ini, "w") as f:
                f.write(text.replace("DeviceParams=COM1", "DeviceParams=COM2"))
            self.assertGreaterEqual(self.connect("J1939"), 128)
        finally:
            with open(ini, "w") as f:
                f.write(text)
            os.unlink(os.path.join(self.prefix, "dosdevices", "com2"))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: ini_keys_test.py BIN_DIR SOURCE_DIR")
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
