"""python-can interface for ZEL vehicle network adapters.

``can.Bus(interface="zel", channel="J1939")`` (or ``channel="CAN"``) connects one client of
the adapter library libVRXRP32.so; see :class:`zel_can.bus.ZelBus`.
"""

from zel_can.bus import ZelBus
from zel_can.library import Rp1210Library, find_library

__all__ = ["ZelBus", "Rp1210Library", "find_library"]
