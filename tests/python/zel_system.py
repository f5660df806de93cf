"""The whole system for the Python tests: a fresh prefix with the shipped VRXRP32.INI, the
zelsim simulated adapter on COM1 (replaying the shared J1939 capture on command), the real
libVRXRP32.so of the build (which starts the real zelserv), and the python-can interface
registered through its `can.interface` entry point from a temporary dist-info directory.

Environment: ZEL_BIN, the build's bin directory (set by ctest)."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("ZEL_BIN", os.path.join(SOURCE, "build", "bin"))
CAPTURE = os.path.join(SOURCE, "tests", "data", "j1939", "j1939_840.candump.log")
DEADLINE_S = 60.0

_registry = tempfile.mkdtemp(prefix="zel-can-entry-")
atexit.register(shutil.rmtree, _registry, True)
_info = os.path.join(_registry, "zel_can-2.26.0.dist-info")
os.makedirs(_info)
with open(os.path.join(_info, "METADATA"), "w") as f:
    f.write("Metadata-Version: 2.1\nName: zel-can\nVersion: 2.26.0\n")
with open(os.path.join(_info, "entry_points.txt"), "w") as f:
    f.write("[can.interface]\nzel = zel_can.bus:ZelBus\n")
sys.path[:0] = [os.path.join(SOURCE, "python"), _registry]
os.environ["ZEL_VRXRP32"] = os.path.join(BIN, "libVRXRP32.so")


def wait_for(condition, what, deadline_s=DEADLINE_S):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def keep_link(protocol):
    """A client that holds the protocol's datalink open while a test connects and disconnects
    other clients of it, so that those connects do not each wait for the adapter to open the
    link (slow on a loaded machine). It receives nothing."""
    import can
    nothing = ({"can_id": 0x20000000, "can_mask": 0x20000000, "extended": True}  # bit 29
               if protocol == "CAN" else {"can_id": 0, "can_mask": 0, "extended": False})
    return can.Bus(interface="zel", channel=protocol, can_filters=[nothing])


def make_prefix(ini_from=None, ini_to=None):
    """A fresh prefix directory with the shipped INI (`ini_from` replaced by `ini_to`)."""
    prefix = tempfile.mkdtemp(prefix="zel-py-")
    os.makedirs(os.path.join(prefix, "dosdevices"))
    with open(os.path.join(SOURCE, "config", "VRXRP32.INI")) as f:
        ini = f.read()
    if ini_from is not None:
        ini = ini.replace(ini_from, ini_to)
    with open(os.path.join(prefix, "VRXRP32.INI"), "w") as f:
        f.write(ini)
    return prefix


class SimulatedSystem:
    """zelsim behind COM1 of a fresh prefix, which becomes this process's ZEL_PREFIX."""

    def __init__(self):
        self.prefix = make_prefix()
        os.environ["ZEL_PREFIX"] = self.prefix
        self.sent = []  # "J1939 18FEF121#0102.." as zelsim prints what it put on the bus
        self._lines = []
        self.sim = subprocess.Popen(
            [os.path.join(BIN, "zelsim"), "--serial", "line", "--link-dosdevice", "com1",
             "--print-sent", "--replay", CAPTURE, "--replay-on-command",
             # A wider gap after each frame than the default: the server's serial port takes
             # one frame per receive event, and on a loaded test machine it may be held up
             # longer than the default gap (a frame sent meanwhile is lost). The traffic
             # then goes out in fewer, fuller batch frames.
             "--gap", "50"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        wait_for(lambda: any("leads to it" in line for line in self._lines), "zelsim to start")

    def _read(self):
        for line in self.sim.stdout:
            line = line.rstrip("\n")
            self._lines.append(line)
            if line.startswith("zelsim: sent on the bus: "):
                self.sent.append(line[len("zelsim: sent on the bus: "):])

    def replay(self):
        """Puts the capture on the bus again, at its own pace (about 4 s)."""
        self.sim.stdin.write("replay\n")
        self.sim.stdin.flush()

    def wait_sent(self, text):
        return wait_for(lambda: text in self.sent, f"{text!r} on the bus (sent: {self.sent})")

    def run(self, *arguments, prefix=None, timeout=DEADLINE_S):
        """A program of the build (zelctl, ...) in this prefix: (exit code, stdout, stderr)."""
        env = dict(os.environ, ZEL_PREFIX=prefix or self.prefix)
        program = arguments[0] if os.path.isabs(arguments[0]) else os.path.join(BIN, arguments[0])
        done = subprocess.run([program, *arguments[1:]], env=env, capture_output=True,
                              text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def close(self):
        self.sim.terminate()
        self.sim.wait(timeout=DEADLINE_S)
        self._reader.join(DEADLINE_S)  # it ends at the end of zelsim's output
        self.sim.stdin.close()
        self.sim.stdout.close()
        shutil.rmtree(self.prefix, ignore_errors=True)


def capture_frames():
    """The capture as python-can reads it."""
    import can
    return list(can.LogReader(CAPTURE))


def capture_as_j1939():
    """The capture as a J1939 client of the adapter receives it: a transport-protocol
    broadcast (TP.CM BAM, PF EC, then its TP.DT packets, PF EB) is one message of the announced
    PGN and size, at the place of its last packet, with the priority of its frames."""
    import can
    messages, open_ = [], {}
    for m in capture_frames():
        pf, source = (m.arbitration_id >> 16) & 0xFF, m.arbitration_id & 0xFF
        if pf == 0xEC and m.data[0] == 0x20:
            pgn = m.data[5] | m.data[6] << 8 | (m.data[7] & 3) << 16
            open_[source] = [(m.arbitration_id & 0x1C000000) | pgn << 8 | source,
                             m.data[1] | m.data[2] << 8, m.data[3], bytearray()]
        elif pf == 0xEB and source in open_:
            whole = open_[source]
            whole[3] += m.data[1:]
            whole[2] -= 1
            if whole[2] == 0:
                del open_[source]
                messages.append(can.Message(arbitration_id=whole[0], is_extended_id=True,
                                            data=bytes(whole[3][:whole[1]])))
        elif pf not in (0xEC, 0xEB):
            messages.append(m)
    return messages
