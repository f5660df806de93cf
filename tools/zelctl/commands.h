#pragma once
// The zelctl commands, each on the public RP1210A interface of the VRXRP32 library only.
// Every command connects its own client on the given device and disconnects it at the end.
// Results: 0 success; 1 the library answered an error (printed with its text and what it
// concerns); 2 the command's input is wrong (message text, firmware file), nothing was
// connected.

#include <cstdint>
#include <string>

#include "zelctl/error_context.h"
#include "zelctl/message_text.h"

namespace zel::ctl {

struct MonitorOptions {
  Protocol protocol = Protocol::kJ1939;
  bool j1939View = false;  // PGN, priority, addresses instead of candump lines
  uint64_t count = 0;      // stop after this many messages; 0: no limit
  double durationS = 0;    // stop after this many seconds; 0: no limit
  bool relativeTimes = false;  // times since the connect instead of since the epoch
};

struct SendOptions {
  Protocol protocol = Protocol::kJ1939;
  std::string message;  // ID#DATA, or hex bytes for J1708; the data only with `j1939Fields`
  uint32_t count = 1;
  uint8_t j1708Priority = 8;  // J1708: 1 (highest) to 8
  bool useJ1939Fields = false;  // J1939 named by PGN, priority, source, destination
  J1939Fields j1939Fields;
};

// Prints received messages as candump log lines until Ctrl-C, the count or the duration.
int Monitor(int16_t device, const MonitorOptions& options);
// Sends the message and waits until the adapter has transmitted it.
int Send(int16_t device, const SendOptions& options);
// Hardware status decoded, library and adapter versions, serial numbers, and whether the bus
// carries traffic (received messages counted for `sampleS` seconds; 0: not sampled).
int Status(int16_t device, Protocol protocol, double sampleS);
// Writes the information report (command 702) into the current directory and prints it.
int Report(int16_t device, Protocol protocol);
// Downloads adapter firmware from an Intel HEX file through a SIP client, with a progress bar;
// `bootFile` non-empty downloads boot code first (serial port only).
int Flash(int16_t device, const std::string& file, const std::string& bootFile);

// Set by the SIGINT / SIGTERM handler: long-running commands end cleanly.
void RequestStop();

}  // namespace zel::ctl
