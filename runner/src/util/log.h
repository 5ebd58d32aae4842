// The logging facade: leveled, structured events with a target per module.
//
//   namespace log = korvel::util::log;
//   constexpr std::string_view kTarget = "korvel::daemon::supervisor";
//   log::info(kTarget, "runner connected", {{"runner", runner_id}, {"attempt", n}});
//   log::warn(kTarget, fmt::format("skipping bad line in {}", util::quoted(path)));
//
// Events go through the process-wide filter to standard error (spdlog behind
// the scenes; nothing of it leaks into this header). Until init_logging() or
// install() runs, events are dropped. Tests install a CaptureSink.
// Everything here is thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace korvel::util::log {

enum class Level : unsigned char { kTrace, kDebug, kInfo, kWarn, kError };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);
// The five names in any letter case.
std::optional<Level> parse_level(std::string_view text);

// Which events pass: directives of the form `level` or `target=level`.
// A target directive applies to every target that starts with its text (the
// longest such directive wins); targets matched by none use the last bare
// level, or only error when no bare level was given.
class Filter {
 public:
  // Lets events at `level` and above through for every target.
  explicit Filter(Level level = Level::kInfo) : default_level_(level) {}

  // Parses a whole directive text strictly: every non-empty comma-separated
  // piece must be a valid directive.
  static Result<Filter> parse(std::string_view directives);

  // Parses leniently: invalid pieces are skipped, and for each one a line
  // "ignoring `piece`: reason" is added to `ignored` (without a newline).
  struct Lenient;
  static Lenient parse_lenient(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

  struct Directive {
    std::string target;  // empty for a bare level
    Level level;
  };
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::optional<Level> default_level_;  // unset: error only
  std::vector<Directive> directives_;   // target directives
  friend struct FilterParser;
};

struct Filter::Lenient {
  Filter filter;
  std::vector<std::string> ignored;
};

// A key=value pair of an event. Values are rendered with fmt (`{}`); an Error
// is rendered with its whole chain (`{:#}`).
struct Field {
  std::string_view key;  // must outlive the logging call (string literals do)
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const korvel::Error& e) : key(k), value(e.full()) {}
  template <typename T>
  requires(!std::convertible_to<const T&, std::string_view> && !std::same_as<T, korvel::Error>)
      Field(std::string_view k, const T& v)
      : key(k), value(fmt::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// True when an event at `level` for `target` would be written; use it to skip
// building expensive messages.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::kError, target, message, fields);
}

// A warning that a crowd of clients, or one client in a loop, can set off at
// will. The first is written at once; later ones within `interval` of the
// last one written are only counted, and the next one written after that
// carries the count of those left out as the field `repeated`.
class RateLimitedWarning {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  RateLimitedWarning(std::string_view target, std::chrono::steady_clock::duration interval,
                     Now now = {});
  RateLimitedWarning(const RateLimitedWarning&) = delete;
  RateLimitedWarning& operator=(const RateLimitedWarning&) = delete;

  void warn(std::string_view message, Fields fields = {});

 private:
  std::string target_;
  std::chrono::steady_clock::duration interval_;
  Now now_;
  std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by m_
  std::uint64_t left_out_ = 0;                                 // guarded by m_
};

// The program's logging set-up, done once per process; later calls do nothing.
// The filter comes from the environment variable SPDLOG_LEVEL when it is set
// and parses strictly; otherwise from `log_option` (the --log / KORVEL_LOG
// text) parsed leniently, each skipped piece reported as one line on standard
// error. Lines go to standard error, coloured only when it is a terminal and
// colour_from_env() allows it.
void init_logging(std::string_view log_option);

// Keeps a log file that standard error is appended to (the daemon's, when a
// service backend points its standard error there) within a size: once a
// line would take it past `max_bytes`, the file becomes "<name>.1" (older
// ones shift to ".2" … up to `keep`, the oldest dropped), a fresh file takes
// its place, and standard error is pointed at it. Rotated files older than
// `max_age` are removed at each rotation. Returns false, and keeps no file
// within a size any more, when standard error is not that file.
struct RotationOptions {
  std::uint64_t max_bytes = 10 * 1024 * 1024;
  unsigned keep = 5;
  std::chrono::seconds max_age = std::chrono::hours(24 * 14);
};
// What the rotation asks of the operating system (platform/stderr_file.h
// answers): whether standard error appends to the file at `path`, with its
// size; and pointing standard error at a fresh file there.
struct StderrFile {
  bool (*is_file)(const std::string& path, std::uint64_t& size) = nullptr;
  bool (*reopen)(const std::string& path) = nullptr;
};
bool rotate_stderr_log(const std::string& path, const StderrFile& os, RotationOptions options = {});

// The filter init_logging chooses: `env_filter` (the value of SPDLOG_LEVEL, when
// set) if it is valid UTF-8 and parses strictly, else `log_option` leniently.
Filter::Lenient resolve_filter(std::string_view log_option,
                               std::optional<std::string_view> env_filter);

// Colour is on unless NO_COLOR is set to a non-empty value.
bool colour_from_env();
// Colour for lines written to `out`: colour_from_env() and `out` a terminal.
bool colour_for(std::FILE* out);

// Replaces the process-wide output: lines to `out` (standard error unless a
// test passes a file), with or without colour, through `filter`.
void install(const Filter& filter, bool colour, std::FILE* out = stderr);
// After standard error was pointed elsewhere: its colour chosen again for
// what it is now (a log file gets none); the filter stays.
void recheck_colour();

// One event as a CaptureSink records it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // "INFO target: message key=value ..." (the written line without time stamp).
  std::string line() const;
  // The value of the first field named `key`, if any.
  std::optional<std::string> field(std::string_view key) const;
};

// Captures every event that passes its filter while it is alive, in place of
// the process-wide output; the previous output is restored on destruction.
// Capture sinks nest (the innermost one receives the events).
class CaptureSink {
 public:
  explicit CaptureSink(Filter filter = Filter(Level::kTrace));
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Record::line() of every record.
  std::vector<std::string> lines() const;
  // True when some line contains `needle`.
  bool contains(std::string_view needle) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<const void> previous_;
};

}  // namespace korvel::util::log
