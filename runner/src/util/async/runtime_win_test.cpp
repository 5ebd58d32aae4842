#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "util/async/runtime.h"
#include "util/log.h"

namespace korvel::async {
namespace {

// A read the system never completes: pending on a pipe whose writer stays
// open, through a handle of which another copy is open (as a child that
// inherited it would hold it), so closing the runtime's own handle does not
// call the read off. The runtime's shutdown waits for such an operation until
// its bound, says so, and returns; the read ends once the copies close.
TEST(RuntimeWin, AReadOnAHandleHeldElsewhereDoesNotHoldTheShutdownPastItsBound) {
  util::log::CaptureSink logs{util::log::Filter(util::log::Level::kWarn)};
  const std::wstring name = L"\\\\.\\pipe\\korvel-runtime-test-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64());
  HANDLE reader = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  HANDLE writer = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), reader, ::GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));

  Runtime rt(2);
  boost::asio::windows::stream_handle pipe(rt.context(), reader);
  std::array<char, 16> buffer{};
  pipe.async_read_some(boost::asio::buffer(buffer), [](boost::system::error_code, std::size_t) {});

  std::promise<void> shut;
  std::future<void> shut_down = shut.get_future();
  std::thread stopping([&] {
    rt.shutdown(std::chrono::milliseconds(0), std::chrono::milliseconds(200));
    shut.set_value();
  });
  // Far beyond the bound: only a shutdown that waits on the read gets here.
  const bool returned = shut_down.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::CloseHandle(copy);
  ::CloseHandle(writer);
  stopping.join();
  EXPECT_TRUE(returned) << "the shutdown waited for a read that the system never completed";
  EXPECT_TRUE(logs.contains("still waited for an operation of the system"))
      << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace korvel::async
