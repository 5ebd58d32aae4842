#include "agents/core/stream_json_reader.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/text.h"

namespace korvel::agent {

namespace {
// How much of an over-long line the warning shows.
constexpr std::size_t kLoggedPrefixBytes = 1024;
}  // namespace

boost::asio::awaitable<Result<bool>> next_stream_json_line(platform::PipeReader& pipe,
                                                           std::string& line,
                                                           const StreamJsonReaderTexts& texts) {
  for (;;) {
    Result<platform::LineRead> r = co_await pipe.read_line(line, kAgentMaxLineBytes);
    if (!r.ok()) co_return Err(std::move(r).error());
    if (*r == platform::LineRead::kEnd) co_return false;
    if (*r == platform::LineRead::kTruncated) co_return Err(Error(std::string(kAgentLineOverCap)));
    if (!util::is_valid_utf8(line)) {
      warn_unparsable_line(
          texts,
          Error(fmt::format("invalid UTF-8 at byte {} of {}", util::valid_utf8_prefix(line),
                            line.size())),
          util::decode_utf8_lossy(util::cut_at_char_boundary(line, kLoggedPrefixBytes)));
      continue;
    }
    std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) continue;
    if (trimmed.size() != line.size()) line = std::string(trimmed);
    co_return true;
  }
}

void warn_unparsable_line(const StreamJsonReaderTexts& texts, const Error& error,
                          std::string_view line) {
  // The line (and a parse error quoting it) is the agent's: escaped.
  util::log::warn(texts.log_target,
                  util::terminal_safe(fmt::format("{} emitted unparsable {} ({:#}): {}",
                                                  texts.program, texts.format, error, line)));
}

void warn_stdout_read_error(const StreamJsonReaderTexts& texts, const Error& error) {
  util::log::warn(texts.log_target,
                  fmt::format("{} stdout read error: {:#}", texts.program, error));
}

}  // namespace korvel::agent
