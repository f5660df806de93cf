#pragma once
// Harness of the end-to-end tests: the whole system as a user runs it. A temporary prefix
// holds the shipped VRXRP32.INI and a dosdevices link to a simulated adapter served from the
// test process (so a test can drive its bus and see what it was sent); the real
// libVRXRP32.so is loaded as an application loads it, and starts the real zelserv from its
// own directory.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/surface/rp1210_library.h"
#include "support/temp_prefix.h"
#include "zelsim/parallel_device.h"
#include "zelsim/serial_device.h"
#include "zelsim/sim_adapter.h"

namespace zel::test {

enum class Transport { kNullModem, kPty, kParallel };
const char* TransportName(Transport transport);

// The adapter identity of the tests: application firmware 2.4, which the shipped INI's
// FirmWareVersion (2.9) accepts.
sim::AdapterIdentity TestIdentity();

class SimulatedSystem {
 public:
  // The prefix, the adapter behind `transport` (COM1 for serial, LPT1 for parallel) and the
  // INI; the library is loaded last.
  // `gapMs`: the serial line's quiet time after each frame (sim::SerialDeviceOptions).
  explicit SimulatedSystem(Transport transport = Transport::kNullModem,
                           const sim::AdapterIdentity& identity = TestIdentity(),
                           uint32_t gapMs = sim::SerialDeviceOptions{}.gapMs);
  // Unloads the library (its clients disconnect), waits for the server to end, then stops
  // the adapter.
  ~SimulatedSystem();
  SimulatedSystem(const SimulatedSystem&) = delete;
  SimulatedSystem& operator=(const SimulatedSystem&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  Rp1210Library& Lib() { return *library_; }
  sim::SimAdapter& Sim() { return *adapter_; }
  const std::string& Prefix() const { return prefix_.Path(); }
  // The INI text written to the prefix (the shipped file with this transport's port).
  const std::string& Ini() const { return ini_; }
  // Writes the INI with `from` replaced by `to`.
  void EditIni(const std::string& from, const std::string& to);

  // True while a server or a client holds "ConnectMgrMem".
  static bool ServerAlive();
  // Waits until no process holds "ConnectMgrMem" any more.
  static bool WaitServerGone(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TempPrefix prefix_;
  std::unique_ptr<sim::SimAdapter> adapter_;
  std::unique_ptr<sim::SerialDevice> serial_;
  std::unique_ptr<sim::ParallelDevice> parallel_;
  std::unique_ptr<Rp1210Library> library_;
  std::string ini_;
  std::string error_;
  bool ready_ = false;
};

// Messages the adapter was asked to transmit, of one protocol, oldest first.
std::vector<sim::BusMessage> TransmittedOf(const sim::SimAdapter& adapter,
                                           sim::BusProtocol protocol);

// "J1939 F1 FE 00 06 ..." / "CAN 123 DE AD": for failure messages.
std::string Describe(const sim::BusMessage& message);

// Runs a shell command (in the test's environment, so in its prefix) and answers its standard
// output; `exitCode` receives its exit status.
std::string RunCommand(const std::string& command, int* exitCode);

// The build's bin/ directory (beside the test binary).
std::string BinDirectory();

}  // namespace zel::test
