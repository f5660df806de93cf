/*
 * Decides how an ISO15765 client's command is handled: answered at once with a code, or queued to
 * the engine and waited for. Plan switches on the command number. Filter and flow-control entries
 * are checked by CheckEntries before they are queued. Filter type and baud go to later_commands
 * once the buffer holds the bytes those steps read. The CAN client's own filter and baud commands
 * answer as the wrong protocol. Any other number returns false and is left to the caller.
 */
#include "api/runtime/iso15765_commands.h"

#include "api/runtime/later_commands.h"
#include "common/iso15765.h"
#include "common/result_codes.h"

namespace zel::iso15765_commands {
namespace {

// Only the answer is set; queue, wait and length keep CommandPlan's defaults, so nothing is sent.
CommandPlan Answer(int16_t value) {
  CommandPlan plan;
  plan.answer = value;
  return plan;
}

// Queued to the engine; the caller waits for its answer.
CommandPlan ToEngine(const CommandContext& c) {
  CommandPlan plan;
  plan.queue = true;
  plan.wait = CommandWait::kDone;
  plan.waitFlag = 1;
  plan.length = c.length;
  return plan;
}

// Entries of `size` bytes whose first byte is a CAN type: kOk, or `lengthRefusal` / 200.
int16_t CheckEntries(const CommandContext& c, uint32_t size, int16_t lengthRefusal) {
  // With size 11, a length of 22 passes this test; 21, 0 or a null buffer return `lengthRefusal`.
  if (c.data == nullptr || c.length == 0 || c.length % size != 0) return lengthRefusal;
  // Steps from one entry's start to the next, so only each first byte is checked: for length 22,
  // bytes 0 and 11.
  for (uint32_t at = 0; at < c.length; at += size) {
    if (!iso15765::IsValidType(c.data[at])) return ERR_INVALID_BUFFER;
  }
  return kOk;
}

}  // namespace

bool Plan(CommandContext& c, CommandPlan& plan) {
  switch (c.number) {
    case RP1210_Set_All_Filters_States_to_Pass:
    case RP1210_Set_All_Filters_States_to_Discard:
    case RP1210_Clear_ISO15765_Flow_Control:
      plan = ToEngine(c);
      return true;
    case RP1210_Set_Message_Filtering_For_ISO15765: {
      const int16_t refusal =
          CheckEntries(c, iso15765::kFilterEntrySize, ERR_INVALID_FILTER_LENGTH);
      // A refusal is answered without queueing; on kOk the whole buffer goes to the engine.
      plan = refusal != kOk ? Answer(refusal) : ToEngine(c);
      return true;
    }
    case RP1210_Set_ISO15765_Flow_Control: {
      const int16_t refusal =
          CheckEntries(c, iso15765::kFlowControlEntrySize, ERR_INVALID_BUFFER);
      plan = refusal != kOk ? Answer(refusal) : ToEngine(c);
      return true;
    }
    case RP1210_Set_ISO15765_Filter_Type:
      // FilterType reads data[0], so at least one byte is required.
      if (c.data == nullptr || c.length < 1) {
        plan = Answer(ERR_INVALID_BUFFER);
      } else {
        plan = later_commands::FilterType(c);
      }
      return true;
    case RP1210_Set_ISO15765_Baud:
      // CanBaud reads the baud code from data[1], so two bytes are required.
      plan = c.data == nullptr || c.length < 2 ? Answer(ERR_INVALID_BUFFER)
                                               : later_commands::CanBaud(c);
      return true;
    case 33:  // the ISO15765 broadcast list: not kept by this adapter
      plan = Answer(ERR_COMMAND_NOT_SUPPORTED);
      return true;
    case RP1210_Set_Message_Filtering_For_CAN:
    case RP1210_Remove_CAN_Filter:
    case RP1210_Set_CAN_Filter_Type:
    case RP1210_Set_CAN_Baud:
      plan = Answer(ERR_WRONG_PROTOCOL_FOR_COMMAND);
      return true;
    default:
      return false;
  }
}

}  // namespace zel::iso15765_commands
