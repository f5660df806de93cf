"""The RP1210A functions of libVRXRP32.so (VRXRP32.dll on Windows) through ctypes, and where
the library is found.

Search order: an explicit path, the environment variable ZEL_VRXRP32 (a path), the build
directory of the source tree this package sits in (build/bin), then the system's loader
(libVRXRP32.so on its search path, e.g. after ``make install``). The library starts its
server zelserv from its own directory, so a library found anywhere brings its own server.
"""

import ctypes
import os
from typing import Optional

LIBRARY_NAME = "libVRXRP32.so"
ENVIRONMENT_VARIABLE = "ZEL_VRXRP32"

# Command numbers of RP1210_SendCommand used here.
SET_ALL_FILTERS_PASS = 3
SET_J1939_FILTERS = 4
SET_CAN_FILTERS = 5
ECHO_TRANSMITTED_MESSAGES = 16
SET_ALL_FILTERS_DISCARD = 17
PROTECT_J1939_ADDRESS = 19
SET_REQUEST_TIMEOUT = 215
RELEASE_J1939_ADDRESS = 303

# Error codes the interface reacts to.
ERR_HARDWARE_NOT_RESPONDING = 142
ERR_COMMAND_TIMED_OUT = 213
ERR_CODE_NOT_FOUND = 154
ERR_TX_QUEUE_FULL = 137
ERR_CAN_BAUD_SET_NONSTANDARD = 454
ERR_J1939_BAUD_SET_NONSTANDARD = 457


def find_library(path: Optional[str] = None) -> str:
    """The library to load: `path`, $ZEL_VRXRP32, the source tree's build/bin, else the
    bare name for the system's loader. On Windows it is VRXRP32.dll of this interpreter's
    bitness: the source tree's build-win64/bin (64-bit Python) or build-win32/bin (32-bit),
    else the bare name, which Windows answers from the system folder of the interpreter's
    bitness (System32 for 64-bit programs, SysWOW64 for 32-bit ones on 64-bit Windows)."""
    if path:
        return path
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        return from_environment
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if os.name == "nt":
        name = "VRXRP32.dll"
        build = "build-win64" if ctypes.sizeof(ctypes.c_void_p) == 8 else "build-win32"
    else:
        name, build = LIBRARY_NAME, "build"
    built = os.path.join(tree, build, "bin", name)
    if os.path.isfile(built):
        return built
    return name


def load_library(path: str) -> ctypes.CDLL:
    """The library at `path` with the calling convention of its functions: standard call on
    Windows (32-bit; the 64-bit one has a single convention), C elsewhere."""
    if os.name == "nt":
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


class Rp1210Library:
    """The eight RP1210A functions of one loaded library, with their C types."""

    def __init__(self, path: Optional[str] = None) -> None:
        self.path = find_library(path)
        self.dll = load_library(self.path)
        c_short = ctypes.c_int16
        signatures = {
            "RP1210_ClientConnect": (
                c_short,
                [ctypes.c_uint32, c_short, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32,
                 c_short],
            ),
            "RP1210_ClientDisconnect": (c_short, [c_short]),
            "RP1210_SendMessage": (c_short, [c_short, ctypes.c_char_p, c_short, c_short, c_short]),
            "RP1210_ReadMessage": (c_short, [c_short, ctypes.c_char_p, c_short, c_short]),
            "RP1210_SendCommand": (c_short, [c_short, c_short, ctypes.c_char_p, c_short]),
            "RP1210_GetHardwareStatus": (c_short, [c_short, ctypes.c_char_p, c_short, c_short]),
            "RP1210_GetErrorMsg": (c_short, [c_short, ctypes.c_char_p]),
        }
        for name, (result, arguments) in signatures.items():
            function = getattr(self.dll, name)
            function.restype = result
            function.argtypes = arguments
            setattr(self, name, function)

    def error_text(self, code: int) -> str:
        """The library's text of an error code (also of a negated one), with the code:
        "The CAN baud rate requested is not supported by the adapter. (454)". Codes that only
        the later API forms produce (454, 456, 457) have their text from
        RP1210_GetLastErrorMsg."""
        buffer = ctypes.create_string_buffer(81)
        if self.RP1210_GetErrorMsg(abs(code), buffer) == 0:
            return f"{buffer.value.decode('latin-1')} ({abs(code)})"
        later = getattr(self.dll, "RP1210_GetLastErrorMsg", None)
        if later is not None:
            later.restype = ctypes.c_int16
            later.argtypes = [ctypes.c_int16, ctypes.POINTER(ctypes.c_int32), ctypes.c_char_p,
                              ctypes.c_int16]
            sub_error = ctypes.c_int32(0)
            if later(abs(code), ctypes.byref(sub_error), buffer, 0) == 0:
                return f"{buffer.value.decode('latin-1')} ({abs(code)})"
        return f"error {abs(code)}"
