// The Windows half's shared pieces: owned handles, the system's error texts
// and the owner-only security descriptor. Included by *_win.cpp files only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/result.h"

namespace korvel::platform::win {

// Closes the handle it owns; INVALID_HANDLE_VALUE and null both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// "<the system's text for code> (os error N)", the text from FormatMessageW
// (e.g. code 2 "The system cannot find the file specified. (os error 2)").
std::string error_text(DWORD code);
Error error(DWORD code);
// error(GetLastError()), read at the moment of the call.
Error last_error();

// The SID ("S-1-5-21-…") of the user whose token `process` (a handle with
// PROCESS_QUERY_LIMITED_INFORMATION) runs with.
Result<std::wstring> process_sid_text(HANDLE process);

// A security descriptor that grants the current user alone full access,
// protected from what the parent folder passes on, and inherited by what is
// created inside a folder that has it.
class OwnerOnly {
 public:
  static Result<OwnerOnly> make();
  OwnerOnly(OwnerOnly&& other) noexcept;
  OwnerOnly& operator=(OwnerOnly&&) = delete;
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  ~OwnerOnly();

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  explicit OwnerOnly(PSECURITY_DESCRIPTOR descriptor);
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace korvel::platform::win
