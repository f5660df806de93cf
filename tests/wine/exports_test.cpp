// The export table of VRXRP32.dll, read from the file beside this test: exactly the RP1210A
// functions and the three of the later API revisions under their plain and their decorated
// standard-call names, each pair leading to the same code, and "_DllMain@12"; nothing else
// (the library's own code stays inside it).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zel::test {
namespace {

struct PeFile {
  std::vector<uint8_t> bytes;
  struct Section {
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
  };
  std::vector<Section> sections;

  uint32_t U16(size_t at) const {
    return at + 2 <= bytes.size() ? bytes[at] | bytes[at + 1] << 8 : 0;
  }
  uint32_t U32(size_t at) const {
    return at + 4 <= bytes.size()
               ? uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 |
                     uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 3]} << 24
               : 0;
  }
  // File offset of a relative virtual address; 0 when no section holds it.
  size_t At(uint32_t rva) const {
    for (const Section& s : sections) {
      if (rva >= s.virtualAddress && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize))
        return s.rawOffset + (rva - s.virtualAddress);
    }
    return 0;
  }
  std::string String(uint32_t rva) const {
    size_t at = At(rva);
    std::string s;
    while (at != 0 && at < bytes.size() && bytes[at] != 0) s += static_cast<char>(bytes[at++]);
    return s;
  }
};

// Name -> function address (RVA) of every exported name; empty on any format error.
std::map<std::string, uint32_t> ReadExports(const std::string& path) {
  PeFile pe;
  std::ifstream in(path, std::ios::binary);
  pe.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (pe.U16(0) != 0x5A4D) return {};  // "MZ"
  const size_t header = pe.U32(0x3C);
  if (pe.U32(header) != 0x00004550) return {};  // "PE\0\0"
  const size_t coff = header + 4;
  const uint32_t sectionCount = pe.U16(coff + 2);
  const uint32_t optionalSize = pe.U16(coff + 16);
  const size_t optional = coff + 20;
  const bool pe32Plus = pe.U16(optional) == 0x20B;
  const size_t directories = optional + (pe32Plus ? 112 : 96);
  const uint32_t exportRva = pe.U32(directories);  // data directory 0: exports
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const size_t s = optional + optionalSize + i * 40;
    pe.sections.push_back({pe.U32(s + 12), pe.U32(s + 8), pe.U32(s + 20), pe.U32(s + 16)});
  }
  const size_t exports = pe.At(exportRva);
  if (exportRva == 0 || exports == 0) return {};
  const uint32_t nameCount = pe.U32(exports + 24);
  const size_t functions = pe.At(pe.U32(exports + 28));
  const size_t names = pe.At(pe.U32(exports + 32));
  const size_t ordinals = pe.At(pe.U32(exports + 36));
  std::map<std::string, uint32_t> result;
  for (uint32_t i = 0; i < nameCount; ++i) {
    const uint32_t ordinal = pe.U16(ordinals + 2 * i);
    result[pe.String(pe.U32(names + 4 * i))] = pe.U32(functions + 4 * ordinal);
  }
  return result;
}

TEST(Exports, PlainAndDecoratedNamesOfEveryFunctionAndDllMain) {
  const std::string dll =
      (std::filesystem::path(SelfPath()).parent_path() / "VRXRP32.dll").string();
  const std::map<std::string, uint32_t> exports = ReadExports(dll);
  ASSERT_FALSE(exports.empty()) << "no export table read from " << dll;

  const struct {
    const char* plain;
    const char* decorated;
  } functions[] = {
      {"RP1210_ClientConnect", "_RP1210_ClientConnect@24"},
      {"RP1210_ClientDisconnect", "_RP1210_ClientDisconnect@4"},
      {"RP1210_SendMessage", "_RP1210_SendMessage@20"},
      {"RP1210_ReadMessage", "_RP1210_ReadMessage@16"},
      {"RP1210_SendCommand", "_RP1210_SendCommand@16"},
      {"RP1210_GetHardwareStatus", "_RP1210_GetHardwareStatus@16"},
      {"RP1210_ReadVersion", "_RP1210_ReadVersion@16"},
      {"RP1210_GetErrorMsg", "_RP1210_GetErrorMsg@8"},
      {"RP1210_ReadDetailedVersion", "_RP1210_ReadDetailedVersion@16"},
      {"RP1210_GetLastErrorMsg", "_RP1210_GetLastErrorMsg@16"},
      {"RP1210_Ioctl", "_RP1210_Ioctl@16"},
  };
  std::map<std::string, uint32_t> expected;
  for (const auto& f : functions) {
    ASSERT_EQ(exports.count(f.plain), 1u) << f.plain;
    ASSERT_EQ(exports.count(f.decorated), 1u) << f.decorated;
    EXPECT_EQ(exports.at(f.plain), exports.at(f.decorated)) << f.plain << " and " << f.decorated;
    EXPECT_NE(exports.at(f.plain), 0u) << f.plain;
    expected[f.plain] = expected[f.decorated] = exports.at(f.plain);
  }
  ASSERT_EQ(exports.count("_DllMain@12"), 1u);
  expected["_DllMain@12"] = exports.at("_DllMain@12");
  // The eleven functions are eleven different pieces of code.
  std::map<uint32_t, int> distinct;
  for (const auto& f : functions) ++distinct[exports.at(f.plain)];
  EXPECT_EQ(distinct.size(), 11u);
  EXPECT_EQ(exports, expected) << "exactly these 23 names";
}

}  // namespace
}  // namespace zel::test
