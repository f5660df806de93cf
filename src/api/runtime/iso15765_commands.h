#pragma once
// The commands of an "ISO15765" client, planned before the command table's rows: its filters,
// filter states and flow-control entries live in the server's ISO-TP engine, so these
// commands are queued to it and waited for (the engine's answer is the client's status);
// the CAN client's own filter commands are the wrong protocol for it. Every other number
// goes on to the command table as for a CAN client.
//
//   3 / 17   all pass / all discard (the engine's filters; the adapter keeps passing)
//   9        filter entries of 11 bytes (common/iso15765.h): 210 for a length that is no
//            positive multiple of 11, 200 for an entry of an unknown CAN type
//   32       filter type: 0 inclusive; 1 answers 143
//   33       broadcast list: 143
//   34       flow-control entries of 15 bytes: 200 for a length that is no positive multiple
//            of 15 or an entry of an unknown CAN type; 161 when the table is full
//   35       clears every flow-control entry
//   38       ISO15765 baud {apply-when flag, baud code}: as 47 for CAN
//   5, 26, 47, 204   227

#include "api/runtime/command_table.h"

namespace zel::iso15765_commands {

// True when `context`'s command is one of the above; `plan` then holds its decision.
bool Plan(CommandContext& context, CommandPlan& plan);

}  // namespace zel::iso15765_commands
