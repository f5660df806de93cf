"""zelctl beside can-utils and python-can: a `zelctl monitor` log converts with log2asc and
reads back in python-can as the bus traffic; sends take identifiers as cansend does; status
and errors say what they concern."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import zel_system

import can

system = None


def setUpModule():
    global system
    system = zel_system.SimulatedSystem()


def tearDownModule():
    system.close()


def key(message):
    return (message.arbitration_id, message.is_extended_id, bytes(message.data))


class MonitorTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="zel-monitor-")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def monitor_replay(self, *options):
        """zelctl monitor J1939 while the capture is replayed: (stdout, stderr, start, end)."""
        expected = len(zel_system.capture_as_j1939())
        env = dict(os.environ, ZEL_PREFIX=system.prefix)
        start = time.time()
        monitor = subprocess.Popen(
            [os.path.join(zel_system.BIN, "zelctl"), "monitor", "J1939", "-n", str(expected),
             "-t", str(zel_system.DEADLINE_S), *options],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The replay starts once zelctl's client listens.
            self.assertIn("monitoring J1939", monitor.stderr.readline())
            system.replay()
            out, err = monitor.communicate(timeout=2 * zel_system.DEADLINE_S)
        finally:
            if monitor.poll() is None:
                monitor.kill()
                monitor.communicate()
        self.assertEqual(monitor.returncode, 0, err)
        return out, err, start, time.time()

    def test_candump_log_converts_with_log2asc_and_reads_back_as_the_traffic(self):
        # Candump lines are CAN frames: the broadcast the adapter hands up whole is not one.
        expected = [m for m in zel_system.capture_as_j1939() if len(m.data) <= 8]
        out, _, start, end = self.monitor_replay()
        log = os.path.join(self.directory, "bus.log")
        with open(log, "w") as f:
            f.write(out)
        # python-can reads the candump log as it stands: the frames, at epoch times.
        frames = list(can.LogReader(log))
        self.assertEqual([key(m) for m in frames], [key(m) for m in expected])
        self.assertGreaterEqual(frames[0].timestamp, start)
        self.assertLessEqual(frames[-1].timestamp, end)
        # log2asc writes one header and times from the first frame on.
        asc = os.path.join(self.directory, "bus.asc")
        subprocess.run(["log2asc", "-I", log, "-O", asc, "J1939"], check=True)
        with open(asc) as f:
            text = f.read()
        self.assertEqual(text.count("\ndate ") + text.startswith("date "), 1, text[:300])
        converted = list(can.ASCReader(asc))
        self.assertEqual([key(m) for m in converted], [key(m) for m in expected])
        first = frames[0].timestamp
        for read, logged in zip(converted, frames):
            self.assertAlmostEqual(read.timestamp, logged.timestamp - first, delta=1e-6)

    def test_relative_times_count_from_the_connect(self):
        env = dict(os.environ, ZEL_PREFIX=system.prefix)
        start = time.monotonic()
        monitor = subprocess.Popen(
            [os.path.join(zel_system.BIN, "zelctl"), "monitor", "CAN", "-n", "3", "--relative"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("monitoring CAN", monitor.stderr.readline())
            with can.Bus(interface="zel", channel="CAN") as bus:
                for i in range(3):
                    bus.send(can.Message(arbitration_id=0x100 + i, is_extended_id=False),
                             timeout=zel_system.DEADLINE_S)
            out, _ = monitor.communicate(timeout=zel_system.DEADLINE_S)
        finally:
            if monitor.poll() is None:
                monitor.kill()
                monitor.communicate()
        elapsed = time.monotonic() - start
        lines = out.splitlines()
        self.assertEqual([line.split()[2] for line in lines], ["100#", "101#", "102#"])
        times = [float(line.split()[0].strip("()")) for line in lines]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[0], 0)
        self.assertLess(times[-1], elapsed)

    def test_messages_that_are_no_can_frames_stay_out_of_the_candump_lines(self):
        long_data = bytes(range(20))
        env = dict(os.environ, ZEL_PREFIX=system.prefix)
        zelctl = os.path.join(zel_system.BIN, "zelctl")
        for options in ([], ["--j1939"]):
            with self.subTest(options=options):
                monitor = subprocess.Popen(
                    [zelctl, "monitor", "J1939", "-n", "2", *options], env=env,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                line = monitor.stderr.readline()
                self.assertIn("monitoring J1939", line)
                with can.Bus(interface="zel", channel="J1939") as bus:
                    bus.send(can.Message(arbitration_id=0x18EBFF22, data=long_data),
                             timeout=zel_system.DEADLINE_S)
                    bus.send(can.Message(arbitration_id=0x18FEF122, data=b"\x01\x02"),
                             timeout=zel_system.DEADLINE_S)
                out, err = monitor.communicate(timeout=zel_system.DEADLINE_S)
                lines = out.splitlines()
                if options:
                    self.assertEqual(len(lines), 2, out)
                    self.assertRegex(lines[0], r"^\(\d+\.\d{6}\) J1939 PGN 0EB00 P6 SA 22 DA FF "
                                               r"\[20\] 00 01 02 .* 13$")
                    self.assertRegex(lines[1], r" J1939 PGN 0FEF1 P6 SA 22 DA FF \[2\] 01 02$")
                else:
                    self.assertEqual(len(lines), 1, out)
                    self.assertRegex(lines[0], r"^\(\d{10}\.\d{6}\) J1939 18FEF122#0102$")
                    self.assertRegex(err, r"(^|\n)# \(\d+\.\d{6}\) J1939 PGN 0EB00 .*\[20\] 00 01")
                    self.assertIn("1 of them longer than a CAN frame", err)


class SendTest(unittest.TestCase):
    def test_identifiers_as_cansend_takes_them(self):
        cases = [  # arguments, exit code, on the bus or in the error
            (["CAN", "123#DEAD"], 0, "CAN 123#DEAD"),
            (["CAN", "00000123#01"], 0, "CAN 00000123#01"),
            (["CAN", "0123#01"], 2, "3 hex digits (11-bit) or 8 (29-bit)"),
            (["CAN", "12345#01"], 2, "3 hex digits (11-bit) or 8 (29-bit)"),
            (["CAN", "800#01"], 2, "at most 7FF"),
            (["J1939", "18FEF121#0102"], 0, "J1939 18FEF121#0102"),
            (["J1939", "123#01"], 2, "a J1939 identifier has 8 hex digits"),
            (["J1939", "--pgn", "FEF1", "--source", "31", "0A0B"], 0, "J1939 18FEF131#0A0B"),
            (["J1939", "--pgn", "EA00", "--source", "31", "--destination", "05",
              "--priority", "3", "00EE00"], 0, "J1939 0CEA0531#00EE00"),
            (["J1939", "--pgn", "EA00", "--source", "31", "00EE00"], 2,
             "is PDU1 (addressed): --destination is needed"),
            (["J1939", "--pgn", "EA05", "--source", "31", "--destination", "05", "00"], 2,
             "its low byte is the destination"),
            (["J1939", "--pgn", "FEF1", "--source", "31", "--destination", "05", "00"], 2,
             "is PDU2 (broadcast): it has no destination"),
            (["J1939", "--pgn", "FEF1", "00"], 2, "--source takes the source address"),
            (["J1939", "--pgn", "FEF1", "--source", "31", "--priority", "8", "00"], 2,
             "priority is 0 (highest) to 7"),
            (["J1939", "18FEF121#01", "--priority", "3"], 2, "--priority goes with --pgn"),
        ]
        for protocol in ("CAN", "J1939"):
            # A client of the protocol holds its datalink open meanwhile, so that each zelctl
            # connect is quick also on a loaded machine.
            with can.Bus(interface="zel", channel=protocol):
                for arguments, code, text in cases:
                    if arguments[0] != protocol:
                        continue
                    with self.subTest(arguments=arguments):
                        result, out, err = system.run("zelctl", "send", *arguments)
                        self.assertEqual(result, code, out + err)
                        if code == 0:
                            system.wait_sent(text)
                        else:
                            self.assertIn(text, err)


class StatusAndErrorTest(unittest.TestCase):
    def test_status_tells_whether_the_bus_carries_traffic(self):
        result, out, err = system.run("zelctl", "status", "--sample", "0.5")
        self.assertEqual(result, 0, err)
        self.assertIn("Bus traffic: none on J1939 in 0.5 s", out)
        # One statement about traffic, not the adapter's flag beside a sample that disagrees.
        self.assertEqual([l for l in out.splitlines() if "traffic" in l.lower()],
                         ["Bus traffic: none on J1939 in 0.5 s"])
        with can.Bus(interface="zel", channel="J1939") as bus:
            stop = threading.Event()
            failures = []

            def talk():
                while not stop.is_set():
                    try:
                        bus.send(can.Message(arbitration_id=0x18FEF121, data=b"\x01"),
                                 timeout=2)
                    except can.CanTimeoutError:
                        # On a heavily loaded machine the server's serial port may miss the
                        # frame with a transmit confirmation; the traffic goes on regardless.
                        pass
                    except can.CanError as error:
                        failures.append(error)
                        return
                    stop.wait(0.02)

            talker = threading.Thread(target=talk)
            talker.start()
            try:
                result, out, err = system.run("zelctl", "status", "--sample", "2")
            finally:
                stop.set()
                talker.join()
        self.assertEqual(failures, [])
        self.assertEqual(result, 0, err)
        self.assertRegex(out, r"Bus traffic: yes, \d+ J1939 messages in 2.0 s")
        self.assertEqual(len([l for l in out.splitlines() if "traffic" in l.lower()]), 1, out)

    def test_errors_name_what_they_concern(self):
        empty = tempfile.mkdtemp(prefix="zel-empty-")
        no_port = zel_system.make_prefix("DeviceParams=COM1", "DeviceParams=COM7")
        no_key = zel_system.make_prefix("TimeStampWeight=1000", "")
        # A port name whose link leads nowhere any more (a simulator that has ended).
        dangling = zel_system.make_prefix("DeviceParams=COM1", "DeviceParams=COM7")
        gone = os.path.join(dangling, "gone.sock")
        os.makedirs(os.path.join(dangling, "dosdevices"), exist_ok=True)
        os.symlink(gone, os.path.join(dangling, "dosdevices", "com7"))
        try:
            cases = [  # prefix, arguments, error code, text
                (empty, ["status"], 202, f"INI file {empty}/VRXRP32.INI cannot be read"),
                (no_key, ["status"], 205,
                 f"INI file {no_key}/VRXRP32.INI: no key TimeStampWeight in [VendorInformation]"),
                (no_port, ["status"], 231,
                 f"port COM7 ({no_port}/dosdevices/com7, else /dev/ttyS6), from "
                 "DeviceParams=COM7 in [DeviceInformation1]"),
                (dangling, ["status"], 231,
                 f"port COM7 ({dangling}/dosdevices/com7 -> {gone} (missing), else /dev/ttyS6)"),
            ]
            for prefix, arguments, code, text in cases:
                with self.subTest(code=code):
                    result, _, err = system.run("zelctl", *arguments, prefix=prefix)
                    self.assertEqual(result, 1, err)
                    self.assertIn(f"error {code}:", err)
                    self.assertIn(text, err)
        finally:
            for prefix in (empty, no_port, no_key, dangling):
                shutil.rmtree(prefix, ignore_errors=True)
        with can.Bus(interface="zel", channel="J1939"):
            for protocol, text in (("CAN", "J1939 and CAN exclude each other"),
                                   ("SIP", "a SIP client needs the adapter to itself")):
                with self.subTest(protocol=protocol):
                    result, _, err = system.run("zelctl", "status", "-p", protocol)
                    self.assertEqual(result, 1, err)
                    self.assertIn("error 441:", err)
                    self.assertIn(text, err)

    def test_a_firmware_file_is_refused_with_its_line_and_reason(self):
        directory = tempfile.mkdtemp(prefix="zel-hex-")

        def record(address, data):
            body = bytes((len(data), address >> 8, address & 0xFF, 0)) + data
            return ":" + (body + bytes(((-sum(body)) & 0xFF,))).hex().upper() + "\r\n"

        good = [record(i * 16, bytes(range(i, i + 16))) for i in range(40)]
        end = ":00000001FF\r\n"
        cases = [  # file text, what the refusal says
            (good[:2] + [good[2][:-4] + "00\r\n"] + good[3:] + [end],
             "line 3: record checksum is 00, the record needs"),
            (good[:5] + [good[5].replace("0", "G", 1)] + good[6:] + [end],
             "line 6: 'G' is not a hex digit"),
            (good[:7] + [":05" + good[7][3:]] + good[8:] + [end],
             "line 8: the length byte says 5 data bytes, the record holds 16"),
            (good, "no end-of-file record"),
            (good[:10] + [end], "holds 11 records; a firmware file has at least 30"),
        ]
        try:
            for lines, text in cases:
                with self.subTest(text=text):
                    path = os.path.join(directory, "app.hex")
                    with open(path, "w", newline="") as f:
                        f.write("".join(lines))
                    result, _, err = system.run("zelctl", "flash", path)
                    self.assertEqual(result, 2, err)
                    self.assertIn(f"firmware file refused: {path} {text}"
                                  if text.startswith("holds") else f"{path} {text}"
                                  if text.startswith("line") else text, err)
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    def test_exit_codes(self):
        for arguments, code in ((["--help"], 0), (["monitor"], 2), (["send", "CAN"], 2),
                                (["monitor", "J1939", "--bogus"], 2), (["nonsense"], 2),
                                (["monitor", "SIP"], 2)):
            with self.subTest(arguments=arguments):
                self.assertEqual(system.run("zelctl", *arguments)[0], code)


if __name__ == "__main__":
    unittest.main()
