#pragma once
// Reading candump log files ("(1619180563.128100) can0 0CF00400#F19F7D000000F67D"): classic
// CAN frames with 3-digit (11-bit) or 8-digit (29-bit) identifiers. Remote frames, CAN FD
// frames and lines that do not parse are skipped and counted.

#include <cstdint>
#include <string>
#include <vector>

#include "zelsim/bus_message.h"

namespace zel::sim {

struct CandumpFrame {
  uint64_t timeUs = 0;  // time stamp of the line, microseconds
  bool extended = false;
  uint32_t id = 0;
  uint8_t length = 0;
  uint8_t data[8] = {};

  BusMessage ToMessage() const { return BusMessage::Can(extended, id, data, length); }
};

struct CandumpLog {
  std::vector<CandumpFrame> frames;
  size_t skippedLines = 0;
};

// Parses one line; false when it is not a classic data frame.
bool ParseCandumpLine(const std::string& line, CandumpFrame& frame);

// Reads a whole file; false when it cannot be opened.
bool LoadCandump(const std::string& path, CandumpLog& log);

}  // namespace zel::sim
