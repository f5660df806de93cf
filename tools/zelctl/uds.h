#pragma once
// zelctl uds: everyday UDS requests to one ECU through an "ISO15765" client (the public
// interface of VRXRP32 only): read a DID, read DTCs, change session, tester present, and a raw
// request in hex; the answer is printed decoded, a negative response with its code's name.

#include <cstdint>

namespace CLI {
class App;
}

namespace zel::ctl {

// Adds the "uds" subcommand (its options are kept here) and answers it.
CLI::App* AddUdsCommand(CLI::App& app);
// Runs the subcommand on `device`: 0 a positive response, 1 a negative response, an
// ISO-TP error, no answer or a library error, 2 bad input.
int RunUds(int16_t device);

}  // namespace zel::ctl
