// The canonical text form of a parsed command line, one line per record:
//   { command: Some(runner { command: add { url: None, project: "ENG", ... } }),
//     config_dir: None, data_dir: None, log: "info" }
// Texts and paths are quoted as util::quoted does, enumerations show their
// command-line names, a chosen subcommand shows its name before its record.
// Used to compare parse results in tests and in debug output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/record.h"
#include "cli/value_enums.h"
#include "config/agent_kind.h"
#include "config/clean_mode.h"
#include "util/path_text.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::cli {

namespace record_text_detail {

inline void append(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void append(std::string& out, const std::string& v) { out += util::quoted(v); }
inline void append(std::string& out, const std::filesystem::path& v) {
  out += util::quoted(util::path_to_utf8(v));
}
inline void append(std::string& out, std::uint32_t v) { out += std::to_string(v); }
inline void append(std::string& out, std::uint64_t v) { out += std::to_string(v); }
inline void append(std::string& out, const util::Uuid& v) { out += v.to_string(); }
inline void append(std::string& out, config::AgentKind v) {
  out.append(agent_kind_possible_value(v).name);
}
inline void append(std::string& out, config::CleanMode v) {
  out.append(clean_mode_possible_value(v).name);
}

template <typename T>
void append(std::string& out, const std::optional<T>& v);
template <typename T>
void append(std::string& out, const std::vector<T>& v);
template <typename... Ts>
void append(std::string& out, const std::variant<Ts...>& v);
template <CliRecord T>
void append(std::string& out, const T& record);

template <typename T>
void append(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, *v);
  out += ')';
}

template <typename T>
void append(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    append(out, v[i]);
  }
  out += ']';
}

template <typename... Ts>
void append(std::string& out, const std::variant<Ts...>& v) {
  std::visit(
      [&](const auto& alt) {
        out.append(std::decay_t<decltype(alt)>::kCommand);
        out += ' ';
        append(out, alt);
      },
      v);
}

template <CliRecord T>
void append(std::string& out, const T& record) {
  std::string_view names = T::kFieldNames;
  if (names.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          std::size_t comma = names.find(',');
          std::string_view name = names.substr(0, comma);
          names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
          while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
          if (!first) out += ", ";
          first = false;
          out.append(name);
          out += ": ";
          append(out, f);
        };
        (one(field), ...);
        (void)one;  // records without fields
      },
      record.fields());
  out += " }";
}

}  // namespace record_text_detail

template <typename T>
std::string record_text(const T& value) {
  std::string out;
  record_text_detail::append(out, value);
  return out;
}

}  // namespace korvel::cli
