// zelctl j1939 against two simulated ECUs: each tool as a user runs it, its lines (one item a
// line) and its JSON form.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"

namespace zel::test {
namespace {

// Splits on '\n' with getline: a last line without a newline is still kept, and no empty element
// follows a final newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// A spec that fails to parse records a non-fatal failure, and the config is returned anyway.
sim::J1939EcuConfig Ecu(const std::string& text) {
  sim::J1939EcuConfig ecu;
  std::string error;
  EXPECT_TRUE(sim::ParseJ1939Ecu(text, ecu, error)) << error;
  return ecu;
}

TEST(ZelctlJ1939, ToolsDecodeWhatTheEcusAnswer) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  // Address 00 supplies the VIN, DM1 and DM2 lines expected below; address 03 supplies the
  // software text and a single DM1 code.
  system.Sim().AddJ1939Ecu(
      Ecu("00,name=1000000000000A00,vin=1ZELSIM0000000042,dm1=100:1:3/524287:31:126,"
          "dm2=110:0:1,lamps=44"));
  system.Sim().AddJ1939Ecu(Ecu("03,name=8000000000200003,soft=TCM 1.0,dm1=3216:4:1,lamps=04"));
  // A client of this process keeps the server and the J1939 link up between the commands.
  const int16_t keeper = system.Lib().ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_TRUE(keeper >= 0 && keeper <= 15) << keeper;

  // `lines` only needs to be contained in the output; `lineCount` pins the exact number of lines
  // when it is nonzero.
  struct Case {
    const char* arguments;
    int exitCode;
    std::vector<std::string> lines;  // each must be printed (other lines may be too)
    size_t lineCount;                // 0: any
  };
  // The expected exit codes: 0 when answers arrive, 1 when the addressed ECU (42) never answers,
  // and 2 when the PGN text cannot be parsed.
  const Case cases[] = {
      {"vin --to 00", 0, {"SA 00 VIN 1ZELSIM0000000042"}, 1},
      {"dm1",
       0,
       {"SA 00 DM1 lamps MIL on, red stop off, amber warning on, protect off",
        "SA 00 DM1 SPN 100 FMI 1 OC 3", "SA 00 DM1 SPN 524287 FMI 31 OC 126",
        "SA 03 DM1 lamps MIL off, red stop off, amber warning on, protect off",
        "SA 03 DM1 SPN 3216 FMI 4 OC 1"},
       5},
      {"dm2 --to 00",
       0,
       {"SA 00 DM2 lamps MIL on, red stop off, amber warning on, protect off",
        "SA 00 DM2 SPN 110 FMI 0 OC 1"},
       2},
      {"request FEE5 --to 00", 0, {"SA 00 NACK PGN FEE5"}, 1},
      {"request FEDA --to 03", 0, {"SA 03 PGN FEDA [9] 01 54 43 4D 20 31 2E 30 2A"}, 1},
      {"addresses",
       0,
       {"SA 00 NAME 1000000000000A00 identity 2560 manufacturer 0 ecu-instance 0 "
        "function-instance 0 function 0 vehicle-system 0 vehicle-system-instance 0 "
        "industry-group 1 arbitrary-address 0",
        "SA 03 NAME 8000000000200003 identity 3 manufacturer 1 ecu-instance 0 "
        "function-instance 0 function 0 vehicle-system 0 vehicle-system-instance 0 "
        "industry-group 0 arbitrary-address 1"},
       2},
      {"request FEE5 --to 42", 1, {}, 0},  // nobody there: no answer
      {"request XYZ", 2, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    int code = -1;
    // The command runs in the prefix directory, and standard error is dropped, so only standard
    // output lines are matched and counted.
    const std::string out = RunCommand("cd '" + system.Prefix() + "' && '" + BinDirectory() +
                                           "/zelctl' j1939 " + c.arguments + " 2>/dev/null",
                                       &code);
    EXPECT_EQ(code, c.exitCode) << out;
    const std::vector<std::string> lines = Lines(out);
    for (const std::string& want : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << out;
    }
    if (c.lineCount > 0) {
      EXPECT_EQ(lines.size(), c.lineCount) << out;
    }
  }

  int code = -1;
  // The JSON must match byte for byte, including key order, spacing and the single trailing
  // newline.
  const std::string json = RunCommand("cd '" + system.Prefix() + "' && '" + BinDirectory() +
                                          "/zelctl' j1939 dm1 --to 00 --json 2>/dev/null",
                                      &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(json,
            "[{\"source\": 0, \"lamps\": {\"mil\": \"on\", \"red_stop\": \"off\", "
            "\"amber_warning\": \"on\", \"protect\": \"off\"}, \"dtcs\": [{\"spn\": 100, "
            "\"fmi\": 1, \"oc\": 3}, {\"spn\": 524287, \"fmi\": 31, \"oc\": 126}]}]\n");
  // Disconnecting the keeper last lets the server end once the test's process is its only former
  // client.
  EXPECT_EQ(system.Lib().ClientDisconnect(keeper), 0);
}

}  // namespace
}  // namespace zel::test
