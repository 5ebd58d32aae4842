// The human form of a doctor report: one line per check,
//   "  ✓ git            git version 2.39"
// (two spaces, ✓ or ✗, a space, the name padded with spaces to at least 14
// characters, a space, the detail). Works on any check record with `name`,
// `ok` and `detail` members, such as the IPC model's Check.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korvel::cli {

inline void append_doctor_line(std::string& out, std::string_view name, bool ok,
                               std::string_view detail) {
  out += "  ";
  out += ok ? "\u2713" : "\u2717";
  out += ' ';
  out.append(name);
  std::size_t chars = 0;
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (chars < 14) out.append(14 - chars, ' ');
  out += ' ';
  out.append(detail);
  out += '\n';
}

template <typename Checks>
std::string format_doctor_report(const Checks& checks) {
  std::string out;
  for (const auto& check : checks) append_doctor_line(out, check.name, check.ok, check.detail);
  return out;
}

// Writes the report to standard output.
template <typename Checks>
void print_doctor_report(const Checks& checks) {
  std::string text = format_doctor_report(checks);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace korvel::cli
