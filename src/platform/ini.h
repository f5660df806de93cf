#pragma once
// Reading INI files with the rules of the Windows private-profile functions. On Windows this
// is GetPrivateProfileStringA itself; elsewhere our reader applies the same rules:
//
// - The file: a name without a directory is looked up in the configuration directory (the
//   Windows directory there, the prefix directory on Linux); a name starting with '/' is used
//   as it stands. A file that is missing or unreadable is like an empty file.
// - Lines end with LF or CR LF. Blanks (spaces and tabs) at both ends of a line are ignored.
//   Empty lines and lines starting with ';' are ignored; there are no comments after text.
//   A UTF-8 byte-order mark before the first line is skipped.
// - "[name]" starts a section: the name is the text up to the first ']' (or up to the end of
//   the line when there is none), blanks at both ends removed. Lines before the first section
//   belong to no section.
// - "key=value" in a section: the key is the text before the first '=', the value the text
//   after it, each without blanks at its ends. A value enclosed in a matching pair of double
//   or single quotes loses them. A line without '=' is a key without a value: it is listed,
//   but looking it up gives the default. A line with an empty key is ignored.
// - Section and key names compare case-insensitively (ASCII), after blanks at the ends of the
//   requested names are removed too. The first section of a name is the section: later
//   sections of the same name are never read. Within it the first line of a key wins.
//
// ReadProfileString(section, key, default, buffer, size, file):
// - key given: copies the key's value, else the default (also for a missing file or section).
//   A null default is "", and blanks at the end of the default are removed. The text is cut
//   to size - 1 characters and NUL-terminated. Answers the characters copied, without the NUL.
// - key null: lists the section's keys, each once in file order, each followed by a NUL, with
//   one more NUL at the end; answers the characters copied without that final NUL. A list that
//   does not fit is cut and ends with two NULs in the last two bytes; it answers size - 2.
//   A missing section, or one without keys, gives the default instead.
// - A null section gives the default (listing section names is not supported). A null
//   buffer or a size of 0 answers 0 and writes nothing.

#include <cstdint>

namespace zel::platform {

uint32_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                           char* buffer, uint32_t bufferSize, const char* fileName);

}  // namespace zel::platform
