// zelctl: a command-line RP1210 client of the VRXRP32 library. It uses only the library's
// public interface (zel/rp1210a.h), as any application would. The whole command line is
// defined here, the only source that includes CLI11 (the heaviest thing zelctl compiles);
// each subcommand's work lives in its own file and takes plain options.

#include <CLI/CLI.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "zelctl/commands.h"
#include "zelctl/driver_list_command.h"
#include "zelctl/j1939_tools.h"
#include "zelctl/message_text.h"
#include "zelctl/setup_command.h"
#include "zelctl/uds.h"

namespace {

// The signal is only passed on to RequestStop, so the running command can end and disconnect its
// client itself.
void OnSignal(int) { zel::ctl::RequestStop(); }

// A CLI11 check that the text names a protocol (`allowed` lists the accepted ones).
CLI::Validator ProtocolValidator(const char* allowed) {
  // The text must parse as a protocol whose name appears in `allowed`; the check finds text inside
  // `allowed`, so a name contained in another name on the list would also pass.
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

// Falls back to J1939 when the text does not parse; callers pass either text the validator
// accepted or the "J1939" defaults.
zel::ctl::Protocol ToProtocol(const std::string& text) {
  zel::ctl::Protocol protocol = zel::ctl::Protocol::kJ1939;
  zel::ctl::ParseProtocol(text, protocol);
  return protocol;
}

// A number of at most `digits` hex digits into `value`.
bool ParseHexField(const std::string& text, size_t digits, uint32_t& value) {
  // The digit limit bounds the value: 5 digits stay below 100000 hex, 2 digits below 100. `value`
  // changes even when a later character is refused: with "1G" it is 1 when false is returned.
  // "FEF1" gives 65265.
  if (text.empty() || text.size() > digits) return false;
  value = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    value = value * 16 + static_cast<uint32_t>(std::stoi(std::string(1, c), nullptr, 16));
  }
  return true;
}

// The send options that depend on the protocol: the priority's range, the J1939 fields.
bool SendDetails(zel::ctl::SendOptions& send, int priority, const std::string& pgn,
                 const std::string& source, const std::string& destination, std::string& error) {
  using zel::ctl::Protocol;
  // For J1708 a priority below 0 means none was given; otherwise only 1 to 8 is taken.
  if (send.protocol == Protocol::kJ1708) {
    if (!pgn.empty()) {
      error = "--pgn is for J1939 messages";
      return false;
    }
    if (priority >= 0 && (priority < 1 || priority > 8)) {
      error = "a J1708 priority is 1 (highest) to 8";
      return false;
    }
    if (priority >= 0) send.j1708Priority = static_cast<uint8_t>(priority);
    return true;
  }
  // CAN, or J1939 given as ID#DATA: --pgn is refused, and so is --priority, which J1939 then takes
  // from the identifier. `error` must arrive empty, since only an empty error means success.
  if (send.protocol != Protocol::kJ1939 || pgn.empty()) {
    if (!pgn.empty()) error = "--pgn is for J1939 messages";
    if (priority >= 0 && pgn.empty()) {
      error = send.protocol == Protocol::kJ1939
                  ? "--priority goes with --pgn; a 29-bit identifier carries its own priority"
                  : "--priority is for J1708 and J1939 messages";
    }
    return error.empty();
  }
  uint32_t value = 0;
  // Set before the fields are checked; a failure leaves `send` half filled, but the caller then
  // ends with 2 and never sends it.
  send.useJ1939Fields = true;
  if (!ParseHexField(pgn, 5, value)) {
    error = "--pgn takes the PGN in hex (e.g. FEF1 or EA00): " + pgn;
    return false;
  }
  send.j1939Fields.pgn = value;
  // With --pgn the source is required here; CLI11's needs() only ties --source to --pgn and does
  // not make it mandatory.
  if (source.empty() || !ParseHexField(source, 2, value)) {
    error = "--source takes the source address in hex (00 to FF)";
    return false;
  }
  send.j1939Fields.source = static_cast<uint8_t>(value);
  // Without --destination the field keeps whatever SendOptions sets by default.
  if (!destination.empty()) {
    if (!ParseHexField(destination, 2, value)) {
      error = "--destination takes the destination address in hex (00 to FF)";
      return false;
    }
    send.j1939Fields.destination = static_cast<int>(value);
  }
  // Any negative priority counts as not given and leaves the default; only values above 7 are
  // refused.
  if (priority > 7) {
    error = "a J1939 priority is 0 (highest) to 7";
    return false;
  }
  if (priority >= 0) send.j1939Fields.priority = static_cast<uint8_t>(priority);
  return true;
}

// zelctl uds ... (uds.h): the request is the chosen subcommand.
CLI::App* AddUdsCommand(CLI::App& app, zel::ctl::UdsOptions& o) {
  using Request = zel::ctl::UdsOptions::Request;
  // fallthrough lets -d follow "uds"; exactly one request subcommand is required.
  auto* uds = app.add_subcommand(
      "uds", "UDS requests to one ECU through an ISO15765 client (ISO-TP by the server)");
  uds->fallthrough();
  uds->require_subcommand(1);
  uds->add_option("--tx", o.tx, "request identifier, hex: 7E0, or 18DA00F1 (29-bit)")
      ->capture_default_str();
  uds->add_option("--rx", o.rx, "response identifier, hex: 7E8, or 18DAF100")
      ->capture_default_str();
  uds->add_option("-t,--timeout", o.timeoutMs, "ms to wait for the answer")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  // Makes the callback that records which request was parsed; it holds `o` by reference, so the
  // options must outlive parsing, as main's do.
  auto chosen = [&o](Request r) { return [&o, r] { o.request = r; }; };
  auto* readDid = uds->add_subcommand("read-did", "ReadDataByIdentifier (22)");
  readDid->add_option("did", o.did, "the DID in hex: F190 (VIN)")->required();
  readDid->callback(chosen(Request::kReadDid));
  auto* dtcs = uds->add_subcommand("dtcs", "ReadDTCInformation, reportDTCByStatusMask (19 02)");
  dtcs->add_option("-m,--mask", o.mask, "status mask in hex")->capture_default_str();
  dtcs->callback(chosen(Request::kDtcs));
  auto* session = uds->add_subcommand("session", "DiagnosticSessionControl (10)");
  session->add_option("session", o.session, "1 default, 2 programming, 3 extended")
      ->required()
      ->check(CLI::Range(1, 127));
  session->callback(chosen(Request::kSession));
  uds->add_subcommand("tester-present", "TesterPresent (3E 00)")
      ->callback(chosen(Request::kTesterPresent));
  auto* raw = uds->add_subcommand("raw", "any request, in hex: \"22 F1 90\"");
  raw->add_option("bytes", o.raw, "the request")->required();
  raw->callback(chosen(Request::kRaw));
  return uds;
}

// zelctl j1939 TOOL ... (j1939_tools.h).
CLI::App* AddJ1939Command(CLI::App& app, zel::ctl::J1939ToolOptions& o) {
  // The pgn is an optional positional here; RunJ1939Tool demands it only for request.
  auto* cmd = app.add_subcommand(
      "j1939", "J1939 diagnostics: request PGN, vin, dm1, dm2, addresses (one item a line)");
  cmd->fallthrough();
  cmd->add_option("tool", o.tool, "request, vin, dm1, dm2 or addresses")
      ->required()
      ->check(CLI::IsMember({"request", "vin", "dm1", "dm2", "addresses"}));
  cmd->add_option("pgn", o.pgnText, "request: the PGN in hex (FEEC)");
  cmd->add_option("--to", o.toText, "destination address in hex (FF: all)")->capture_default_str();
  cmd->add_option("--source", o.sourceText, "this tool's address in hex, claimed first")
      ->capture_default_str();
  // The listening time is bounded to 0.05 to 3600 s, so Listen's whole-millisecond deadline is
  // never zero.
  cmd->add_option("-t,--listen", o.listenS, "seconds to collect answers")
      ->check(CLI::Range(0.05, 3600.0))
      ->capture_default_str();
  cmd->add_flag("--json", o.json, "one JSON document instead of lines");
  return cmd;
}

// zelctl setup (setup_command.h); when chosen, `action` is set to what runs it.
void AddSetupCommand(CLI::App& app, std::function<int()>& action) {
  // Shared because the option bindings and both lambdas outlive this function's locals; the action
  // keeps its own reference to the options.
  auto options = std::make_shared<zel::ctl::SetupOptions>();
  auto* command = app.add_subcommand(
      "setup",
      "make the prefix ready: dosdevices/, VRXRP32.INI, COMn linked to the adapter's port, "
      "VRXRP32 listed in RP121032.INI, and the lower-case names RP1210 clients open; "
      "running it again changes nothing");
  command->add_option("--port", options->port,
                      "the adapter's serial device, e.g. /dev/serial/by-id/usb-…-port0 or "
                      "/dev/ttyUSB0");
  command->add_option("--com", options->comNumber, "the COM number to link the port as")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  command->add_option("--prefix", options->prefix,
                      "the prefix (default: $ZEL_PREFIX, else ~/.zel)");
  command->add_option("--ini", options->iniTemplate,
                      "the VRXRP32.INI to install (default: the installed template)");
  command->add_flag("--replace-ini", options->replaceIni,
                    "replace an existing VRXRP32.INI with the template");
  // Parsing only stores the action; main runs it after the whole command line has parsed.
  command->callback(
      [&action, options] { action = [options] { return zel::ctl::RunSetup(*options); }; });
}

// zelctl driver-list add|remove FILE NAME (driver_list_command.h); when chosen, `action` is
// set to what runs it.
void AddDriverListCommand(CLI::App& app, std::function<int()>& action) {
  auto* command = app.add_subcommand(
      "driver-list",
      "add an RP1210 API library to the vendor list RP121032.INI ([RP1210Support] "
      "APIImplementations), or remove it; every other entry and line stays as it is");
  command->require_subcommand(1);
  struct Arguments {
    std::string file;
    std::string name;
  };
  // Shared by the two subcommands' callbacks, which outlive this function.
  auto arguments = std::make_shared<Arguments>();
  // add and remove bind the same Arguments; only one of them can be chosen, so their values never
  // mix.
  for (const bool add : {true, false}) {
    auto* edit = command->add_subcommand(
        add ? "add" : "remove",
        add ? "list NAME in FILE (a missing file, section or key is created)"
            : "take NAME out of FILE (other names keep their places)");
    edit->add_option("file", arguments->file, "the vendor list, e.g. ~/.zel/RP121032.INI")
        ->required();
    edit->add_option("name", arguments->name, "the API library's name, e.g. VRXRP32")->required();
    edit->callback([&action, arguments, add] {
      action = [arguments, add] {
        return zel::ctl::EditDriverList(add, arguments->file, arguments->name);
      };
    });
  }
}

// Prints a usage error as CLI11 does, but names an unknown subcommand as such (CLI11 only
// says that a subcommand is required); --help and --version end with 0, anything else with 2.
int ExitForParseError(CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
  // Only a missing required item is looked into: the first word not starting with '-' (the value
  // of -d or --device skipped) that no subcommand claims is named as unknown, e.g. "zelctl -d 2
  // moniter". A known first word leaves the error to CLI11.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "-d" || word == "--device") ++i;  // the only option before a subcommand
      if (word.empty() || word[0] == '-') continue;
      bool known = false;
      for (const CLI::App* command : app.get_subcommands({})) known |= command->check_name(word);
      if (known) break;
      std::fprintf(stderr, "zelctl: unknown subcommand '%s'\nRun with --help for the list.\n",
                   word.c_str());
      return 2;
    }
  }
  // app.exit prints CLI11's message and returns its code; 0 (help, version) is kept, anything else
  // becomes 2.
  return app.exit(error) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each output line at once, even into a pipe, so a reader sees messages as
  // they arrive.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{
      "zelctl: talk to a vehicle network adapter through the RP1210A library VRXRP32.\n"
      "The library reads VRXRP32.INI in the prefix ($ZEL_PREFIX, else ~/.zel) and starts\n"
      "the zelserv server on demand."};
  // Exactly one subcommand: each run does one thing, tested in turn below.
  app.require_subcommand(1);
  app.set_version_flag("--version", "zelctl " ZEL_PACKAGE_VERSION);
  // Default device 1; the range 0 to 255 fits the int16_t it is cast to below.
  int device = 1;
  app.add_option("-d,--device", device, "device number: a DeviceInformation section of the INI")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();

  // Shared by monitor and send, since only one of them can be chosen.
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
  monitorCmd->add_flag("-r,--relative", monitor.relativeTimes,
                       "times in seconds since the connect (default: since the epoch, as "
                       "candump -l writes them)");

  zel::ctl::SendOptions send;
  auto* sendCmd = app.add_subcommand(
      "send",
      "send one message: ID#DATA for J1939 and CAN (as cansend: 3 hex digits for an 11-bit, 8 "
      "for a 29-bit identifier), hex bytes for J1708; J1939 also by --pgn, --source, "
      "--destination, --priority and the data bytes");
  sendCmd->fallthrough();
  sendCmd->add_option("protocol", protocolText, "J1939, J1708 or CAN")
      ->required()
      ->check(ProtocolValidator("J1939 J1708 CAN"));
  sendCmd
      ->add_option("message", send.message,
                   "18FEF100#0102.. (J1939, 29-bit id), 123#DEAD or 12345678#.. (CAN), "
                   "80#0102 or \"80 01 02\" (J1708, MID first); with --pgn the data bytes only")
      ->required();
  sendCmd->add_option("-n,--count", send.count, "send it this many times")->capture_default_str();
  // -1 stands for "not given", which SendDetails tests as any negative value.
  int priority = -1;
  sendCmd->add_option("--priority", priority,
                      "J1708: message priority, 1 (highest) to 8 (default 8); J1939 with --pgn: "
                      "0 (highest) to 7 (default 6)");
  std::string pgnText, sourceText, destinationText;
  // --source and --destination are refused at parse time without --pgn.
  auto* pgnOption = sendCmd->add_option("--pgn", pgnText, "J1939: the PGN in hex (FEF1, EA00)");
  sendCmd->add_option("--source", sourceText, "J1939 with --pgn: source address in hex")
      ->needs(pgnOption);
  sendCmd
      ->add_option("--destination", destinationText,
                   "J1939 with --pgn: destination address in hex (PDU1 PGNs only)")
      ->needs(pgnOption);

  std::string statusProtocol = "J1939";
  double sampleS = 0.5;
  auto* statusCmd =
      app.add_subcommand("status", "hardware status decoded, versions and serial numbers");
  statusCmd->fallthrough();
  statusCmd->add_option("-p,--protocol", statusProtocol, "protocol of the client that asks")
      ->check(ProtocolValidator("J1939 J1708 CAN SIP"))
      ->capture_default_str();
  statusCmd
      ->add_option("-s,--sample", sampleS,
                   "seconds to listen to the bus for traffic (0: do not sample)")
      ->check(CLI::Range(0.0, 3600.0))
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
  // ExistingFile refuses a missing file at parse time, before any connect.
  flashCmd->add_option("file", firmware, "application firmware, Intel HEX")
      ->required()
      ->check(CLI::ExistingFile);
  flashCmd->add_option("--boot", bootCode, "boot code to download first (serial port only)")
      ->check(CLI::ExistingFile);

  zel::ctl::UdsOptions uds;
  auto* udsCmd = AddUdsCommand(app, uds);
  // Commands that do not talk to an adapter set `action` when chosen.
  std::function<int()> action;
  AddDriverListCommand(app, action);
  AddSetupCommand(app, action);
  zel::ctl::J1939ToolOptions j1939;
  auto* j1939Cmd = AddJ1939Command(app, j1939);

  // Usage errors all end with 2, as a wrong message text does (CLI11's own codes vary).
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return ExitForParseError(app, error, argc, argv);
  }
  // setup and driver-list end here, before signal handling and without using the device.
  if (action) return action();

  // From here on a command that talks to the adapter runs; SIGINT and SIGTERM only ask it to stop.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Output into a closed pipe (zelctl ... | head) must not kill zelctl before it has
  // disconnected its client: a client that vanishes keeps the server running.
#ifdef SIGPIPE  // (Windows has no SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // The device range checked at parse time fits int16_t.
  const auto dev = static_cast<int16_t>(device);
  // A subcommand object tests true once it was parsed; only one can be, so the order of these
  // tests does not matter.
  if (*monitorCmd) {
    monitor.protocol = ToProtocol(protocolText);
    return zel::ctl::Monitor(dev, monitor);
  }
  if (*sendCmd) {
    send.protocol = ToProtocol(protocolText);
    std::string error;
    // Protocol-dependent options are checked only now, since they depend on the parsed protocol; a
    // wrong one ends with 2 like other usage errors.
    if (!SendDetails(send, priority, pgnText, sourceText, destinationText, error)) {
      std::fprintf(stderr, "zelctl: %s\n", error.c_str());
      return 2;
    }
    return zel::ctl::Send(dev, send);
  }
  if (*statusCmd) return zel::ctl::Status(dev, ToProtocol(statusProtocol), sampleS);
  if (*reportCmd) return zel::ctl::Report(dev, ToProtocol(reportProtocol));
  if (*flashCmd) return zel::ctl::Flash(dev, firmware, bootCode);
  if (*udsCmd) return zel::ctl::RunUds(dev, uds);
  if (*j1939Cmd) return zel::ctl::RunJ1939Tool(dev, j1939);
  // Fallback when none of the tests above matched.
  return 2;
}
