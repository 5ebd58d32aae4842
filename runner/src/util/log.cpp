#include "util/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "util/path_text.h"
#include "util/text.h"

namespace korvel::util::log {

// ---------------------------------------------------------------------------
// Levels and filters

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "error";
}

namespace {

std::string_view upper_level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "ERROR";
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (Level l : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (lower == level_name(l)) return l;
  }
  return std::nullopt;
}

struct FilterParser {
  static Result<Filter::Directive> directive(std::string_view piece) {
    const auto level_of = [](std::string_view text) -> Result<Level> {
      if (auto l = parse_level(text)) return *l;
      return Err(Error(
          fmt::format("unknown level `{}` (expected trace, debug, info, warn or error)", text)));
    };
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      TRY_ASSIGN(Level l, level_of(piece));
      return Filter::Directive{"", l};
    }
    std::string_view target = util::trim(piece.substr(0, eq));
    if (target.empty()) return Err(Error("missing target before `=`"));
    if (!std::all_of(target.begin(), target.end(), is_target_char)) {
      return Err(Error(fmt::format("invalid target `{}`", target)));
    }
    TRY_ASSIGN(Level l, level_of(util::trim(piece.substr(eq + 1))));
    return Filter::Directive{std::string(target), l};
  }

  static void add(Filter& f, Filter::Directive d) {
    if (d.target.empty()) {
      f.default_level_ = d.level;
      return;
    }
    for (auto& existing : f.directives_) {
      if (existing.target == d.target) {
        existing.level = d.level;
        return;
      }
    }
    f.directives_.push_back(std::move(d));
  }

  // Calls `fn(piece)` for each non-empty comma-separated piece, trimmed.
  template <typename Fn>
  static void for_each_piece(std::string_view text, Fn&& fn) {
    while (true) {
      const std::size_t comma = text.find(',');
      std::string_view piece = util::trim(text.substr(0, comma));
      if (!piece.empty()) fn(piece);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }

  static Filter empty() {
    Filter f;
    f.default_level_.reset();
    return f;
  }
};

Result<Filter> Filter::parse(std::string_view directives) {
  Filter f = FilterParser::empty();
  std::optional<Error> failure;
  bool any = false;
  FilterParser::for_each_piece(directives, [&](std::string_view piece) {
    if (failure) return;
    auto d = FilterParser::directive(piece);
    if (!d.ok()) {
      failure = std::move(d).error();
      return;
    }
    any = true;
    FilterParser::add(f, std::move(d).value());
  });
  if (failure) return Err(std::move(*failure));
  if (!any) return Err(Error("no filter directives"));
  return f;
}

Filter::Lenient Filter::parse_lenient(std::string_view directives) {
  Lenient out{FilterParser::empty(), {}};
  FilterParser::for_each_piece(directives, [&](std::string_view piece) {
    auto d = FilterParser::directive(piece);
    if (!d.ok()) {
      out.ignored.push_back(fmt::format("ignoring `{}`: {}", piece, d.error().message()));
      return;
    }
    FilterParser::add(out.filter, std::move(d).value());
  });
  return out;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  const Level threshold = best ? best->level : default_level_.value_or(Level::kError);
  return level >= threshold;
}

// ---------------------------------------------------------------------------
// Events

namespace {

// A field value is written bare when that cannot be misread, otherwise in the
// quoted form.
void append_value(std::string& out, std::string_view value) {
  bool plain = !value.empty() && is_valid_utf8(value);
  for (std::size_t pos = 0; plain && pos < value.size();) {
    DecodedChar d = decode_utf8_at(value, pos);
    const char32_t c = d.code_point;
    if (c == '"' || c == '\\' || c == '=' || is_control(c) || is_white_space(c)) plain = false;
    pos += d.length;
  }
  if (plain) {
    out.append(value);
  } else {
    out += quoted(value);
  }
}

// A message can carry text from outside (a cloud reply, an agent's output):
// its control characters, line feed included, are escaped here, once for
// every sink, so a log read in a terminal (`tail -f daemon.log`) cannot be
// retitled, cleared or given forged lines.
void append_message(std::string& out, std::string_view message) {
  const bool plain = std::all_of(message.begin(), message.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7F) || c == '\t';
  });
  if (plain) {
    out.append(message);
  } else {
    out += terminal_safe_line(message);
  }
}

template <typename FieldRange>
std::string compose(std::string_view target, std::string_view message, const FieldRange& fields) {
  std::string out;
  out.reserve(target.size() + message.size() + 2 + fields.size() * 16);
  out.append(target);
  out += ": ";
  append_message(out, message);
  for (const auto& f : fields) {
    out += ' ';
    if constexpr (std::is_same_v<std::decay_t<decltype(f)>, Field>) {
      out.append(f.key);
      out += '=';
      append_value(out, f.value);
    } else {
      out.append(f.first);
      out += '=';
      append_value(out, f.second);
    }
  }
  return out;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    default:
      return Level::kError;
  }
}

// "%*" in the line pattern: our level names, upper case, right-aligned in 5.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = upper_level_name(from_spdlog(msg.level));
    for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

}  // namespace

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

// What events go to; replaced whole, never changed once published.
struct Output {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;       // the real output, or
  std::shared_ptr<CaptureSink::State> capture;  // a test's capture
};

std::atomic<std::shared_ptr<const Output>>& current_output() {
  static std::atomic<std::shared_ptr<const Output>> output;
  return output;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  auto out = current_output().load(std::memory_order_acquire);
  return out && out->filter.enabled(level, target);
}

namespace {

// The log file standard error appends to, while it is kept within a size.
struct Rotation {
  std::mutex m;
  bool active = false;      // guarded by m
  std::string path;         // guarded by m
  RotationOptions options;  // guarded by m
  StderrFile os;            // guarded by m
  std::uint64_t size = 0;   // guarded by m
};

Rotation& rotation() {
  static Rotation r;
  return r;
}

// The time stamp and level in front of each line.
constexpr std::uint64_t kLinePrefixBytes = 36;

// Moves the file itself aside, then shifts "<path>.N" up by one (dropping
// the last) and names it ".1", and points standard error at a fresh file.
// Errors leave the old file in use: losing log lines is worse than a long
// file. The file itself moves first: a reader that holds it without delete
// sharing (Get-Content -Wait on Windows) makes its rename fail, and each
// try would otherwise shift the older files once more and drop the oldest.
void rotate_now(Rotation& r) {
  namespace fs = std::filesystem;
  const auto numbered = [&](unsigned n) {
    return path_from_utf8(r.path + "." + std::to_string(n));
  };
  const fs::path live = path_from_utf8(r.path);
  std::error_code ec;
  if (r.options.keep == 0) {
    fs::remove(live, ec);
    if (ec) return;
  } else {
    // Named ".1" only once the older ones have made room.
    const fs::path moving = path_from_utf8(r.path + ".rotating");
    const auto shift_in = [&] {
      std::error_code shifted;
      fs::remove(numbered(r.options.keep), shifted);
      for (unsigned n = r.options.keep; n > 1; --n)
        fs::rename(numbered(n - 1), numbered(n), shifted);
      fs::rename(moving, numbered(1), shifted);
      return !shifted;
    };
    // One a former try moved but could not name goes first, or the rename
    // below would put the file itself over it.
    if (fs::exists(fs::symlink_status(moving, ec)) && !shift_in()) return;
    fs::rename(live, moving, ec);
    // A file somebody removed has nothing to keep: a fresh one is made.
    if (!ec) {
      shift_in();
    } else if (fs::exists(fs::symlink_status(live, ec))) {
      return;
    }
  }
  std::fflush(stderr);
  if (!r.os.reopen(r.path)) return;
  r.size = 0;
  const auto now = fs::file_time_type::clock::now();
  for (unsigned n = 1; n <= r.options.keep; ++n) {
    const fs::file_time_type written = fs::last_write_time(numbered(n), ec);
    if (!ec && now - written > r.options.max_age) fs::remove(numbered(n), ec);
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto out = current_output().load(std::memory_order_acquire);
  if (!out || !out->filter.enabled(level, target)) return;
  if (out->capture) {
    Record r{level, std::string(target), std::string(message), {}};
    r.fields.reserve(fields.size());
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
    std::lock_guard lock(out->capture->mu);
    out->capture->records.push_back(std::move(r));
    return;
  }
  // spdlog reports its own failures through its error handler, never by
  // throwing out of log(); keep it that way for callers.
  const std::string line = compose(target, message, fields);
  Rotation& r = rotation();
  std::unique_lock lock(r.m);
  if (r.active) {
    const std::uint64_t bytes = line.size() + kLinePrefixBytes;
    if (r.size > 0 && r.size + bytes > r.options.max_bytes) rotate_now(r);
    r.size += bytes;
  } else {
    lock.unlock();
  }
  out->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

bool rotate_stderr_log(const std::string& path, const StderrFile& os, RotationOptions options) {
  {
    std::lock_guard lock(rotation().m);
    rotation().active = false;
  }
  std::uint64_t size = 0;
  if (!os.is_file || !os.reopen || !os.is_file(path, size)) return false;
  Rotation& r = rotation();
  std::lock_guard lock(r.m);
  r.active = true;
  r.path = path;
  r.options = options;
  r.os = os;
  r.size = size;
  return true;
}

RateLimitedWarning::RateLimitedWarning(std::string_view target,
                                       std::chrono::steady_clock::duration interval, Now now)
    : target_(target), interval_(interval), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void RateLimitedWarning::warn(std::string_view message, Fields fields) {
  std::uint64_t left_out = 0;
  {
    const auto now = now_();
    std::lock_guard lock(m_);
    if (last_ && now - *last_ < interval_) {
      ++left_out_;
      return;
    }
    last_ = now;
    left_out = std::exchange(left_out_, 0);
  }
  if (left_out == 0) {
    write(Level::kWarn, target_, message, fields);
    return;
  }
  std::vector<Field> all(fields.begin(), fields.end());
  all.emplace_back("repeated", left_out);
  auto out = current_output().load(std::memory_order_acquire);
  if (!out || !out->filter.enabled(Level::kWarn, target_)) return;
  // Fields is an initializer list; pass the longer list through a line of our own.
  if (out->capture) {
    Record r{Level::kWarn, target_, std::string(message), {}};
    for (const auto& f : all) r.fields.emplace_back(std::string(f.key), f.value);
    std::lock_guard lock(out->capture->mu);
    out->capture->records.push_back(std::move(r));
    return;
  }
  write(Level::kWarn, target_, compose("", message, all).substr(2));
}

// ---------------------------------------------------------------------------
// Set-up

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !is_valid_utf8(v);
}

bool colour_for(std::FILE* out) {
  return colour_from_env() && out != nullptr && ::isatty(::fileno(out)) == 1;
}

void install(const Filter& filter, bool colour, std::FILE* out) {
  using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  auto sink =
      std::make_shared<Sink>(out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                               std::string("\n"));
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("korvel", std::move(sink));
  logger->set_level(spdlog::level::trace);  // the facade's filter decides
  logger->flush_on(spdlog::level::trace);
  auto output = std::make_shared<const Output>(Output{filter, std::move(logger), nullptr});
  current_output().store(std::move(output), std::memory_order_release);
}

void recheck_colour() {
  std::shared_ptr<const Output> out = current_output().load(std::memory_order_acquire);
  if (!out || out->capture) return;
  install(out->filter, colour_for(stderr));
}

Filter::Lenient resolve_filter(std::string_view log_option,
                               std::optional<std::string_view> env_filter) {
  // The facility's own variable wins when it holds a valid filter.
  if (env_filter && is_valid_utf8(*env_filter)) {
    if (auto f = Filter::parse(*env_filter); f.ok()) return {std::move(f).value(), {}};
  }
  return Filter::parse_lenient(log_option);
}

void init_logging(std::string_view log_option) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  std::optional<std::string_view> env;
  if (const char* v = std::getenv("SPDLOG_LEVEL")) env = v;
  Filter::Lenient chosen = resolve_filter(log_option, env);
  for (const auto& line : chosen.ignored) std::fprintf(stderr, "%s\n", line.c_str());
  install(chosen.filter, colour_for(stderr));
}

// ---------------------------------------------------------------------------
// Capture

std::string Record::line() const {
  std::string out(upper_level_name(level));
  out += ' ';
  out += compose(target, message, fields);
  return out;
}

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

CaptureSink::CaptureSink(Filter filter) : state_(std::make_shared<State>()) {
  auto output = std::make_shared<const Output>(Output{std::move(filter), nullptr, state_});
  previous_ = current_output().exchange(std::move(output), std::memory_order_acq_rel);
}

CaptureSink::~CaptureSink() {
  current_output().store(std::static_pointer_cast<const Output>(previous_),
                         std::memory_order_release);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mu);
  out.reserve(state_->records.size());
  for (const auto& r : state_->records) out.push_back(r.line());
  return out;
}

bool CaptureSink::contains(std::string_view needle) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [&](const Record& r) { return r.line().find(needle) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace korvel::util::log
