#include "zelctl/driver_list_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "zelctl/driver_registry.h"

namespace zel::ctl {
namespace {

struct DriverListArguments {
  std::string file;
  std::string name;
};

int Edit(bool add, const DriverListArguments& arguments) {
  if (!IsDriverName(arguments.name)) {
    std::fprintf(stderr, "zelctl: '%s' is not an API library name (letters, digits and _)\n",
                 arguments.name.c_str());
    return 2;
  }
  std::string message;
  const bool done = add ? AddDriverEntry(arguments.file, arguments.name, message)
                        : RemoveDriverEntry(arguments.file, arguments.name, message);
  std::fprintf(done ? stdout : stderr, "%s%s\n", done ? "" : "zelctl: ", message.c_str());
  return done ? 0 : 1;
}

}  // namespace

void AddDriverListCommand(CLI::App& app, std::function<int()>& action) {
  auto* command = app.add_subcommand(
      "driver-list",
      "add an RP1210 API library to the vendor list RP121032.INI ([RP1210Support] "
      "APIImplementations), or remove it; every other entry and line stays as it is");
  command->require_subcommand(1);
  // Shared by the two subcommands' callbacks, which outlive this function.
  auto arguments = std::make_shared<DriverListArguments>();
  for (const bool add : {true, false}) {
    auto* edit = command->add_subcommand(
        add ? "add" : "remove",
        add ? "list NAME in FILE (a missing file, section or key is created)"
            : "take NAME out of FILE (other names keep their places)");
    edit->add_option("file", arguments->file, "the vendor list, e.g. ~/.zel/RP121032.INI")
        ->required();
    edit->add_option("name", arguments->name, "the API library's name, e.g. VRXRP32")->required();
    edit->callback([&action, arguments, add] {
      action = [arguments, add] { return Edit(add, *arguments); };
    });
  }
}

}  // namespace zel::ctl
