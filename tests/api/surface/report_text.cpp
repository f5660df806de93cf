/*
 * Builds the exact text the library's information report should contain for a set of adapter
 * answers, and splits such text into lines. ExpectedReport writes the headings in a fixed order,
 * with hex dumps of each answer. It decodes the 16 hardware-status bytes bit by bit through Bit
 * and ErrorBits, and adds the bit-timing line only for a CAN client. SplitLines lets a test
 * compare a produced report with this text one line at a time.
 */
#include "api/surface/report_text.h"

#include <cstdio>

namespace zel::test {
namespace {

// Each byte becomes two upper-case hex digits and a blank, so the dump keeps a trailing blank
// before the ending blank line; {0x0A, 0xFF} gives "0A FF \r\n\r\n". pair holds three characters
// plus the terminating NUL.
std::string Dump(const uint8_t* bytes, size_t count) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02X ", bytes[i]);
    text += pair;
  }
  return text + "\r\n\r\n";
}

std::string Bit(int n, const std::string& text) {
  return "     Bit " + std::to_string(n) + ": " + text + "\r\n";
}

// With no clients on the link, bits 2, 5 and 6 read N/A whatever the status byte holds. Otherwise
// each bit tests its own mask: 0x04 for bus off, 0x20 for error active, 0x40 for error passive.
std::string ErrorBits(uint8_t status, uint8_t clients) {
  if (clients == 0) return Bit(2, "N/A") + Bit(5, "N/A") + Bit(6, "N/A");
  return Bit(2, status & 0x04 ? "CAN Bus Off" : "CAN Bus Not Off") +
         Bit(5, status & 0x20 ? "Error Active" : "Not Error Active") +
         Bit(6, status & 0x40 ? "Error Passive" : "Not Error Passive");
}

}  // namespace

std::string ExpectedReport(const ReportValues& v, bool canClient) {
  // The low nibble of busStatus indexes serialLinks and the high nibble indexes canLinks, where
  // entries 1 and 2 are empty texts. Example: 0x31 gives "Present and Functioning" and "Present
  // Error Active".
  const char* serialLinks[] = {"Not Present", "Present and Functioning",
                               "Present and Not Functioning"};
  const char* canLinks[] = {
      "Not Present", "", "", "Present Error Active", "Present Error Passive", "Present Bus Off"};
  const uint8_t* s = v.hardwareStatus;
  std::string t;
  t += "ZEL Information File\r\n\r\n";
  t += "ZEL 32 Bit Serial Number: " + Dump(v.serial, 4);
  t += "DVK Date Serial Number: " + Dump(v.dateSerial, 10);
  t += "Data Link Status: " + Dump(v.linkStatus, 7);
  t += "Data Link Bus Status: " + Dump(&v.busStatus, 1);
  t += std::string("1) Serial Link ") + serialLinks[v.busStatus & 0x0F] + "\r\n\r\n";
  t += std::string("2) CAN Link ") + canLinks[v.busStatus >> 4] + "\r\n\r\n";
  t += "Hardware Version Information: \r\n\r\n";
  t += v.versionText + "\r\n\r\n";
  t += "API Version: 2.0\r\n\r\n";
  t += "ZEL Hardware Status: " + Dump(s, 16);
  t += "HardWare Status (Bytes 0 - 1):\r\n";
  t += "    Byte 0\r\n";
  t += Bit(0, s[0] & 0x01 ? "ZEL Present" : "ZEL Not Present");
  t += Bit(1, "N/A");
  t += Bit(2, s[0] & 0x04 ? "External Device" : "");
  t += "    Byte 1\r\n";
  t += "     Current Number of clients: " + std::to_string(s[1]) + "\r\n\r\n";
  t += "J1939 (Bytes 2 - 3):\r\n";
  t += "    Byte 0\r\n";
  t += Bit(0, s[2] & 0x01 ? "J1939 Link Active" : "J1939 Link Not Active");
  t += Bit(1, s[2] & 0x02 ? "J1939 Traffic Detected" : "J1939 Traffic Not Detected");
  t += ErrorBits(s[2], s[3]);
  t += "    Byte 1\r\n";
  t += "     Current Number of J1939 clients: " + std::to_string(s[3]) + "\r\n\r\n";
  t += "J1708 (Bytes 4 - 5):\r\n";
  t += "    Byte 0\r\n";
  t += Bit(0, s[4] & 0x01 ? "J1708 Link Active" : "J1708 Link Not Active");
  t += Bit(1, s[4] & 0x02 ? "J1708 Traffic Detected" : "J1708 Traffic Not Detected");
  t += "    Byte 1\r\n";
  t += "     Current Number of J1708 clients: " + std::to_string(s[5]) + "\r\n\r\n";
  t += "CAN  (Bytes 6 - 7):\r\n";
  t += "    Byte 0\r\n";
  t += Bit(0, s[6] & 0x01 ? "CAN Link Active" : "CAN Link Not Active");
  t += Bit(1, s[6] & 0x02 ? "CAN Traffic Detected" : "CAN Traffic Not Detected");
  t += ErrorBits(s[6], s[7]);
  t += "    Byte 1\r\n";
  // Unlike the J1939 and J1708 client-count lines, this one is written with no leading blanks.
  t += "Current Number of CAN clients: " + std::to_string(s[7]) + "\r\n\r\n";
  t += "J1850 (Bytes 8 - 9): Not Present\r\n\r\n";
  if (canClient) t += "ZEL CAN Bit Time Registers: " + Dump(v.bitTiming, 2);
  return t;
}

// Cuts at each CR LF. Text ending in CR LF yields no empty last piece, while two CR LFs in a row
// yield an empty string between them: "a\r\n\r\nb" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace zel::test
