"""ZelBus: a python-can bus on one client of the adapter library.

Message mapping
---------------
channel "CAN": every frame of the adapter's CAN bus, 11-bit and 29-bit identifiers
(``is_extended_id``), 0 to 8 data bytes. Sent frames take the same forms; remote, error and
CAN FD frames are refused.

channel "J1939": J1939 messages. ``arbitration_id`` is the 29-bit identifier
(priority << 26 | data pages << 24 | PF << 16 | PS << 8 | source; PS is the destination for
a PDU1 PGN, PF below 240), ``is_extended_id`` is always True. A message of up to 8 data
bytes is one CAN frame. A longer one (up to 1785 bytes, carried on the bus by the J1939
transport protocol and reassembled by the adapter) is one Message whose ``data`` holds all of
it and whose ``dlc`` is its length; ``is_fd`` stays False for every J1939 message: such a
Message is no CAN frame, which a writer for CAN logs cannot represent. Sending one longer
than 8 bytes claims its source address for this client first.

timestamp: seconds since the epoch, the best host time the stack has: the moment the server
took the message from the adapter's link. The library hands each message over with a 4-byte
stamp, the server's receive time in milliseconds since this client connected (the adapter
itself stamps nothing); the bus adds the wall-clock time of the connect, taken as the time
after RP1210_ClientConnect returned and lowered once, at the first message, to no later than
its reading time less its stamp. So the times have a resolution of 1 ms, they keep their
order, and the records of one batch frame of the adapter (which carries several bus messages
at once) share one time: the host learns of them at the same moment.
is_rx: False only for this client's own transmissions, which come back only with
``receive_own_messages=True`` (the library's echo mode); messages sent by other clients of
the same protocol are received like bus traffic.
Filters: each python-can filter becomes an adapter filter entry; what an entry cannot express
exactly (J1939 masks that cover part of a field) is widened there and finished in software.
"""

import math
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

import can
from can.exceptions import (
    CanInitializationError,
    CanInterfaceNotImplementedError,
    CanOperationError,
    CanTimeoutError,
)

from zel_can import library as lib

CHANNELS = ("J1939", "CAN")
# Bit rates the library accepts for each protocol (the later API's "NAME:Baud=<rate>" form);
# any other is refused with the library's code and text. Without a bitrate the INI file's
# ProtocolSpeed applies (250 kbit/s as shipped).
BITRATES = {"J1939": (250000,), "CAN": (125000, 250000, 500000, 1000000)}
RATE_REFUSALS = {"J1939": lib.ERR_J1939_BAUD_SET_NONSTANDARD,
                 "CAN": lib.ERR_CAN_BAUD_SET_NONSTANDARD}
# Protocol strings read a rate up to this as kbit/s: smaller bit rates cannot be asked for.
LARGEST_KBIT_VALUE = 1000
MAX_J1939_DATA = 1785
MAX_FILTER_ENTRIES = 256
COMMAND_TIMEOUT_MS = 10000
# A blocking read holds the client's request time-out (shared with sends and commands) this
# long at most, so that a send on another thread waits no longer for it.
READ_SLICE_MS = 50
PDU2_FORMAT = 240

J1939_PRIORITY_MASK = 0x1C000000
J1939_PAGE_MASK = 0x03000000
J1939_PF_MASK = 0x00FF0000
J1939_PS_MASK = 0x0000FF00
J1939_SOURCE_MASK = 0x000000FF

# Bits of a J1939 filter entry's flags byte: which fields must match.
ENTRY_PGN, ENTRY_PRIORITY, ENTRY_SOURCE, ENTRY_DESTINATION = 0x01, 0x02, 0x04, 0x08


def _timeout_bytes(ms: int) -> bytes:
    """The two factors of the request time-out command for at least `ms` milliseconds."""
    ms = max(1, min(ms, 255 * 255))
    for second in range(1, 256):
        first = -(-ms // second)
        if first <= 255:
            return bytes((first, second))
    return bytes((255, 255))


def j1939_filter_entry(can_id: int, can_mask: int) -> Tuple[bytes, bool]:
    """The adapter's 7-byte J1939 filter entry for a python-can filter on 29-bit
    identifiers, and whether it is exact (else it lets more through)."""
    can_mask &= 0x1FFFFFFF
    can_id &= can_mask
    flags, exact = 0, True
    pgn = [0, 0, 0]
    priority = source = destination = 0

    def whole(mask: int) -> Optional[bool]:
        part = can_mask & mask
        return True if part == mask else (False if part == 0 else None)

    pgn_high = whole(J1939_PAGE_MASK | J1939_PF_MASK)
    ps = whole(J1939_PS_MASK)
    pf = (can_id >> 16) & 0xFF
    if pgn_high:
        pdu1 = pf < PDU2_FORMAT
        pgn[1], pgn[2] = pf, (can_id >> 24) & 0x03
        if pdu1:
            flags |= ENTRY_PGN
            if ps:
                flags |= ENTRY_DESTINATION
                destination = (can_id >> 8) & 0xFF
            elif ps is None:
                exact = False
        elif ps:
            flags |= ENTRY_PGN
            pgn[0] = (can_id >> 8) & 0xFF
        elif ps is None or ps is False:
            exact = False  # a PDU2 PGN matched on PF alone: the entry cannot say that
    elif pgn_high is None or ps is not False:
        exact = False
    for mask, flag in ((J1939_PRIORITY_MASK, ENTRY_PRIORITY), (J1939_SOURCE_MASK, ENTRY_SOURCE)):
        covered = whole(mask)
        if covered:
            flags |= flag
        elif covered is None:
            exact = False
    priority = (can_id >> 26) & 0x07
    source = can_id & 0xFF
    return bytes((flags, pgn[0], pgn[1], pgn[2], priority, source, destination)), exact


def can_filter_entries(can_id: int, can_mask: int, extended: Optional[bool]) -> List[bytes]:
    """The adapter's 9-byte CAN filter entries (type, mask, header; most significant byte
    first) for a python-can filter; they are always exact."""
    entries = []
    can_mask &= 0xFFFFFFFF
    if extended is not True and (can_id & can_mask & 0xFFFF0000) == 0:
        m, h = can_mask & 0xFFFF, can_id & 0xFFFF
        entries.append(bytes((0, m >> 8, m & 0xFF, 0, 0, h >> 8, h & 0xFF, 0, 0)))
    if extended is not False:
        entries.append(bytes((1,)) + can_mask.to_bytes(4, "big") +
                       (can_id & 0xFFFFFFFF).to_bytes(4, "big"))
    return entries


class ZelBus(can.BusABC):
    """One client of the adapter, on the J1939 or the CAN link."""

    def __init__(
        self,
        channel: Any = "J1939",
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Optional[int] = None,
        device: int = 1,
        receive_own_messages: bool = False,
        library: Optional[str] = None,
        fd: bool = False,
        **kwargs: object,
    ) -> None:
        """
        :param channel: "J1939" or "CAN" (the client's protocol)
        :param bitrate: None (the INI file's ProtocolSpeed), or a rate the library accepts:
            250000 for J1939; 125000, 250000, 500000 or 1000000 for CAN
        :param fd: must be False: the adapter does not carry CAN FD
        :param device: the device number (a DeviceInformation section of VRXRP32.INI)
        :param receive_own_messages: this client's transmissions come back, is_rx False
        :param library: path of libVRXRP32.so (else $ZEL_VRXRP32, the source tree's
            build/bin, the system's loader)
        """
        self._client = -1
        self._periodic_tasks = []  # BusABC's, for a shutdown before BusABC.__init__ ran
        protocol = str(channel).upper() if channel is not None else "J1939"
        if protocol not in CHANNELS:
            raise CanInitializationError(
                f"channel {channel!r}: the adapter's channels are 'J1939' and 'CAN'")
        if fd:
            raise CanInitializationError(
                "fd=True: the adapter does not carry CAN FD frames (classic CAN and J1939 only)")
        try:
            self._lib = lib.Rp1210Library(library)
        except OSError as error:
            raise CanInterfaceNotImplementedError(
                f"cannot load the adapter library {lib.find_library(library)}: {error}"
            ) from error
        connect_name = protocol
        if bitrate is not None:
            rate = int(bitrate)
            if rate <= LARGEST_KBIT_VALUE:
                # The library would read such a number as kbit/s: refuse it as it refuses
                # any rate it cannot run.
                code = RATE_REFUSALS[protocol]
                raise CanInitializationError(
                    f"bitrate {rate}: {self._lib.error_text(code)}; {protocol} runs at "
                    f"{', '.join(map(str, BITRATES[protocol]))} bit/s", error_code=code)
            connect_name = f"{protocol}:Baud={rate}"
        self._protocol = protocol
        self._is_j1939 = protocol == "J1939"
        self._echo = bool(receive_own_messages)
        self._buffer = bytearray(2048)
        self._buffer_c = (lib.ctypes.c_char * len(self._buffer)).from_buffer(self._buffer)
        self._timeout_lock = threading.Lock()
        self._timeout_set = b""
        self._hardware_exact = True
        self._claimed_address: Optional[int] = None
        self._stamp_last = 0
        self._stamp_wraps = 0
        self._epoch_calibrated = False

        result = self._lib.RP1210_ClientConnect(0, int(device), connect_name.encode(), 0, 0, 0)
        if result < 0 or result > 127:
            raise CanInitializationError(
                f"connect {connect_name} on device {device}: {self._lib.error_text(result)}"
                + _connect_hint(result, protocol), error_code=result)
        self._client = result
        # The adapter's time stamps count from a moment inside the connect: refined at the
        # first message (_timestamp).
        self._epoch_base = time.time()
        self.channel = protocol
        self.channel_info = (f"ZEL adapter device {device}, {protocol} client {result} "
                             f"({self._lib.path})")
        try:
            if self._echo:
                self._command(lib.ECHO_TRANSMITTED_MESSAGES, b"\x01", "echo")
            super().__init__(channel=protocol, can_filters=can_filters, **kwargs)
        except Exception:
            self.shutdown()
            raise

    # ---- commands ---------------------------------------------------------------------

    def _set_timeout(self, ms: int) -> None:
        """The client's request time-out; the caller holds _timeout_lock."""
        wanted = _timeout_bytes(ms)
        if wanted == self._timeout_set:
            return
        result = self._lib.RP1210_SendCommand(lib.SET_REQUEST_TIMEOUT, self._client,
                                              wanted, len(wanted))
        if result != 0:
            raise self._error("request time-out", result)
        self._timeout_set = wanted

    def _command(self, number: int, data: bytes, what: str) -> None:
        if self._client < 0:
            raise CanOperationError(f"{what}: the bus is shut down")
        with self._timeout_lock:
            self._set_timeout(COMMAND_TIMEOUT_MS)
            buffer = lib.ctypes.create_string_buffer(bytes(data), max(len(data), 1))
            result = self._lib.RP1210_SendCommand(number, self._client, buffer, len(data))
        if result != 0:
            raise self._error(what, result)

    def _error(self, what: str, code: int) -> CanOperationError:
        return CanOperationError(f"{what}: {self._lib.error_text(code)}", error_code=abs(code))

    # ---- filters ----------------------------------------------------------------------

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        if self._client < 0:
            return
        if not filters:
            self._command(lib.SET_ALL_FILTERS_PASS, b"", "pass all")
            self._hardware_exact = True
            return
        entries: List[bytes] = []
        exact = True
        for one in filters:
            can_id, can_mask = int(one["can_id"]), int(one["can_mask"])
            extended = one.get("extended")
            if self._is_j1939:
                if extended is False:
                    continue  # J1939 messages all have 29-bit identifiers
                entry, entry_exact = j1939_filter_entry(can_id, can_mask)
                entries.append(entry)
                exact = exact and entry_exact
            else:
                entries.extend(can_filter_entries(can_id, can_mask, extended))
        entries = list(dict.fromkeys(entries))
        if len(entries) > MAX_FILTER_ENTRIES:
            self._command(lib.SET_ALL_FILTERS_PASS, b"", "pass all")
            self._hardware_exact = False
            return
        self._command(lib.SET_ALL_FILTERS_DISCARD, b"", "discard all")
        if entries:
            number = lib.SET_J1939_FILTERS if self._is_j1939 else lib.SET_CAN_FILTERS
            self._command(number, b"".join(entries), "set filters")
        self._hardware_exact = exact

    # ---- receive ----------------------------------------------------------------------

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        if self._client < 0:
            raise CanOperationError("receive: the bus is shut down")
        end = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        block = 0
        while True:
            if block:
                with self._timeout_lock:
                    self._set_timeout(wait_ms)
                    n = self._lib.RP1210_ReadMessage(self._client, self._buffer_c,
                                                     len(self._buffer), 1)
            else:
                n = self._lib.RP1210_ReadMessage(self._client, self._buffer_c,
                                                 len(self._buffer), 0)
            if n > 0:
                message = self._decode(bytes(self._buffer[:n]))
                if message is not None:
                    return message, self._hardware_exact
            elif n < 0 and -n != lib.ERR_COMMAND_TIMED_OUT:
                raise self._error("receive", n)
            remaining = None if end is None else end - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None, False
            wait_ms = READ_SLICE_MS if remaining is None else math.ceil(remaining * 1000)
            wait_ms = max(1, min(wait_ms, READ_SLICE_MS))
            block = 1

    def _timestamp(self, stamp: int) -> float:
        # Stamps grow while the client is connected; a smaller one wrapped after 2^32 ms.
        if stamp < self._stamp_last and self._stamp_last - stamp > 0x80000000:
            self._stamp_wraps += 1
        self._stamp_last = stamp
        elapsed = ((self._stamp_wraps << 32) + stamp) / 1000.0
        if not self._epoch_calibrated:
            # The stamps count from the library's claim of the client slot, some time before
            # the connect returned; a message cannot be read before it was stamped, so its
            # reading time less its stamp bounds that moment from above. Taken once, from the
            # first message, so that the times of later ones keep their order.
            self._epoch_base = min(self._epoch_base, time.time() - elapsed)
            self._epoch_calibrated = True
        return self._epoch_base + elapsed

    def _decode(self, raw: bytes) -> Optional[can.Message]:
        """A received payload: time stamp, the echo byte in echo mode, the message."""
        header = 5 if self._echo else 4
        if len(raw) < header:
            return None
        timestamp = self._timestamp(int.from_bytes(raw[0:4], "big"))
        is_rx = not (self._echo and raw[4] == 1)
        m = raw[header:]
        if self._is_j1939:
            if len(m) < 6:
                return None
            pf = m[1]
            ps = m[5] if pf < PDU2_FORMAT else m[0]
            arbitration_id = ((m[3] & 0x07) << 26 | (m[2] & 0x03) << 24 | pf << 16 | ps << 8
                              | m[4])
            extended, data = True, m[6:]
        else:
            extended = len(m) >= 1 and m[0] == 1
            id_bytes = 4 if extended else 2
            if len(m) < 1 + id_bytes:
                return None
            arbitration_id = int.from_bytes(m[1:1 + id_bytes], "big")
            data = m[1 + id_bytes:]
        return can.Message(timestamp=timestamp, arbitration_id=arbitration_id,
                           is_extended_id=extended, dlc=len(data), data=data, is_rx=is_rx,
                           is_fd=False, channel=self._protocol)

    # ---- send -------------------------------------------------------------------------

    def _encode(self, msg: can.Message) -> bytes:
        if msg.is_error_frame or msg.is_remote_frame or msg.is_fd:
            kind = ("error" if msg.is_error_frame else
                    "remote" if msg.is_remote_frame else "CAN FD")
            raise CanOperationError(f"send: the adapter does not send {kind} frames")
        data = bytes(msg.data or b"")
        arbitration_id = msg.arbitration_id
        if self._is_j1939:
            if not msg.is_extended_id or arbitration_id > 0x1FFFFFFF:
                raise CanOperationError("send: a J1939 message has a 29-bit identifier "
                                        "(is_extended_id=True)")
            if len(data) > MAX_J1939_DATA:
                raise CanOperationError("send: a J1939 message carries at most 1785 bytes")
            pf = (arbitration_id >> 16) & 0xFF
            ps = (arbitration_id >> 8) & 0xFF
            pdu1 = pf < PDU2_FORMAT
            return bytes((0 if pdu1 else ps, pf, (arbitration_id >> 24) & 0x03,
                          (arbitration_id >> 26) & 0x07, arbitration_id & 0xFF,
                          ps if pdu1 else 0xFF)) + data
        if len(data) > 8:
            raise CanOperationError("send: a CAN frame carries at most 8 data bytes")
        if msg.is_extended_id:
            if arbitration_id > 0x1FFFFFFF:
                raise CanOperationError("send: a 29-bit identifier is at most 0x1FFFFFFF")
            return b"\x01" + arbitration_id.to_bytes(4, "big") + data
        if arbitration_id > 0x7FF:
            raise CanOperationError("send: an 11-bit identifier is at most 0x7FF")
        return b"\x00" + arbitration_id.to_bytes(2, "big") + data

    def _claim(self, address: int) -> None:
        """Longer J1939 messages go out only from an address this client has claimed."""
        if self._claimed_address == address:
            return
        if self._claimed_address is not None:
            self._command(lib.RELEASE_J1939_ADDRESS, b"", "release J1939 address")
            self._claimed_address = None
        self._command(lib.PROTECT_J1939_ADDRESS, bytes((address,)) + bytes(9),
                      f"claim J1939 address {address:02X}")
        self._claimed_address = address

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends `msg`. timeout=0: queues it without waiting (the library's non-blocking
        send); a positive timeout: waits at most that long for the adapter's transmit
        confirmation (a blocking send with that deadline); None: waits for it up to 10 s.
        A message that is queued goes out whether or not the wait ended first, so returning
        means it will be (or has been) transmitted: no exception is raised for it, and a
        caller never sends it twice by retrying. CanTimeoutError means it was not queued
        (the transmit queue stayed full for `timeout`); CanOperationError, refused."""
        if self._client < 0:
            raise CanOperationError("send: the bus is shut down")
        message = self._encode(msg)
        if self._is_j1939 and len(message) > 6 + 8:
            self._claim(msg.arbitration_id & 0xFF)
        block = timeout is None or timeout > 0
        wait_ms = COMMAND_TIMEOUT_MS if timeout is None else math.ceil(max(timeout, 0) * 1000)
        end = time.monotonic() + wait_ms / 1000.0
        while True:
            with self._timeout_lock:
                if block:
                    self._set_timeout(max(1, math.ceil((end - time.monotonic()) * 1000)))
                result = self._lib.RP1210_SendMessage(self._client, message, len(message), 0,
                                                      1 if block else 0)
            if result == 0 or result == lib.ERR_COMMAND_TIMED_OUT:
                # 213: the wait ended before the confirmation; the message is queued and goes
                # out all the same.
                return
            if result != lib.ERR_TX_QUEUE_FULL:
                raise self._error("send", result)
            if time.monotonic() >= end:
                raise CanTimeoutError(f"send: {self._lib.error_text(result)}",
                                      error_code=result)
            time.sleep(0.001)

    # ---- the rest ---------------------------------------------------------------------

    def shutdown(self) -> None:
        """Disconnects the client (once)."""
        super().shutdown()
        if self._client < 0:
            return
        with self._timeout_lock:
            # The disconnect waits for the server as long as the client's request time-out,
            # which the last recv may have left at a few milliseconds.
            try:
                self._set_timeout(COMMAND_TIMEOUT_MS)
            except CanOperationError:
                pass  # disconnect all the same
            client, self._client = self._client, -1
            result = self._lib.RP1210_ClientDisconnect(client)
        if result != 0:
            raise CanOperationError(f"disconnect: {self._lib.error_text(result)}",
                                    error_code=result)

    @staticmethod
    def _detect_available_configs() -> List[Dict[str, Any]]:
        return [{"interface": "zel", "channel": channel} for channel in CHANNELS]


def _connect_hint(code: int, protocol: str) -> str:
    if code in (202, 204, 205, 206):
        import os
        prefix = os.environ.get("ZEL_PREFIX") or os.path.join(os.path.expanduser("~"), ".zel")
        return f" (INI file {os.path.join(prefix, 'VRXRP32.INI')})"
    if code == 441:
        return (" (J1939 and CAN exclude each other, and SIP excludes every other protocol: "
                "another client holds the adapter)")
    if code in (230, 231, 453):
        return " (the port of DeviceParams of the device in VRXRP32.INI)"
    return ""
