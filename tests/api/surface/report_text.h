#pragma once
// The expected text of the information report "ZELINFO.TXT" for given adapter answers,
// written out from the report's line table, for comparing a report line by line.

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

struct ReportValues {
  uint8_t serial[4] = {};           // command 250
  uint8_t dateSerial[10] = {};      // command 251
  uint8_t linkStatus[7] = {};       // command 209
  uint8_t busStatus = 0;            // command 210
  std::string versionText;          // command 301
  uint8_t hardwareStatus[16] = {};  // request 105
  uint8_t bitTiming[2] = {};        // command 514, CAN clients only
};

std::string ExpectedReport(const ReportValues& values, bool canClient);

// The text split at CR LF (a last piece without CR LF is kept as it is).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace zel::test
