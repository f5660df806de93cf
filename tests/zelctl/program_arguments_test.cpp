// The command lines of the three programs as a user types them: --version everywhere, and
// arguments zelserv does not know refused before anything is started or created.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_prefix.h"

namespace {

struct ProgramRun {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

ProgramRun RunProgram(const std::string& program, const std::string& arguments) {
  const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::string command = "timeout 60 '" + (bin / program).string() + "' " + arguments +
                              " < /dev/null 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ProgramArgumentsTest, EachProgramAnswersItsCommandLine) {
  zel::test::TempPrefix prefix;
  struct Case {
    const char* program;
    const char* arguments;
    int exitCode;
    const char* says;
  } cases[] = {
      {"zelserv", "--version", 0, "zelserv " ZEL_PACKAGE_VERSION "\n"},
      {"zelctl", "--version", 0, "zelctl " ZEL_PACKAGE_VERSION "\n"},
      {"zelsim", "--version", 0, "zelsim " ZEL_PACKAGE_VERSION "\n"},
      {"zelserv", "--help", 0, "usage: zelserv [--help | --version]"},
      {"zelserv", "--bogus", 2, "zelserv: unknown argument '--bogus'\nusage: zelserv"},
      {"zelserv", "COM1", 2, "zelserv: unknown argument 'COM1'"},
      {"zelserv", "--version extra", 2, "zelserv: takes at most one argument"},
      {"zelctl", "bogus", 2, "zelctl: unknown subcommand 'bogus'"},
      {"zelctl", "-d 2 bogus", 2, "zelctl: unknown subcommand 'bogus'"},
      {"zelctl", "", 2, "A subcommand is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
    const ProgramRun run = RunProgram(c.program, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  // None of them started a server or made a named object of the prefix.
  EXPECT_TRUE(std::filesystem::is_empty(prefix.RuntimeRoot()));
}

}  // namespace
