#include "platform/terminal.h"
#include "platform/unsupported.h"

// The console is the Windows half's to drive (its modes, its input records);
// until then nothing here claims a terminal.
namespace korvel::platform {

bool is_terminal(int) { return false; }
Status enable_raw_mode(int) { return Err(not_supported_yet("the console's raw mode")); }
Status disable_raw_mode() { return ok_status(); }
Result<TerminalSize> terminal_size(int) { return Err(not_supported_yet("the console's size")); }
Status write_all(int, std::string_view) { return Err(not_supported_yet("writing to the console")); }
Result<std::string> read_some(int, std::size_t) { return Err(not_supported_yet("reading the console")); }
void set_terminal_crash_restore(int, std::string_view) {}
void run_terminal_crash_restore() {}
Status redirect_stderr(const std::string&) { return Err(not_supported_yet("redirecting standard error")); }
void restore_stderr() {}
void stop_self() {}

Result<TerminalSignals> TerminalSignals::install() { return Err(not_supported_yet("console signals")); }
TerminalSignals::TerminalSignals(TerminalSignals&& o) noexcept : read_fd_(o.read_fd_) { o.read_fd_ = -1; }
TerminalSignals::~TerminalSignals() = default;
TerminalSignals::Caught TerminalSignals::take() { return {}; }

Result<WakeFd> WakeFd::create() { return Err(not_supported_yet("console wake-ups")); }
WakeFd::WakeFd(WakeFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
WakeFd::~WakeFd() = default;
void WakeFd::wake() const {}
void WakeFd::drain() const {}

Result<std::vector<bool>> wait_readable(std::span<const int>, std::optional<std::chrono::milliseconds>) {
  return Err(not_supported_yet("waiting on the console"));
}

std::string signal_text(int signal) { return "signal " + std::to_string(signal); }

}  // namespace korvel::platform
