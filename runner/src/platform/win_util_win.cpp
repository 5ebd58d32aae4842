#include <fmt/format.h>
#include <sddl.h>

#include <vector>

#include "platform/win_util.h"
#include "util/path_text.h"

namespace korvel::platform::win {

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's texts end with a line break, which a message must not carry.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("Unknown error {} (os error {})", code, code);
  return fmt::format("{} (os error {})", util::path_to_utf8(std::filesystem::path(text)), code);
}

Error error(DWORD code) { return Error(error_text(code)); }

Error last_error() { return error(::GetLastError()); }

Result<std::wstring> process_sid_text(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return Err(last_error());
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Err(last_error());
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Err(last_error());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return Err(last_error());
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

namespace {

// The current user's SID in its text form ("S-1-5-21-…").
Result<std::wstring> own_sid_text() { return process_sid_text(::GetCurrentProcess()); }

}  // namespace

OwnerOnly::OwnerOnly(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnly::OwnerOnly(OwnerOnly&& other) noexcept
    : OwnerOnly(std::exchange(other.descriptor_, nullptr)) {
  other.attributes_.lpSecurityDescriptor = nullptr;
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

Result<OwnerOnly> OwnerOnly::make() {
  TRY_ASSIGN(std::wstring sid, own_sid_text());
  // A protected DACL ("P": nothing inherited from the parent) with one entry:
  // full access for the user, passed on to files and folders made inside.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return Err(last_error());
  }
  return OwnerOnly(descriptor);
}

}  // namespace korvel::platform::win
