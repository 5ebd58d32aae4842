// Limiting what a program the tests start inherits to the handles meant for
// it. A test binary starts programs from several threads at once (the code
// under test on its runtime's threads, the fixture on the test's): a program
// started with every inheritable handle would take along the pipe ends that
// another start has just made inheritable, and hold that pipe open for as
// long as it runs.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::testing {

class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
      fail("InitializeProcThreadAttributeList");
    list_ = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      fail("UpdateProcThreadAttribute");
    }
  }
  ~InheritOnly() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  // For CreateProcessW's STARTUPINFOEXW, with EXTENDED_STARTUPINFO_PRESENT.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: error " +
                             std::to_string(::GetLastError()));
  }
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace korvel::testing
