"""The python-can interface "zel" against the simulated adapter, through the real library
and server: what python-can users call (can.Bus, recv, send, set_filters, shutdown)."""

import time
import unittest

import zel_system

import can
from can.exceptions import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from zel_can.bus import j1939_filter_entry

system = None


def setUpModule():
    global system
    system = zel_system.SimulatedSystem()


def tearDownModule():
    system.close()


def drain(bus):
    while bus.recv(0) is not None:
        pass


def receive(bus, count, deadline_s=zel_system.DEADLINE_S):
    messages = []
    end = time.monotonic() + deadline_s
    while len(messages) < count and time.monotonic() < end:
        message = bus.recv(0.5)
        if message is not None:
            messages.append(message)
    return messages


def key(message):
    return (message.arbitration_id, message.is_extended_id, bytes(message.data))


class ReceiveTest(unittest.TestCase):
    def test_the_capture_arrives_whole_in_order_with_epoch_times(self):
        for channel in ("J1939", "CAN"):
            # A J1939 client gets the transport-protocol broadcast whole, a CAN client frames.
            expected = (zel_system.capture_as_j1939() if channel == "J1939"
                        else zel_system.capture_frames())
            with self.subTest(channel=channel), can.Bus(interface="zel", channel=channel) as bus:
                drain(bus)
                before = time.time()
                system.replay()
                got = receive(bus, len(expected))
                after = time.time()
                self.assertEqual([key(m) for m in got], [key(m) for m in expected])
                for m in got:
                    self.assertTrue(m.is_rx)
                    self.assertFalse(m.is_fd)
                    self.assertEqual(m.dlc, len(m.data))
                    self.assertEqual(m.channel, channel)
                stamps = [m.timestamp for m in got]
                self.assertEqual(stamps, sorted(stamps))
                self.assertGreaterEqual(stamps[0], before - 0.05)
                self.assertLessEqual(stamps[-1], after + 0.05)
                # The replay keeps the capture's pace (4.01 s from first to last frame).
                span = expected[-1].timestamp - expected[0].timestamp
                self.assertAlmostEqual(stamps[-1] - stamps[0], span, delta=1.0)

    def test_recv_waits_for_its_timeout_and_no_longer(self):
        with can.Bus(interface="zel", channel="J1939",
                     can_filters=[{"can_id": 0x1ABCDE, "can_mask": 0x1FFFFFFF}]) as bus:
            drain(bus)
            for timeout in (0, 0.3, 1.2):
                start = time.monotonic()
                self.assertIsNone(bus.recv(timeout))
                waited = time.monotonic() - start
                self.assertGreaterEqual(waited, timeout)
                self.assertLess(waited, timeout + 1.0)


class SendTest(unittest.TestCase):
    def test_frames_and_messages_reach_the_bus_and_the_other_clients(self):
        long_data = bytes(i & 0xFF for i in range(1785))
        cases = [
            ("CAN", can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xde\xad"),
             "CAN 123#DEAD"),
            ("CAN", can.Message(arbitration_id=0x123, is_extended_id=True, data=b"\x01"),
             "CAN 00000123#01"),
            ("J1939", can.Message(arbitration_id=0x18FEF121, data=bytes(range(1, 9))),
             "J1939 18FEF121#0102030405060708"),
            # PDU1: the PS byte is the destination.
            ("J1939", can.Message(arbitration_id=0x18EA0021, data=b"\x00\xee\x00"),
             "J1939 18EA0021#00EE00"),
            # Longer than a frame: on the bus through the transport protocol, a broadcast
            # (BAM) announcing 20 bytes in 3 packets of PGN EB00.
            ("J1939", can.Message(arbitration_id=0x18EBFF22, data=bytes(range(20))),
             "J1939 1CECFF22#20140003FF00EB00"),
            ("J1939", can.Message(arbitration_id=0x18EBFF23, data=long_data), None),
        ]
        keeper = None
        self.addCleanup(lambda: keeper and keeper.shutdown())
        for channel, message, on_bus in cases:
            if channel != getattr(keeper, "channel", None):
                if keeper is not None:
                    keeper.shutdown()
                keeper = zel_system.keep_link(channel)
            with self.subTest(channel=channel, id=hex(message.arbitration_id),
                              length=len(message.data)):
                only = [{"can_id": message.arbitration_id, "can_mask": 0x1FFFFFFF,
                         "extended": message.is_extended_id}]
                with can.Bus(interface="zel", channel=channel, receive_own_messages=True,
                             can_filters=only) as sender, \
                        can.Bus(interface="zel", channel=channel, can_filters=only) as other:
                    sender.send(message, timeout=zel_system.DEADLINE_S)
                    if on_bus is not None:
                        system.wait_sent(on_bus)
                    own, = receive(sender, 1)
                    seen, = receive(other, 1)
                    for got, is_rx in ((own, False), (seen, True)):
                        self.assertEqual(key(got), key(message))
                        self.assertEqual(got.is_rx, is_rx)
                        self.assertEqual(got.dlc, len(message.data))
                        self.assertFalse(got.is_fd)

    def test_what_the_adapter_cannot_send_is_refused(self):
        with can.Bus(interface="zel", channel="CAN") as bus:
            for message in (
                    can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(9)),
                    can.Message(arbitration_id=0x800, is_extended_id=False),
                    can.Message(arbitration_id=0x123, is_remote_frame=True),
                    can.Message(arbitration_id=0x123, is_fd=True, data=bytes(12))):
                with self.subTest(message=str(message)):
                    self.assertRaises(CanOperationError, bus.send, message)
        with can.Bus(interface="zel", channel="J1939") as bus:
            self.assertRaises(CanOperationError, bus.send,
                              can.Message(arbitration_id=0x123, is_extended_id=False))
            self.assertRaises(CanOperationError, bus.send,
                              can.Message(arbitration_id=0x18FEF100, data=bytes(1786)))
        bus = can.Bus(interface="zel", channel="J1939")
        bus.shutdown()
        bus.shutdown()  # once is enough; the second does nothing
        self.assertRaises(CanOperationError, bus.send, can.Message(arbitration_id=0x18FEF100))
        self.assertRaises(CanOperationError, bus.recv, 0)


    def test_a_send_that_returns_puts_the_frame_on_the_bus_once(self):
        # timeout=0: the library's non-blocking send; a positive timeout: a blocking send
        # with that deadline, which may end before the adapter's confirmation (1 ms does,
        # on a loaded machine) while the frame still goes out. Either way no exception and
        # exactly one frame on the bus per send.
        sends = 5
        with can.Bus(interface="zel", channel="CAN") as bus:
            for number, timeout in enumerate((0, 0.001, 1.0)):
                with self.subTest(timeout=timeout):
                    identifier = 0x700 + number
                    for i in range(sends):
                        bus.send(can.Message(arbitration_id=identifier, is_extended_id=False,
                                             data=bytes((i,))), timeout=timeout)
                    expected = [f"CAN {identifier:03X}#{i:02X}" for i in range(sends)]
                    zel_system.wait_for(
                        lambda: [t for t in system.sent if t.startswith(f"CAN {identifier:03X}#")]
                        == expected,
                        f"{sends} frames {identifier:03X} on the bus")

    def test_bitrates_are_those_the_library_accepts(self):
        accepted = {"J1939": (250000,), "CAN": (125000, 250000, 500000, 1000000)}
        for channel, rates in accepted.items():
            for rate in rates:
                with self.subTest(channel=channel, bitrate=rate):
                    with can.Bus(interface="zel", channel=channel, bitrate=rate) as bus:
                        self.assertEqual(bus.channel, channel)
        for channel, rate, code in (("J1939", 500000, 457), ("CAN", 100000, 454),
                                    ("CAN", 500, 454)):
            with self.subTest(channel=channel, bitrate=rate):
                with self.assertRaises(CanInitializationError) as refused:
                    can.Bus(interface="zel", channel=channel, bitrate=rate)
                self.assertEqual(refused.exception.error_code, code)
                self.assertIn("baud rate requested is not supported by the adapter",
                              str(refused.exception))
        with self.assertRaises(CanInitializationError) as refused:
            can.Bus(interface="zel", channel="CAN", fd=True)
        self.assertIn("CAN FD", str(refused.exception))


class FilterTest(unittest.TestCase):
    TRAFFIC = {
        "J1939": [0x18FEF100, 0x18FEF121, 0x0CFEF121, 0x18FEE021, 0x18EA0021, 0x18EA0121,
                  0x18EA00F9, 0x19FEF121],
        "CAN": [(0x123, False), (0x124, False), (0x123, True), (0x18FEF121, True),
                (0x7FF, False)],
    }
    # (channel, filters, identifiers expected at the receiver)
    CASES = [
        # PDU2 PGN FEF1 whole: an exact adapter entry.
        ("J1939", [{"can_id": 0x00FEF100, "can_mask": 0x03FFFF00}],
         [0x18FEF100, 0x18FEF121, 0x0CFEF121]),
        # source address only
        ("J1939", [{"can_id": 0x21, "can_mask": 0xFF}],
         [0x18FEF121, 0x0CFEF121, 0x18FEE021, 0x18EA0021, 0x18EA0121, 0x19FEF121]),
        # PDU1 PGN EA00 to destination 00, priority 6, any source
        ("J1939", [{"can_id": 0x18EA0000, "can_mask": 0x1FFFFF00}], [0x18EA0021, 0x18EA00F9]),
        # masks the adapter's entries cannot say: PF alone of a PDU2 PGN, half a source
        ("J1939", [{"can_id": 0x00FE0000, "can_mask": 0x00FF0000}],
         [0x18FEF100, 0x18FEF121, 0x0CFEF121, 0x18FEE021, 0x19FEF121]),
        ("J1939", [{"can_id": 0x20, "can_mask": 0xF0}, {"can_id": 0x00EA00F9,
                                                       "can_mask": 0x00FFFFFF}],
         [0x18FEF121, 0x0CFEF121, 0x18FEE021, 0x18EA0021, 0x18EA0121, 0x18EA00F9,
          0x19FEF121]),
        # data page bit: 19FEF121 differs from 18FEF121 only there
        ("J1939", [{"can_id": 0x19FEF121, "can_mask": 0x1FFFFFFF}], [0x19FEF121]),
        ("J1939", [{"can_id": 0x21, "can_mask": 0xFF, "extended": False}], []),
        ("CAN", [{"can_id": 0x123, "can_mask": 0x7FF}], [(0x123, False), (0x123, True)]),
        ("CAN", [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}], [(0x123, False)]),
        ("CAN", [{"can_id": 0x120, "can_mask": 0x7F0, "extended": False},
                 {"can_id": 0x18FEF100, "can_mask": 0x1FFFFF00, "extended": True}],
         [(0x123, False), (0x124, False), (0x18FEF121, True)]),
    ]

    def test_filters_pass_exactly_what_python_can_would(self):
        keeper = None
        self.addCleanup(lambda: keeper and keeper.shutdown())
        for channel, filters, expected in self.CASES:
            if channel != getattr(keeper, "channel", None):
                if keeper is not None:
                    keeper.shutdown()
                keeper = zel_system.keep_link(channel)
            # An end marker that only its own filter passes closes the sequence.
            marker_id, marker_extended = (0x555, False) if channel == "CAN" else (0x1CFFFF99, True)
            marker = {"can_id": marker_id, "can_mask": 0x1FFFFFFF, "extended": marker_extended}
            with self.subTest(channel=channel, filters=filters), \
                    can.Bus(interface="zel", channel=channel) as sender, \
                    can.Bus(interface="zel", channel=channel,
                            can_filters=filters + [marker]) as receiver:
                for item in self.TRAFFIC[channel] + [(marker_id, marker_extended)]:
                    identifier, extended = item if isinstance(item, tuple) else (item, True)
                    sender.send(can.Message(arbitration_id=identifier, is_extended_id=extended,
                                            data=b"\x55"), timeout=zel_system.DEADLINE_S)
                got = []
                while True:
                    message = receiver.recv(zel_system.DEADLINE_S)
                    self.assertIsNotNone(message, f"no end marker after {got}")
                    if message.arbitration_id == marker_id:
                        break
                    got.append(message.arbitration_id if channel == "J1939"
                               else (message.arbitration_id, message.is_extended_id))
                self.assertEqual(got, expected)

    def test_entries_are_exact_where_the_adapter_can_say_it(self):
        cases = [  # (can_id, can_mask, flags, exact)
            (0x00FEF100, 0x03FFFF00, 0x01, True),
            (0x18EA0021, 0x1FFFFFFF, 0x0F, True),
            (0x21, 0xFF, 0x04, True),
            (0x0C000000, 0x1C000000, 0x02, True),
            (0x00FE0000, 0x00FF0000, 0x00, False),
            (0x20, 0xF0, 0x00, False),
            (0, 0, 0x00, True),
        ]
        for can_id, can_mask, flags, exact in cases:
            with self.subTest(can_id=hex(can_id), can_mask=hex(can_mask)):
                entry, entry_exact = j1939_filter_entry(can_id, can_mask)
                self.assertEqual((entry[0], entry_exact), (flags, exact))


class ErrorTest(unittest.TestCase):
    def test_errors_are_python_can_exceptions_with_the_library_text(self):
        with can.Bus(interface="zel", channel="J1939"):
            with self.assertRaises(CanInitializationError) as refused:
                can.Bus(interface="zel", channel="CAN")
            self.assertEqual(refused.exception.error_code, 441)
            self.assertIn("J1939 and CAN exclude each other", str(refused.exception))
        for arguments, error in (
                ({"channel": "J1708"}, CanInitializationError),
                ({"channel": "J1939", "bitrate": 500000}, CanInitializationError),
                ({"channel": "CAN", "library": "/nonexistent/libVRXRP32.so"},
                 CanInterfaceNotImplementedError),
                ({"channel": "CAN", "device": 7}, CanInitializationError)):
            with self.subTest(**arguments):
                self.assertRaises(error, can.Bus, interface="zel", **arguments)
        with can.Bus(interface="zel", channel="CAN", bitrate=250000) as bus:
            self.assertIn("CAN client", bus.channel_info)


if __name__ == "__main__":
    unittest.main()
