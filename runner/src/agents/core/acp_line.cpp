#include "agents/core/acp_line.h"

#include <fmt/format.h>

#include "util/async/blocking.h"
#include "util/json/dom.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::agent {

boost::asio::awaitable<AcpLine> read_acp_line(platform::PipeReader& pipe, std::string& buffer) {
  AcpLine out;
  for (;;) {
    auto r = co_await pipe.read_line(buffer, kAgentMaxLineBytes);
    if (!r.ok()) {
      out.kind = AcpLine::Kind::kReadError;
      out.error = r.error().full();
      co_return out;
    }
    if (*r == platform::LineRead::kEnd) {
      out.kind = AcpLine::Kind::kEnd;
      co_return out;
    }
    if (*r == platform::LineRead::kTruncated) {
      out.kind = AcpLine::Kind::kReadError;
      out.error = std::string(kAgentLineOverCap);
      co_return out;
    }
    if (!util::is_valid_utf8(buffer)) {
      // One bad byte costs its line, not the rest of the output.
      out.kind = AcpLine::Kind::kUnparsable;
      out.text = util::decode_utf8_lossy(std::string_view(buffer).substr(0, 200));
      out.error = fmt::format("invalid UTF-8 at byte {} of {}", util::valid_utf8_prefix(buffer),
                              buffer.size());
      co_return out;
    }
    std::string_view trimmed = util::trim(buffer);
    if (trimmed.empty()) continue;
    Result<nlohmann::json> parsed = Err(Error("not parsed"));
    if (trimmed.size() > kAcpOffloadedParseBytes) {
      // A large line is parsed on the blocking pool, so that it never holds
      // up the worker threads other runners share.
      auto parse = [trimmed] { return json::parse_tree(trimmed); };
      parsed = co_await async::spawn_blocking(std::move(parse));
    } else {
      parsed = json::parse_tree(trimmed);
    }
    if (!parsed.ok()) {
      out.kind = AcpLine::Kind::kUnparsable;
      out.text = std::string(trimmed);
      out.error = parsed.error().full();
      co_return out;
    }
    out.kind = AcpLine::Kind::kValue;
    out.value = std::move(*parsed);
    co_return out;
  }
}

void warn_acp_read_error(const AcpReaderTexts& texts, std::string_view error) {
  util::log::warn(texts.log_target, fmt::format("{} stdout read error: {}", texts.program, error));
}

void warn_acp_unparsable(const AcpReaderTexts& texts, std::string_view error,
                         std::string_view line) {
  // The line (and a parse error quoting it) is the agent's: escaped.
  util::log::warn(texts.log_target,
                  util::terminal_safe(fmt::format("{} emitted {} ({}): {}", texts.program,
                                                  texts.unparsable, error, line)));
}

}  // namespace korvel::agent
