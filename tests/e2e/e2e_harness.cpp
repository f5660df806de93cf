/*
 * Builds and tears down the end-to-end system and gives the tests small helpers. The
 * SimulatedSystem constructor starts the simulated adapter, exposes it through a serial or
 * parallel device, links that device under a DOS device name, writes the INI and only then loads
 * the library. Any failing step returns early, leaving ready_ false with error_ set. The
 * destructor works in reverse: unload, wait for the server's shared block to vanish, drop the
 * devices, stop the adapter. The other helpers filter the adapter's transmit log, format bus
 * messages, run shell commands and find the binary directory.
 */
#include "e2e/e2e_harness.h"

#include <sys/wait.h>

#include <cstdio>

#include "ipc/connection_block.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"
#include "zelsim/device_socket.h"

namespace zel::test {

const char* TransportName(Transport transport) {
  switch (transport) {
    case Transport::kNullModem:
      return "virtual null-modem";
    case Transport::kPty:
      return "pseudo-terminal";
    case Transport::kParallel:
      return "parallel driver";
  }
  return "";
}

sim::AdapterIdentity TestIdentity() {
  sim::AdapterIdentity identity;
  identity.applicationVersion[0] = 2;
  identity.applicationVersion[1] = 4;
  return identity;
}

SimulatedSystem::SimulatedSystem(Transport transport, const sim::AdapterIdentity& identity,
                                 uint32_t gapMs) {
  sim::SerialDeviceOptions lineOptions;
  lineOptions.gapMs = gapMs;
  sim::SimOptions options;
  // The parallel transport uses the request-driven answer style; both serial transports keep the
  // default style.
  if (transport == Transport::kParallel) options.style = sim::AnswerStyle::kRequestDriven;
  adapter_ = std::make_unique<sim::SimAdapter>(options, identity);
  adapter_->Start();

  std::string target;
  std::string linkName = "com1";
  if (transport == Transport::kNullModem) {
    serial_ =
        sim::SerialDevice::NullModem(*adapter_, sim::DeviceSocketPath("sim-com1"), lineOptions, error_);
    if (serial_) target = serial_->Path();
  } else if (transport == Transport::kPty) {
    serial_ = sim::SerialDevice::Pty(*adapter_, lineOptions, error_);
    if (serial_) target = serial_->Path();
  } else {
    parallel_ = sim::ParallelDevice::Listen(*adapter_, sim::DeviceSocketPath("sim-lpt1"), error_);
    if (parallel_) target = parallel_->Path();
    linkName = sim::ParallelDriverLinkName("lpt1");
  }
  // With no device path or no link, the constructor stops here: no INI is written, no library is
  // loaded and ready_ stays false.
  if (target.empty() || !sim::LinkDosDevice(linkName, target, error_)) return;

  ini_ = ShippedIni();
  if (transport == Transport::kParallel) {
    const size_t at = ini_.find("DeviceParams=COM1");
    if (at == std::string::npos) {
      error_ = "the shipped INI has no DeviceParams=COM1";
      return;
    }
    // 17 is the length of "DeviceParams=COM1", so only the port name changes and the rest of the
    // shipped INI stays as it is.
    ini_.replace(at, 17, "DeviceParams=LPT1");
  }
  WriteIni(ini_);
  library_ = std::make_unique<Rp1210Library>();
  if (!library_->Loaded()) {
    error_ = library_->Error();
    return;
  }
  ready_ = true;
}

SimulatedSystem::~SimulatedSystem() {
  // Unloading first disconnects the library's clients; until then they keep the server alive and
  // WaitServerGone could only time out.
  if (library_) library_->Unload();
  WaitServerGone();
  serial_.reset();
  parallel_.reset();
  if (adapter_) adapter_->Stop();
}

void SimulatedSystem::EditIni(const std::string& from, const std::string& to) {
  const size_t at = ini_.find(from);
  // When `from` is absent, the INI is rewritten unchanged and no error is reported.
  if (at != std::string::npos) ini_.replace(at, from.size(), to);
  WriteIni(ini_);
}

// The existence of the connection block's shared memory is taken as proof that a server or client
// is alive.
bool SimulatedSystem::ServerAlive() { return platform::SharedMemory::Exists(kConnectionBlockName); }

bool SimulatedSystem::WaitServerGone(std::chrono::milliseconds timeout) {
  return WaitUntil([] { return !ServerAlive(); }, timeout);
}

std::vector<sim::BusMessage> TransmittedOf(const sim::SimAdapter& adapter,
                                           sim::BusProtocol protocol) {
  std::vector<sim::BusMessage> messages;
  for (const sim::TransmitLogEntry& entry : adapter.Transmitted()) {
    if (entry.message.protocol == protocol) messages.push_back(entry.message);
  }
  return messages;
}

std::string Describe(const sim::BusMessage& message) {
  const char* names[] = {"", "", "J1708", "J1939", "Kind4", "CAN"};
  // The index is the protocol's numeric enum value.
  std::string text = names[static_cast<int>(message.protocol)];
  char part[16];
  if (message.protocol == sim::BusProtocol::kCan) {
    // Only CAN messages carry their identifier in the text, in unpadded hex: id 0x123 gives "
    // 123".
    std::snprintf(part, sizeof part, " %X", message.id);
    text += part;
  }
  for (size_t i = 0; i < message.length; ++i) {
    std::snprintf(part, sizeof part, " %02X", message.bytes[i]);
    text += part;
  }
  return text;
}

std::string RunCommand(const std::string& command, int* exitCode) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *exitCode = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string BinDirectory() {
  const std::string& self = SelfPath();
  // Drops the last path component: "/x/bin/tests" gives "/x/bin".
  return self.substr(0, self.rfind('/'));
}

}  // namespace zel::test
