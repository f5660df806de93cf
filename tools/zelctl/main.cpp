// zelctl: a command-line RP1210 client of the VRXRP32 library. It uses only the library's
// public interface (zel/rp1210a.h), as any application would.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>

#include "zelctl/commands.h"
#include "zelctl/message_text.h"

namespace {

void OnSignal(int) { zel::ctl::RequestStop(); }

// A CLI11 check that the text names a protocol (`allowed` lists the accepted ones).
CLI::Validator ProtocolValidator(const char* allowed) {
  return CLI::Validator(
      [allowed](std::string& text) -> std::string {
        zel::ctl::Protocol protocol;
        if (zel::ctl::ParseProtocol(text, protocol) &&
            std::string(allowed).find(zel::ctl::ProtocolName(protocol)) != std::string::npos) {
          return {};
        }
        return "protocol must be one of " + std::string(allowed);
      },
      "PROTOCOL", "protocol");
}

zel::ctl::Protocol ToProtocol(const std::string& text) {
  zel::ctl::Protocol protocol = zel::ctl::Protocol::kJ1939;
  zel::ctl::ParseProtocol(text, protocol);
  return protocol;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{
      "zelctl: talk to a vehicle network adapter through the RP1210A library VRXRP32.\n"
      "The library reads VRXRP32.INI in the prefix ($ZEL_PREFIX, else ~/.zel) and starts\n"
      "the zelserv server on demand."};
  app.require_subcommand(1);
  int device = 1;
  app.add_option("-d,--device", device, "device number: a DeviceInformation section of the INI")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();

  std::string protocolText;
  zel::ctl::MonitorOptions monitor;
  auto* monitorCmd = app.add_subcommand(
      "monitor", "print received messages as candump log lines: (seconds) PROTOCOL ID#DATA");
  monitorCmd->fallthrough();
  monitorCmd->add_option("protocol", protocolText, "J1939, J1708 or CAN")
      ->required()
      ->check(ProtocolValidator("J1939 J1708 CAN"));
  monitorCmd->add_flag("-j,--j1939", monitor.j1939View,
                       "J1939: show PGN, priority, source and destination");
  monitorCmd->add_option("-n,--count", monitor.count, "stop after this many messages");
  monitorCmd->add_option("-t,--duration", monitor.durationS, "stop after this many seconds");

  zel::ctl::SendOptions send;
  auto* sendCmd = app.add_subcommand(
      "send", "send one message: ID#DATA for J1939 and CAN (as cansend), hex bytes for J1708");
  sendCmd->fallthrough();
  sendCmd->add_option("protocol", protocolText, "J1939, J1708 or CAN")
      ->required()
      ->check(ProtocolValidator("J1939 J1708 CAN"));
  sendCmd
      ->add_option("message", send.message,
                   "18FEF100#0102.. (J1939, 29-bit id), 123#DEAD or 12345678#.. (CAN), "
                   "80#0102 or \"80 01 02\" (J1708, MID first)")
      ->required();
  sendCmd->add_option("-n,--count", send.count, "send it this many times")->capture_default_str();
  sendCmd->add_option("--priority", send.j1708Priority, "J1708: message priority, 1 (highest) to 8")
      ->check(CLI::Range(1, 8))
      ->capture_default_str();

  std::string statusProtocol = "J1939";
  auto* statusCmd =
      app.add_subcommand("status", "hardware status decoded, versions and serial numbers");
  statusCmd->fallthrough();
  statusCmd->add_option("-p,--protocol", statusProtocol, "protocol of the client that asks")
      ->check(ProtocolValidator("J1939 J1708 CAN SIP"))
      ->capture_default_str();

  std::string reportProtocol = "J1939";
  auto* reportCmd = app.add_subcommand(
      "report", "write the information report ZELINFO.TXT (command 702) here and print it");
  reportCmd->fallthrough();
  reportCmd->add_option("-p,--protocol", reportProtocol, "protocol of the client that asks")
      ->check(ProtocolValidator("J1939 J1708 CAN SIP"))
      ->capture_default_str();

  std::string firmware;
  std::string bootCode;
  auto* flashCmd = app.add_subcommand(
      "flash",
      "download adapter firmware from an Intel HEX file (a SIP client: no other client "
      "may be connected)");
  flashCmd->fallthrough();
  flashCmd->add_option("file", firmware, "application firmware, Intel HEX")
      ->required()
      ->check(CLI::ExistingFile);
  flashCmd->add_option("--boot", bootCode, "boot code to download first (serial port only)")
      ->check(CLI::ExistingFile);

  CLI11_PARSE(app, argc, argv);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Output into a closed pipe (zelctl ... | head) must not kill zelctl before it has
  // disconnected its client: a client that vanishes keeps the server running.
  std::signal(SIGPIPE, SIG_IGN);
  const auto dev = static_cast<int16_t>(device);
  if (*monitorCmd) {
    monitor.protocol = ToProtocol(protocolText);
    return zel::ctl::Monitor(dev, monitor);
  }
  if (*sendCmd) {
    send.protocol = ToProtocol(protocolText);
    return zel::ctl::Send(dev, send);
  }
  if (*statusCmd) return zel::ctl::Status(dev, ToProtocol(statusProtocol));
  if (*reportCmd) return zel::ctl::Report(dev, ToProtocol(reportProtocol));
  if (*flashCmd) return zel::ctl::Flash(dev, firmware, bootCode);
  return 2;
}
