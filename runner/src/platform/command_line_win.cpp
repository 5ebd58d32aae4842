#include "platform/command_line_win.h"

namespace korvel::platform::detail {

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote doubled, then the quote escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it closes.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring quote_argument_msys2(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\f\r\\\"'{?*~") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  out += L'"';
  return out;
}

bool safe_for_batch_file(std::string_view arg) {
  return arg.find_first_of("%!^&|<>()\"\r\n") == std::string_view::npos;
}

}  // namespace korvel::platform::detail
