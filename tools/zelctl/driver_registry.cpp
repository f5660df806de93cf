/*
 * Edits the APIImplementations value of the first [RP1210Support] section as raw text, so every
 * byte outside the changed span stays as read. SplitLines records the byte offsets of each line's
 * text and line end, FindEntry turns them into section, key and value offsets, and WithDriverAdded
 * or WithDriverRemoved splice a copy of the text at those offsets. AddDriverEntry and
 * RemoveDriverEntry check the name, read the whole file, compare the edit with the input to decide
 * whether anything is written, and fill the message.
 */
#include "zelctl/driver_registry.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace zel::ctl {
namespace {

// Both are matched through SameName, so any spelling case in the file is found; lines the code
// adds use this spelling.
constexpr const char* kSection = "RP1210Support";
constexpr const char* kKey = "APIImplementations";

// One line of the file: [begin, contentEnd) is its text, [contentEnd, end) its line end.
struct Line {
  size_t begin;
  size_t contentEnd;
  size_t end;
};

// Empty text gives no lines; the offsets index the original text, so later edits can splice at
// them.
std::vector<Line> SplitLines(const std::string& text) {
  std::vector<Line> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t newline = text.find('\n', begin);
    const size_t end = newline == std::string::npos ? text.size() : newline + 1;
    size_t contentEnd = newline == std::string::npos ? text.size() : newline;
    // A '\r' counts as line end only before '\n', and a last line without '\n' has end ==
    // contentEnd. Example: "a\r\nb" gives {0,1,3} and {3,4,4}.
    if (contentEnd > begin && text[contentEnd - 1] == '\r' && newline != std::string::npos) {
      --contentEnd;
    }
    lines.push_back({begin, contentEnd, end});
    begin = end;
  }
  return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs; callers pass line content, which holds no line end.
std::string Trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// Compares byte by byte through std::tolower; strings of different length never match.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The name of a section header line ("[ RP1210Support ] ; note" -> "RP1210Support"); false
// for any other line.
bool SectionName(const std::string& content, std::string& name) {
  const std::string trimmed = Trim(content);
  if (trimmed.empty() || trimmed[0] != '[') return false;
  const size_t close = trimmed.find(']');
  // Text after ']' is dropped; without ']' the rest of the line is the name, so any line starting
  // with '[' counts as a header.
  name = Trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  return true;
}

// Where the entry stands in a file: the section's header line, the key's line and the line
// that ends the section (a later header, or lines.size()); npos where missing.
struct EntryPlace {
  size_t section = std::string::npos;
  size_t key = std::string::npos;
  size_t sectionEnd = std::string::npos;
  size_t valueBegin = 0;  // offset of the value in the text (just after '=')
  size_t valueEnd = 0;
};

EntryPlace FindEntry(const std::string& text, const std::vector<Line>& lines) {
  EntryPlace place;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string content = text.substr(lines[i].begin, lines[i].contentEnd - lines[i].begin);
    std::string name;
    if (SectionName(content, name)) {
      // The first header after the found section ends it, whatever its name, so a second
      // [RP1210Support] further down is never searched.
      if (place.section != std::string::npos) {
        place.sectionEnd = i;
        return place;
      }
      if (SameName(name, kSection)) place.section = i;
      continue;
    }
    // Key lines count only inside the section, and only the first matching key is taken.
    if (place.section == std::string::npos || place.key != std::string::npos) continue;
    const size_t equals = content.find('=');
    if (equals != std::string::npos && SameName(Trim(content.substr(0, equals)), kKey)) {
      place.key = i;
      // The value runs from just after the first '=' to the line's content end, blanks included,
      // so a splice leaves the key and the line end untouched.
      place.valueBegin = lines[i].begin + equals + 1;
      place.valueEnd = lines[i].contentEnd;
    }
  }
  // No later header: the section runs to the end of the file.
  if (place.section != std::string::npos) place.sectionEnd = lines.size();
  return place;
}

// The line end added lines get: the file's first one, CR LF for a file without any.
std::string LineEnd(const std::string& text, const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    // Example: for "[a]\n[b]\r\n" the first line's "\n" is chosen.
    if (line.end > line.contentEnd) return text.substr(line.contentEnd, line.end - line.contentEnd);
  }
  return "\r\n";
}

// Items stay untrimmed and empty ones are kept: "" gives one empty item, and "A,,B" gives "A", ""
// and "B".
std::vector<std::string> SplitItems(const std::string& value) {
  std::vector<std::string> items;
  size_t begin = 0;
  for (;;) {
    const size_t comma = value.find(',', begin);
    items.push_back(value.substr(begin, comma == std::string::npos ? comma : comma - begin));
    if (comma == std::string::npos) return items;
    begin = comma + 1;
  }
}

bool Lists(const std::string& value, const std::string& name) {
  for (const std::string& item : SplitItems(value)) {
    if (SameName(Trim(item), name)) return true;
  }
  return false;
}

enum class FileRead { kRead, kMissing, kFailed };

FileRead ReadFile(const std::string& path, std::string& text) {
  std::error_code error;
  // kMissing only when the path is known not to exist; an error while checking counts as kFailed.
  if (!std::filesystem::exists(path, error)) return error ? FileRead::kFailed : FileRead::kMissing;
  // Binary mode keeps CR bytes, so offsets and line ends match the file on disk.
  std::ifstream file(path, std::ios::binary);
  if (!file) return FileRead::kFailed;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return file.bad() ? FileRead::kFailed : FileRead::kRead;
}

// Rewrites the file in place (a link to it stays a link, its owner and mode stay).
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write that fails there shows in the state checked next.
  file.close();
  return !file.fail();
}

}  // namespace

bool IsDriverName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Three cases by what FindEntry finds: no section, a section without the key, or an existing
// value.
std::string WithDriverAdded(const std::string& text, const std::string& name) {
  const std::vector<Line> lines = SplitLines(text);
  const EntryPlace place = FindEntry(text, lines);
  const std::string eol = LineEnd(text, lines);
  std::string result = text;
  if (place.section == std::string::npos) {
    // A new section at the end, after a blank line.
    if (!result.empty() && result.back() != '\n') result += eol;
    if (!result.empty()) result += eol;
    return result + "[" + kSection + "]" + eol + kKey + "=" + name + eol;
  }
  if (place.key == std::string::npos) {
    // The key at the end of the section, just before the next section's header.
    if (place.sectionEnd < lines.size()) {
      // Inserted right before the next header, so blank or comment lines that close the section
      // stay above the new key.
      return result.insert(lines[place.sectionEnd].begin, std::string(kKey) + "=" + name + eol);
    }
    // The section runs to the end of the file: the key is appended, after a line end if the last
    // line lacks one.
    if (!result.empty() && result.back() != '\n') result += eol;
    return result + kKey + "=" + name + eol;
  }
  const std::string value = text.substr(place.valueBegin, place.valueEnd - place.valueBegin);
  // Returning the same text is what AddDriverEntry reads as "already lists".
  if (Lists(value, name)) return text;
  // A value of blanks only is replaced whole: "APIImplementations=  " becomes
  // "APIImplementations=VRXRP32".
  if (Trim(value).empty()) return result.replace(place.valueBegin, value.size(), name);
  // After the last name, before any blanks that end the line.
  size_t last = place.valueEnd;
  while (last > place.valueBegin && IsBlank(text[last - 1])) --last;
  // Example: "=AAAA32  " becomes "=AAAA32,VRXRP32  ".
  return result.insert(last, "," + name);
}

std::string WithDriverRemoved(const std::string& text, const std::string& name) {
  const std::vector<Line> lines = SplitLines(text);
  const EntryPlace place = FindEntry(text, lines);
  // No key also covers a missing section, since FindEntry looks for the key only inside it.
  if (place.key == std::string::npos) return text;
  const std::string value = text.substr(place.valueBegin, place.valueEnd - place.valueBegin);
  const std::vector<std::string> items = SplitItems(value);
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    if (!SameName(Trim(item), name)) kept.push_back(item);
  }
  // Nothing matched: the unchanged text tells RemoveDriverEntry that the name was not listed.
  if (kept.size() == items.size()) return text;
  // The blanks after '=' stay in front of whatever comes first now.
  if (!kept.empty() && SameName(Trim(items.front()), name)) {
    const std::string& first = items.front();
    const size_t lead = first.find_first_not_of(" \t");
    const size_t keptLead = kept.front().find_first_not_of(" \t");
    kept.front() = first.substr(0, lead == std::string::npos ? first.size() : lead) +
                   kept.front().substr(keptLead == std::string::npos ? 0 : keptLead);
  }
  std::string joined;
  // Joined with bare commas; removing the only name leaves the key with an empty value.
  for (size_t i = 0; i < kept.size(); ++i) joined += (i == 0 ? "" : ",") + kept[i];
  std::string result = text;
  return result.replace(place.valueBegin, value.size(), joined);
}

bool AddDriverEntry(const std::string& path, const std::string& name, std::string& message) {
  // The name is checked before the file is touched, so a bad name reads and writes nothing.
  if (!IsDriverName(name)) {
    message = "'" + name + "' is not an API library name (letters, digits and _ only)";
    return false;
  }
  std::string text;
  const FileRead read = ReadFile(path, text);
  if (read == FileRead::kFailed) {
    message = "cannot read " + path;
    return false;
  }
  const std::string edited = WithDriverAdded(text, name);
  // A missing file reads as empty text, which the edit always extends, so only an existing file
  // can already list the name.
  if (read == FileRead::kRead && edited == text) {
    message = path + " already lists " + name;
    return true;
  }
  // Opening for writing creates a missing file here.
  if (!WriteFile(path, edited)) {
    message = "cannot write " + path;
    return false;
  }
  message = (read == FileRead::kMissing ? "created " + path + " listing " + name
                                        : "added " + name + " to " + path);
  return true;
}

bool RemoveDriverEntry(const std::string& path, const std::string& name, std::string& message) {
  if (!IsDriverName(name)) {
    message = "'" + name + "' is not an API library name (letters, digits and _ only)";
    return false;
  }
  std::string text;
  const FileRead read = ReadFile(path, text);
  if (read == FileRead::kFailed) {
    message = "cannot read " + path;
    return false;
  }
  // A missing file counts as success, and nothing is created.
  if (read == FileRead::kMissing) {
    message = path + " does not exist; nothing to remove";
    return true;
  }
  const std::string edited = WithDriverRemoved(text, name);
  if (edited == text) {
    message = path + " does not list " + name;
    return true;
  }
  if (!WriteFile(path, edited)) {
    message = "cannot write " + path;
    return false;
  }
  message = "removed " + name + " from " + path;
  return true;
}

}  // namespace zel::ctl
