// INI reading for POSIX with the private-profile rules stated in the header. The file is read
// whole at every call (the system reads its configuration anew at each connect) and scanned
// once; nothing is cached.

#include "platform/ini.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace zel::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

bool ReadWholeFile(const char* fileName, std::string& contents) {
  std::string path = fileName[0] == '/' ? std::string(fileName) : ConfigFilePath(fileName);
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Copies `text` cut to bufferSize - 1 characters; answers the characters copied.
uint32_t CopyText(std::string_view text, char* buffer, uint32_t bufferSize) {
  size_t n = std::min<size_t>(text.size(), bufferSize - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

uint32_t CopyDefault(const char* defaultValue, char* buffer, uint32_t bufferSize) {
  std::string_view text = defaultValue != nullptr ? defaultValue : "";
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return CopyText(text, buffer, bufferSize);
}

// Walks the lines of the first section named `section`, calling onLine(name, value, hasValue)
// for each key line in file order until it answers false. Answers whether the section exists.
template <typename OnLine>
bool ScanSection(std::string_view text, std::string_view section, OnLine onLine) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool inSection = false;
  bool found = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (inSection) return true;  // only the first section of the name counts
      std::string_view name = line.substr(1, line.find(']') - 1);
      inSection = SameName(Trim(name), section);
      found = found || inSection;
      continue;
    }
    if (!inSection) continue;
    size_t equals = line.find('=');
    std::string_view name = Trim(line.substr(0, equals));
    if (name.empty()) continue;
    bool hasValue = equals != std::string_view::npos;
    std::string_view value = hasValue ? Trim(line.substr(equals + 1)) : std::string_view();
    if (!onLine(name, value, hasValue)) return true;
  }
  return found;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

uint32_t ReadValue(std::string_view text, std::string_view section, std::string_view key,
                   const char* defaultValue, char* buffer, uint32_t bufferSize) {
  bool found = false;
  std::string_view value;
  ScanSection(text, section, [&](std::string_view name, std::string_view v, bool hasValue) {
    if (!SameName(name, key)) return true;
    found = hasValue;
    value = v;
    return false;
  });
  if (!found) return CopyDefault(defaultValue, buffer, bufferSize);
  return CopyText(Unquote(value), buffer, bufferSize);
}

uint32_t ListKeys(std::string_view text, std::string_view section, const char* defaultValue,
                  char* buffer, uint32_t bufferSize) {
  // Each name is written once, as first found. `written` may run past the buffer: the count
  // then goes on only to tell that the list was cut.
  std::vector<std::string_view> listed;
  size_t written = 0;
  ScanSection(text, section, [&](std::string_view name, std::string_view, bool) {
    if (std::any_of(listed.begin(), listed.end(),
                    [name](std::string_view earlier) { return SameName(earlier, name); })) {
      return true;
    }
    listed.push_back(name);
    for (char c : name) {
      if (written < bufferSize) buffer[written] = c;
      ++written;
    }
    if (written < bufferSize) buffer[written] = '\0';
    ++written;
    return true;
  });
  if (written == 0) return CopyDefault(defaultValue, buffer, bufferSize);
  if (written + 1 <= bufferSize) {
    buffer[written] = '\0';
    return static_cast<uint32_t>(written);
  }
  if (bufferSize < 2) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[bufferSize - 2] = '\0';
  buffer[bufferSize - 1] = '\0';
  return bufferSize - 2;
}

}  // namespace

uint32_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                           char* buffer, uint32_t bufferSize, const char* fileName) {
  if (buffer == nullptr || bufferSize == 0) return 0;
  try {
    std::string contents;
    if (section == nullptr || fileName == nullptr || !ReadWholeFile(fileName, contents)) {
      return CopyDefault(defaultValue, buffer, bufferSize);
    }
    if (key == nullptr) return ListKeys(contents, Trim(section), defaultValue, buffer, bufferSize);
    return ReadValue(contents, Trim(section), Trim(key), defaultValue, buffer, bufferSize);
  } catch (...) {  // out of memory for the file's contents or the list of names
    return CopyDefault(defaultValue, buffer, bufferSize);
  }
}

}  // namespace zel::platform
