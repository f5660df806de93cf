#pragma once
// The steps of the command numbers that the later revisions of the RP1210 API define and that
// map onto what the adapter and the server already do. RP1210A leaves these numbers free (it
// answers 144 to them), so an RP1210A client never meets them; where a number is both
// RP1210A's or ours and the later revisions' (215, 305), the command table keeps its own
// meaning. The numbers with nothing to map onto answer 143: the command table lists them.

#include <cstdint>

#include "api/runtime/command_table.h"

namespace zel::later_commands {

// J1708, J1939 or CAN filter type (1 byte): 0 inclusive, what the filters do; 1 exclusive
// answers 143.
CommandPlan FilterType(CommandContext& context);
// Largest error text a client takes: ours never exceed 80 characters.
CommandPlan MaxErrorTextSize(CommandContext& context);
// Releases the claimed J1939 address given in byte 0 (queued as the release of RP1210A).
CommandPlan ReleaseClaimedAddress(CommandContext& context);
// J1939 baud {apply-when flag, baud code}: the adapter runs 250 k only.
CommandPlan J1939Baud(CommandContext& context);
// Empties the client's receive queue.
CommandPlan Flush(CommandContext& context);
// The connection speed as text ("9600", "250", "500"); CAN asks the adapter's bit timing.
CommandPlan ConnectionSpeed(CommandContext& context);
// CAN baud {apply-when flag, baud code}: 0 when the link runs that rate.
CommandPlan CanBaud(CommandContext& context);

// A plan answered from the adapter's CAN bit timing, once it is in the block: answers the
// command and writes the speed text into `data`.
int16_t FinishFromTiming(const CommandPlan& plan, const ConnectionBlock& block, uint8_t* data);

}  // namespace zel::later_commands
