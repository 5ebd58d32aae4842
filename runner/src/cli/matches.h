// The parse result of one command: the typed values of its arguments by id and
// the chosen subcommand with its own result. Reading operations take values
// out by id with the type their definition declared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::cli {

// The index of a value in its argument's possible-value list.
struct EnumValue {
  std::size_t index = 0;
  bool operator==(const EnumValue&) const = default;
};

using Value = std::variant<bool, std::string, std::filesystem::path, std::uint32_t, std::uint64_t,
                           util::Uuid, EnumValue>;

enum class ValueSource : std::uint8_t { Default, Env, CommandLine };

struct MatchedArg {
  ValueKind kind = ValueKind::Text;
  ValueSource source = ValueSource::Default;
  std::vector<Value> values;
};

// The reader errors; after a successful parse with the same definitions they
// cannot occur.
Error missing_argument_error(std::string_view id);
Error missing_subcommand_error();
Error unrecognized_subcommand_error(std::string_view name);

class ArgMatches;

struct SubcommandMatch {
  std::string name;
  std::unique_ptr<ArgMatches> matches;
};

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  // Parser side.
  MatchedArg& slot(const ArgSpec& descr);
  MatchedArg* find(std::string_view id);
  const MatchedArg* find(std::string_view id) const;
  void set_subcommand(std::string name, ArgMatches matches);

  bool contains(std::string_view id) const { return find(id) != nullptr; }

  // Reading side. The required forms fail with the missing-argument error; a
  // stored value of another type than asked for is a defect of the program.
  Result<std::string> take_text(std::string_view id);
  std::optional<std::string> take_optional_text(std::string_view id);
  std::vector<std::string> take_text_list(std::string_view id);
  Result<std::filesystem::path> take_path(std::string_view id);
  std::optional<std::filesystem::path> take_optional_path(std::string_view id);
  Result<bool> take_flag(std::string_view id);
  Result<std::uint64_t> take_u64(std::string_view id);
  std::optional<std::uint64_t> take_optional_u64(std::string_view id);
  std::optional<std::uint32_t> take_optional_u32(std::string_view id);
  Result<util::Uuid> take_uuid(std::string_view id);
  // The index into the argument's possible values, or none when absent.
  std::optional<std::size_t> take_enum(std::string_view id);

  // Takes the chosen subcommand out; none when there is none.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();
  const std::string* subcommand_name() const;

 private:
  template <typename T>
  std::optional<std::vector<T>> take_all(std::string_view id, std::string_view type_name);

  std::map<std::string, MatchedArg, std::less<>> args_;
  std::optional<SubcommandMatch> subcommand_;
};

}  // namespace korvel::cli
