#include <windows.h>

#include <filesystem>

#include "platform/hostname.h"
#include "util/path_text.h"

namespace korvel::platform {

// The computer's DNS host name as the system knows it.
std::optional<std::string> kernel_host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);
  if (name.empty()) return std::nullopt;
  return util::path_to_utf8(std::filesystem::path(name));
}

}  // namespace korvel::platform
