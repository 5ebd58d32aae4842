/*
 * Holds the values parsed for one command and hands them out by argument id and type. The parser
 * side fills entries through slot and set_subcommand; the take functions then move values out and
 * delete the entry, so each argument can be taken once. Nearly all of them go through take_all,
 * which separates an absent argument from a type mismatch.
 */
#include "cli/matches.h"

#include <fmt/format.h>

#include "cli/fault.h"

namespace korvel::cli {

Error missing_argument_error(std::string_view id) {
  return Error::format("the following required argument was not provided: {}", id);
}

Error missing_subcommand_error() {
  return Error("a subcommand is required but one was not provided");
}

Error unrecognized_subcommand_error(std::string_view name) {
  return Error::format("the subcommand '{}' wasn't recognized", name);
}

// The entry is made on first use and returned again after that, so repeated uses of an argument
// collect in one place. The kind is set only when the entry is made.
MatchedArg& ArgMatches::slot(const ArgSpec& descr) {
  auto it = args_.find(descr.id);
  if (it == args_.end()) {
    it = args_.emplace(descr.id, MatchedArg{}).first;
    it->second.kind = descr.kind;
  }
  return it->second;
}

// The pointer is borrowed: taking the argument erases the entry it points to.
MatchedArg* ArgMatches::find(std::string_view id) {
  auto it = args_.find(id);
  return it == args_.end() ? nullptr : &it->second;
}

const MatchedArg* ArgMatches::find(std::string_view id) const {
  auto it = args_.find(id);
  return it == args_.end() ? nullptr : &it->second;
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  // The nested matches live on the heap because a class cannot hold itself by value. An earlier
  // subcommand is replaced.
  subcommand_ = SubcommandMatch{std::move(name), std::make_unique<ArgMatches>(std::move(matches))};
}

// No value means the argument has no entry; an empty vector means it has one without values.
template <typename T>
std::optional<std::vector<T>> ArgMatches::take_all(std::string_view id,
                                                   std::string_view type_name) {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  std::vector<T> out;
  out.reserve(it->second.values.size());
  for (Value& v : it->second.values) {
    T* typed = std::get_if<T>(&v);
    // A mismatch is a contradiction between the argument's definition and the code reading it, not
    // a user's mistake, so it does not become an ordinary error.
    if (!typed) {
      internal_fault(fmt::format(
          "argument `{}` was read as {} but its definition declares another type", id, type_name));
    }
    out.push_back(std::move(*typed));
  }
  // The values have been moved from, so the entry goes too, and a second take reports the argument
  // as absent.
  args_.erase(it);
  return out;
}

std::optional<std::string> ArgMatches::take_optional_text(std::string_view id) {
  auto all = take_all<std::string>(id, "text");
  // When there are several values the first one counts, and the others are dropped with the entry.
  if (!all || all->empty()) return std::nullopt;
  return std::move(all->front());
}

Result<std::string> ArgMatches::take_text(std::string_view id) {
  auto v = take_optional_text(id);
  if (!v) return missing_argument_error(id);
  return std::move(*v);
}

std::vector<std::string> ArgMatches::take_text_list(std::string_view id) {
  auto all = take_all<std::string>(id, "text");
  return all ? std::move(*all) : std::vector<std::string>{};
}

std::optional<std::filesystem::path> ArgMatches::take_optional_path(std::string_view id) {
  auto all = take_all<std::filesystem::path>(id, "path");
  if (!all || all->empty()) return std::nullopt;
  return std::move(all->front());
}

Result<std::filesystem::path> ArgMatches::take_path(std::string_view id) {
  auto v = take_optional_path(id);
  if (!v) return missing_argument_error(id);
  return std::move(*v);
}

// A flag without a value is reported as missing, not read as false. The last value wins here,
// unlike in the other single-value functions.
Result<bool> ArgMatches::take_flag(std::string_view id) {
  auto all = take_all<bool>(id, "flag");
  if (!all || all->empty()) return missing_argument_error(id);
  return all->back();
}

std::optional<std::uint64_t> ArgMatches::take_optional_u64(std::string_view id) {
  auto all = take_all<std::uint64_t>(id, "unsigned 64-bit integer");
  if (!all || all->empty()) return std::nullopt;
  return all->front();
}

Result<std::uint64_t> ArgMatches::take_u64(std::string_view id) {
  auto v = take_optional_u64(id);
  if (!v) return missing_argument_error(id);
  return *v;
}

std::optional<std::uint32_t> ArgMatches::take_optional_u32(std::string_view id) {
  auto all = take_all<std::uint32_t>(id, "unsigned 32-bit integer");
  if (!all || all->empty()) return std::nullopt;
  return all->front();
}

Result<util::Uuid> ArgMatches::take_uuid(std::string_view id) {
  auto all = take_all<util::Uuid>(id, "UUID");
  if (!all || all->empty()) return missing_argument_error(id);
  return all->front();
}

// Returns the position of the chosen value, not its text.
std::optional<std::size_t> ArgMatches::take_enum(std::string_view id) {
  auto all = take_all<EnumValue>(id, "enumeration");
  if (!all || all->empty()) return std::nullopt;
  return all->front().index;
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!subcommand_) return std::nullopt;
  SubcommandMatch sub = std::move(*subcommand_);
  // Moving from an optional leaves it engaged, so without the reset a second call would return an
  // emptied subcommand.
  subcommand_.reset();
  return std::make_pair(std::move(sub.name), std::move(*sub.matches));
}

// Borrowed like the result of find, and null once the subcommand has been taken.
const std::string* ArgMatches::subcommand_name() const {
  return subcommand_ ? &subcommand_->name : nullptr;
}

}  // namespace korvel::cli
