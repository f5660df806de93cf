// The report is written piece by piece as its values are gathered: each request is made just
// before the line that shows its answer.

#include "api/surface/information_report.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/hardware_status.h"
#include "ipc/server_request.h"
#include "platform/output_file.h"

namespace zel {
namespace {

// Every line ends in CR LF; kEol2 ends a line and adds a blank one, separating the report's
// sections.
constexpr const char* kEol = "\r\n";
constexpr const char* kEol2 = "\r\n\r\n";

// Writes each piece to the output file and, when copy_ is non-null, appends the same piece to that
// string, so the caller's copy matches the file piece for piece.
class ReportWriter {
 public:
  ReportWriter(platform::OutputFile& file, std::string* copy) : file_(file), copy_(copy) {}

  // Every other writer method ends here, so file and copy never diverge.
  void Text(const char* text) {
    file_.Write(text, std::strlen(text));
    if (copy_ != nullptr) copy_->append(text);
  }
  // "label" followed by the bytes as upper-case hex pairs, each with a blank, then CR LF CR LF.
  void HexDump(const char* label, const uint8_t* bytes, size_t count) {
    Text(label);
    for (size_t i = 0; i < count; ++i) {
      char pair[4];
      // Four bytes hold two hex digits, a blank and the NUL; bytes 0x0A 0xFF print as "0A FF "
      // with the trailing blank kept before the line ends.
      std::snprintf(pair, sizeof pair, "%02X ", bytes[i]);
      Text(pair);
    }
    Text(kEol2);
  }
  // "     Bit n: " and one of two texts, then CR LF.
  void Bit(int bit, bool set, const char* whenSet, const char* whenClear) {
    Line(bit, set ? whenSet : whenClear);
  }
  void Line(int bit, const char* text) {
    char label[16];
    // Sixteen bytes fit the five-blank indent, "Bit ", a bit number and ": " with room to spare
    // for the one-digit bits used here.
    std::snprintf(label, sizeof label, "     Bit %d: ", bit);
    Text(label);
    Text(text);
    Text(kEol);
  }
  void Count(const char* label, uint8_t value) {
    char text[80];
    // Cast to unsigned to match %u; the labels passed are short enough that label plus three
    // digits fits the 80 bytes.
    std::snprintf(text, sizeof text, "%s%u", label, static_cast<unsigned>(value));
    Text(text);
    Text(kEol2);
  }

 private:
  platform::OutputFile& file_;
  std::string* copy_;
};

// Given the low four bits of the bus-status byte; values 3..15 fall to the unknown text.
const char* SerialLinkText(uint8_t state) {
  switch (state) {
    case 0:
      return "1) Serial Link Not Present\r\n\r\n";
    case 1:
      return "1) Serial Link Present and Functioning\r\n\r\n";
    case 2:
      return "1) Serial Link Present and Not Functioning\r\n\r\n";
    default:
      // The adapter defines no other state; say so rather than leave the line out.
      return "1) Serial Link State Unknown\r\n\r\n";
  }
}

// Given the high four bits; 1 and 2 are not listed and, like 6..15, print the unknown text.
const char* CanLinkText(uint8_t state) {
  switch (state) {
    case 0:
      return "2) CAN Link Not Present\r\n\r\n";
    case 3:
      return "2) CAN Link Present Error Active\r\n\r\n";
    case 4:
      return "2) CAN Link Present Error Passive\r\n\r\n";
    case 5:
      return "2) CAN Link Present Bus Off\r\n\r\n";
    default:
      return "2) CAN Link State Unknown\r\n\r\n";
  }
}

// A CAN-based link's error bits (2, 5 and 6) mean something only while the link has clients.
void CanErrorBits(ReportWriter& out, const HardwareStatus::Link& link) {
  // With no clients on the link, bits 2, 5 and 6 print N/A even when the decoded flags are set.
  if (link.clients > 0) {
    out.Bit(2, link.busOff, "CAN Bus Off", "CAN Bus Not Off");
    out.Bit(5, link.errorActive, "Error Active", "Not Error Active");
    out.Bit(6, link.errorPassive, "Error Passive", "Not Error Passive");
  } else {
    out.Line(2, "N/A");
    out.Line(5, "N/A");
    out.Line(6, "N/A");
  }
}

}  // namespace

// Answers false only when the file cannot be created; once it is open, failed requests still give
// a full report of zeroed values and the answer is true. A null text skips the copy.
bool WriteInformationReport(ClientConnectMgr& connMgr, int32_t protocolKind, const char* fileName,
                            std::string* text) {
  platform::OutputFile file;
  if (!file.Create(fileName)) return false;
  ReportWriter out(file, text);
  // Results are not looked at: a failed request leaves its buffer zeroed.
  auto request = [&](int16_t code, uint8_t* buffer, uint16_t size) {
    // Zeroing first makes a failed or short answer show as 00 bytes instead of stack contents.
    std::memset(buffer, 0, size);
    connMgr.Request(code, buffer, size, 0, 0);
  };

  out.Text("ZEL Information File");
  out.Text(kEol2);

  uint8_t serial[4];
  request(RP1210_Get_Serial_Number, serial, sizeof serial);
  out.HexDump("ZEL 32 Bit Serial Number: ", serial, sizeof serial);

  uint8_t dateSerial[10];
  request(RP1210_Get_Date_Serial_Number, dateSerial, sizeof dateSerial);
  out.HexDump("DVK Date Serial Number: ", dateSerial, sizeof dateSerial);

  uint8_t linkStatus[7];
  request(RP1210_Get_Adapter_Status, linkStatus, sizeof linkStatus);
  out.HexDump("Data Link Status: ", linkStatus, sizeof linkStatus);

  uint8_t busStatus[1];
  request(RP1210_Get_Bus_Status, busStatus, sizeof busStatus);
  out.HexDump("Data Link Bus Status: ", busStatus, sizeof busStatus);
  out.Text(SerialLinkText(busStatus[0] & 0x0F));
  out.Text(CanLinkText(busStatus[0] >> 4));

  out.Text("Hardware Version Information: ");
  out.Text(kEol2);
  uint8_t version[201];
  // Asks for 200 bytes and then writes the NUL into byte 200 itself, so the text is terminated
  // even when the adapter fills all 200.
  request(RP1210_Get_Version_Text, version, 200);
  version[200] = 0;
  out.Text(reinterpret_cast<const char*>(version));
  out.Text(kEol2);

  out.Text("API Version: 2.0");
  out.Text(kEol2);

  uint8_t s[kHardwareStatusSize];
  request(request::kHardwareStatus, s, sizeof s);
  out.HexDump("ZEL Hardware Status: ", s, sizeof s);

  // Decoded from the buffer just dumped, so a failed request reports every flag clear and every
  // count 0.
  const HardwareStatus hw = DecodeHardwareStatus(s);
  out.Text("HardWare Status (Bytes 0 - 1):\r\n");
  out.Text("    Byte 0\r\n");
  out.Bit(0, hw.present, "ZEL Present", "ZEL Not Present");
  out.Line(1, "N/A");
  // Without an external device the line is still written, with nothing after its label.
  out.Line(2, hw.externalDevice ? "External Device" : "");
  out.Text("    Byte 1\r\n");
  out.Count("     Current Number of clients: ", hw.clients);

  out.Text("J1939 (Bytes 2 - 3):\r\n");
  out.Text("    Byte 0\r\n");
  out.Bit(0, hw.j1939.active, "J1939 Link Active", "J1939 Link Not Active");
  out.Bit(1, hw.j1939.traffic, "J1939 Traffic Detected", "J1939 Traffic Not Detected");
  CanErrorBits(out, hw.j1939);
  out.Text("    Byte 1\r\n");
  out.Count("     Current Number of J1939 clients: ", hw.j1939.clients);

  out.Text("J1708 (Bytes 4 - 5):\r\n");
  out.Text("    Byte 0\r\n");
  out.Bit(0, hw.j1708.active, "J1708 Link Active", "J1708 Link Not Active");
  out.Bit(1, hw.j1708.traffic, "J1708 Traffic Detected", "J1708 Traffic Not Detected");
  out.Text("    Byte 1\r\n");
  out.Count("     Current Number of J1708 clients: ", hw.j1708.clients);

  out.Text("CAN  (Bytes 6 - 7):\r\n");
  out.Text("    Byte 0\r\n");
  out.Bit(0, hw.can.active, "CAN Link Active", "CAN Link Not Active");
  out.Bit(1, hw.can.traffic, "CAN Traffic Detected", "CAN Traffic Not Detected");
  CanErrorBits(out, hw.can);
  out.Text("    Byte 1\r\n");
  out.Count("Current Number of CAN clients: ", hw.can.clients);

  out.Text("J1850 (Bytes 8 - 9): Not Present");
  out.Text(kEol2);

  // The bit-timing request is made only for the CAN protocol kind; other kinds end the report
  // after the J1850 line.
  if (protocolKind == kind::kCan) {
    uint8_t bitTiming[2];
    request(RP1210_Get_CAN_Bit_Timing, bitTiming, sizeof bitTiming);
    out.HexDump("ZEL CAN Bit Time Registers: ", bitTiming, sizeof bitTiming);
  }
  file.Close();
  return true;
}

}  // namespace zel
