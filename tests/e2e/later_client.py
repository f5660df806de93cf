#!/usr/bin/env python3
"""A client written the way clients of the later RP1210 API revisions are written, through the
real libVRXRP32.so (ctypes), the zelserv it starts and a zelsim on COM1.

It calls the library as the public Python RP1210 client package does (its argument types,
its default protocol string "J1939:Baud=Auto", its command layouts), since that package itself
is not installed here: parameterised protocol strings, RP1210_ReadDetailedVersion,
RP1210_GetLastErrorMsg, RP1210_Ioctl, the later command numbers and right-aligned 11-bit CAN
filters.

Usage: later_client.py BIN_DIR SOURCE_DIR
"""
import ctypes
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN_DIR = SOURCE_DIR = None
DEADLINE_S = 20.0

# Codes and command numbers as the later revisions number them.
ERR_INVALID_CLIENT_ID, ERR_INVALID_DEVICE, ERR_INVALID_PROTOCOL = 129, 134, 136
ERR_COMMAND_NOT_SUPPORTED, ERR_INVALID_COMMAND = 143, 144
ERR_CAN_LINK_ACTIVE, ERR_ADDRESS_RELEASE_FAILED = 224, 228
ERR_CAN_BAUD, ERR_J1708_BAUD, ERR_J1939_BAUD = 454, 456, 457
ERR_INVALID_IOCTL_ID, ERR_NULL_PARAMETER = 600, 601
PROTECT_J1939_ADDRESS, SET_MESSAGE_RECEIVE, SET_ALL_FILTERS_PASS = 19, 18, 3
SET_CAN_FILTERS, RELEASE_J1939_ADDRESS, SET_J1939_BAUD = 5, 31, 37
FLUSH_BUFFERS, GET_CONNECTION_SPEED, SET_CAN_BAUD = 39, 45, 47
SET_BLOCK_TIMEOUT, GET_STATISTICS = 215, 205
LATER_COMMANDS = [8, 9, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37,
                  38, 39, 41, 42, 45, 46, 47, 48]
GET_CONFIG, SET_CONFIG, FIVE_BAUD_INIT = 1, 2, 4
DATA_RATE, LOOPBACK = 1, 3


class SConfig(ctypes.Structure):
    _fields_ = [("Parameter", ctypes.c_uint32), ("Value", ctypes.c_uint32)]


class SConfigList(ctypes.Structure):
    _fields_ = [("NumOfParams", ctypes.c_uint32), ("ConfigPtr", ctypes.POINTER(SConfig))]


def load_library(path):
    dll = ctypes.CDLL(path)
    # The argument types the client package gives; it leaves the result types at ctypes'
    # default (int) and reads them as 16-bit values.
    dll.RP1210_ClientConnect.argtypes = [ctypes.c_long, ctypes.c_short, ctypes.c_char_p,
                                         ctypes.c_long, ctypes.c_long, ctypes.c_short]
    dll.RP1210_ClientDisconnect.argtypes = [ctypes.c_short]
    dll.RP1210_SendMessage.argtypes = [ctypes.c_short, ctypes.c_char_p, ctypes.c_short,
                                       ctypes.c_short, ctypes.c_short]
    dll.RP1210_ReadMessage.argtypes = [ctypes.c_short, ctypes.c_char_p, ctypes.c_short,
                                       ctypes.c_short]
    dll.RP1210_GetErrorMsg.argtypes = [ctypes.c_short, ctypes.c_char_p]
    dll.RP1210_SendCommand.argtypes = [ctypes.c_short, ctypes.c_short, ctypes.c_char_p,
                                       ctypes.c_short]
    # Looked up by name: a library without them counts as older than RP1210C.
    dll.RP1210_ReadDetailedVersion.argtypes = [ctypes.c_short, ctypes.c_char_p,
                                               ctypes.c_char_p, ctypes.c_char_p]
    dll.RP1210_GetLastErrorMsg.argtypes = [ctypes.c_short, ctypes.POINTER(ctypes.c_int32),
                                           ctypes.c_char_p, ctypes.c_short]
    dll.RP1210_Ioctl.argtypes = [ctypes.c_short, ctypes.c_long, ctypes.c_void_p,
                                 ctypes.c_void_p]
    return dll


def short(value):
    """The package's reading of a 16-bit result returned as an int."""
    value &= 0xFFFF
    return value - 0x10000 if value >= 0x8000 else value


class Simulator:
    """zelsim on COM1 of the prefix, generating CAN 0x123 and 0x456 and one J1939 PGN."""

    def __init__(self, prefix):
        args = [os.path.join(BIN_DIR, "zelsim"), "--serial", "sim-com1",
                "--link-dosdevice", "com1",
                "--gen", "can:123#0102030405060708@10",
                "--gen", "can:456#0807060504030201@10",
                "--gen", "j1939:FEF1,6,00,FF#0102030405060708@10"]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT,
                                        env=dict(os.environ, ZEL_PREFIX=prefix))
        self.output = b""
        started = time.monotonic()
        fd = self.process.stdout.fileno()
        while b"leads to it" not in self.output:
            left = DEADLINE_S - (time.monotonic() - started)
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError("zelsim did not start: %r" % self.output)
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("zelsim ended: %r" % self.output)
            self.output += chunk
        # Keep its output flowing so that it never blocks on a full pipe.
        self.drain = threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(fd, 4096), b"")],
                                      daemon=True)
        self.drain.start()

    def stop(self):
        try:
            self.process.stdin.write(b"quit\n")
            self.process.stdin.flush()
            self.process.wait(DEADLINE_S)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


class LaterClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="zel-later-")
        os.environ["ZEL_PREFIX"] = cls.prefix  # before the library is loaded
        shutil.copy(os.path.join(SOURCE_DIR, "config", "VRXRP32.INI"), cls.prefix)
        cls.sim = Simulator(cls.prefix)
        cls.dll = load_library(os.path.join(BIN_DIR, "libVRXRP32.so"))
        cls.clients = []

    @classmethod
    def tearDownClass(cls):
        for client in cls.clients:
            cls.dll.RP1210_ClientDisconnect(client)
        cls.sim.stop()
        shutil.rmtree(cls.prefix, ignore_errors=True)

    # ---- the calls as the client package makes them ------------------------------------
    def connect(self, protocol):
        raw = self.dll.RP1210_ClientConnect(0, 1, protocol.encode(), 8000, 8000, 0)
        return raw

    def connected(self, protocol):
        client = self.connect(protocol)
        self.assertTrue(0 <= client < 128, "%s answered %d" % (protocol, client))
        self.clients.append(client)
        return client

    def disconnect(self, client):
        self.assertEqual(short(self.dll.RP1210_ClientDisconnect(client)), 0)
        self.clients.remove(client)

    def command(self, number, client, data=b""):
        buffer = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
        result = short(self.dll.RP1210_SendCommand(number, client, buffer, len(data)))
        return result, buffer.raw[:len(data)]

    def last_error(self, code, client):
        text = ctypes.create_string_buffer(81)
        sub = ctypes.c_int32(77)
        result = short(self.dll.RP1210_GetLastErrorMsg(code, ctypes.byref(sub), text, client))
        return result, sub.value, text.value.decode()

    def read(self, client, block=1):
        buffer = ctypes.create_string_buffer(256)
        size = short(self.dll.RP1210_ReadMessage(client, buffer, 256, block))
        return buffer.raw[:size] if size > 0 else size

    def block_timeout(self, client):
        self.assertEqual(self.command(SET_BLOCK_TIMEOUT, client, bytes([200, 100]))[0], 0)  # 20 s

    def records_queued(self, client):
        result, stats = self.command(GET_STATISTICS, client, bytes(68))
        self.assertEqual(result, 0)
        return struct.unpack_from("<I", stats, 4)[0]

    # ---- the tests ---------------------------------------------------------------------
    def test_1_bad_strings_are_refused_with_clear_codes(self):
        cases = [
            ("J1939:Baud", ERR_INVALID_PROTOCOL),
            ("J1939:Baud=Fast", ERR_INVALID_PROTOCOL),
            ("J1939:Speed=250", ERR_INVALID_PROTOCOL),
            ("J1939:Baud=250,", ERR_INVALID_PROTOCOL),
            ("J1939:Baud=250,Baud=250", ERR_INVALID_PROTOCOL),
            ("j1939:Baud=Auto", ERR_INVALID_PROTOCOL),
            ("SIP:Baud=Auto", ERR_INVALID_PROTOCOL),
            ("J1939:Baud=500", ERR_J1939_BAUD),
            ("J1708:Baud=19200", ERR_J1708_BAUD),
            ("CAN:Baud=800", ERR_CAN_BAUD),
            ("CAN:Baud=500,Channel=2", ERR_INVALID_DEVICE),
        ]
        for protocol, code in cases:
            with self.subTest(protocol=protocol):
                self.assertEqual(short(self.connect(protocol)), code)
                result, sub, text = self.last_error(code, -1)
                self.assertEqual((result, sub), (0, -1))
                self.assertTrue(text, "no text for %d" % code)

    def test_2_j1939_the_later_way(self):
        client = self.connected("J1939:Baud=Auto")  # the package's default string
        api, dll, firmware = (ctypes.create_string_buffer(17) for _ in range(3))
        self.assertEqual(short(self.dll.RP1210_ReadDetailedVersion(client, api, dll, firmware)), 0)
        self.assertEqual((api.value, dll.value, firmware.value), (b"2.0", b"2.26", b"2.9"))

        # Claim, release, refuse a second release (with its sub-code), claim again.
        claim = bytes([0x25]) + bytes(range(1, 9)) + bytes([0])
        self.assertEqual(self.command(PROTECT_J1939_ADDRESS, client, claim)[0], 0)
        self.assertEqual(self.command(RELEASE_J1939_ADDRESS, client, b"\x25")[0], 0)
        self.assertEqual(self.command(RELEASE_J1939_ADDRESS, client, b"\x25")[0],
                         ERR_ADDRESS_RELEASE_FAILED)
        self.assertEqual(self.last_error(ERR_ADDRESS_RELEASE_FAILED, client),
                         (0, RELEASE_J1939_ADDRESS, "Could not remove the claimed J1939 address."))
        self.assertEqual(self.command(PROTECT_J1939_ADDRESS, client, claim)[0], 0)

        result, speed = self.command(GET_CONNECTION_SPEED, client, bytes(17))
        self.assertEqual((result, speed.split(b"\0")[0]), (0, b"250"))
        self.assertEqual(self.command(SET_J1939_BAUD, client, b"\x01\x05")[0], 0)
        self.assertEqual(self.command(SET_J1939_BAUD, client, b"\x01\x07")[0], ERR_J1939_BAUD)

        # Received traffic, then a flush that empties what waits.
        self.block_timeout(client)
        self.assertEqual(self.command(SET_ALL_FILTERS_PASS, client)[0], 0)
        message = self.read(client)
        self.assertIsInstance(message, bytes)
        self.assertEqual(message[4:7], b"\xF1\xFE\x00")  # PGN 0xFEF1, least significant first
        deadline = time.monotonic() + DEADLINE_S
        while self.records_queued(client) < 3:
            self.assertLess(time.monotonic(), deadline, "no traffic queued")
            time.sleep(0.01)
        self.assertEqual(self.command(SET_MESSAGE_RECEIVE, client, b"\x00")[0], 0)
        self.assertEqual(self.command(FLUSH_BUFFERS, client)[0], 0)
        self.assertEqual(self.records_queued(client), 0)
        self.assertEqual(self.read(client, block=0), 0)

        # The package's transmit: a J1939 message {PGN (3, LSB first), how/priority, source,
        # destination, data}.
        sent = self.dll.RP1210_SendMessage(client, b"\x00\xEF\x00\x06\x25\x30\x01\x02", 8, 0, 0)
        self.assertEqual(short(sent), 0)

        # Every number the later revisions define answers something other than "invalid".
        for number in LATER_COMMANDS:
            with self.subTest(command=number):
                self.assertNotEqual(self.command(number, client, bytes(2))[0], ERR_INVALID_COMMAND)
        self.disconnect(client)

    def test_3_can_rates_filters_and_ioctl(self):
        first = self.connected("CAN:Baud=500")
        second = self.connected("CAN:Baud=500000,Channel=1")
        # The link is open at 500 k: another rate cannot be had while it is.
        self.assertEqual(short(self.connect("CAN:Baud=250")), ERR_CAN_LINK_ACTIVE)
        result, speed = self.command(GET_CONNECTION_SPEED, first, bytes(17))
        self.assertEqual((result, speed.split(b"\0")[0]), (0, b"500"))
        self.assertEqual(self.command(SET_CAN_BAUD, first, b"\x01\x06")[0], 0)
        self.assertEqual(self.command(SET_CAN_BAUD, first, b"\x01\x05")[0], ERR_CAN_LINK_ACTIVE)
        self.assertEqual(self.command(SET_CAN_BAUD, first, b"\x01\x00")[0], ERR_CAN_BAUD)

        # Right-aligned 11-bit filter for 0x123 on the first client; the first layout's
        # "pass all" (all zeros) on the second.
        right_aligned = bytes([0]) + struct.pack(">II", 0x7FF, 0x123)
        self.assertEqual(self.command(SET_CAN_FILTERS, first, right_aligned)[0], 0)
        self.assertEqual(self.command(SET_CAN_FILTERS, second, bytes(9))[0], 0)
        for client in (first, second):
            self.block_timeout(client)
        seen_first = {self.read(first)[5:7] for _ in range(20)}
        self.assertEqual(seen_first, {b"\x01\x23"})
        seen_second = set()
        deadline = time.monotonic() + DEADLINE_S
        while seen_second != {b"\x01\x23", b"\x04\x56"}:
            self.assertLess(time.monotonic(), deadline, "second client saw %r" % seen_second)
            message = self.read(second)
            self.assertIsInstance(message, bytes)
            seen_second.add(message[5:7])

        # Ioctl: the rate, the echo, refusals.
        params = (SConfig * 2)(SConfig(DATA_RATE, 0), SConfig(LOOPBACK, 7))
        config = SConfigList(2, params)
        self.assertEqual(short(self.dll.RP1210_Ioctl(first, GET_CONFIG, ctypes.byref(config),
                                                     None)), 0)
        self.assertEqual((params[0].Value, params[1].Value), (500000, 0))
        echo = SConfigList(1, ctypes.pointer(SConfig(LOOPBACK, 1)))
        self.assertEqual(short(self.dll.RP1210_Ioctl(first, SET_CONFIG, ctypes.byref(echo),
                                                     None)), 0)
        self.assertEqual(short(self.dll.RP1210_Ioctl(first, GET_CONFIG, ctypes.byref(config),
                                                     None)), 0)
        self.assertEqual(params[1].Value, 1)
        rate = SConfigList(1, ctypes.pointer(SConfig(DATA_RATE, 250000)))
        self.assertEqual(short(self.dll.RP1210_Ioctl(first, SET_CONFIG, ctypes.byref(rate),
                                                     None)), ERR_CAN_LINK_ACTIVE)
        self.assertEqual(short(self.dll.RP1210_Ioctl(first, FIVE_BAUD_INIT, ctypes.byref(config),
                                                     None)), ERR_INVALID_IOCTL_ID)
        self.assertEqual(short(self.dll.RP1210_Ioctl(first, GET_CONFIG, None, None)),
                         ERR_NULL_PARAMETER)
        self.assertEqual(self.last_error(ERR_NULL_PARAMETER, first)[:2], (0, -1))

        # An 11-bit message sent the package's way: type, identifier, data.
        sent = self.dll.RP1210_SendMessage(first, b"\x00\x01\x23\xAA\xBB", 5, 0, 0)
        self.assertEqual(short(sent), 0)
        self.disconnect(second)
        self.disconnect(first)

        # With the link closed, "Auto" takes the INI's bit timing (250 k).
        client = self.connected("CAN:Baud=Auto")
        result, speed = self.command(GET_CONNECTION_SPEED, client, bytes(17))
        self.assertEqual((result, speed.split(b"\0")[0]), (0, b"250"))
        self.disconnect(client)

    def test_4_j1708_forms(self):
        for protocol in ("J1708:Baud=Auto", "J1708:Baud=9600,Channel=1"):
            with self.subTest(protocol=protocol):
                client = self.connected(protocol)
                result, speed = self.command(GET_CONNECTION_SPEED, client, bytes(17))
                self.assertEqual((result, speed.split(b"\0")[0]), (0, b"9600"))
                self.disconnect(client)


if __name__ == "__main__":
    BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
