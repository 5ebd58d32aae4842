/*
 * Builds argument records from snake_case ids and looks up arguments and subcommands by name in a
 * CommandSpec. Lookups scan the vectors in order, so the first of two equal names wins, and give
 * nullptr when nothing matches. The pointers they return lead into those vectors, so do not hold
 * one across a later add.
 */
#include "cli/grammar.h"

namespace korvel::cli {

std::string long_name_of(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string value_name_of(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

ArgSpec option(std::string_view id, ValueKind kind) {
  ArgSpec a;
  a.id = std::string(id);
  a.long_name = long_name_of(id);
  a.value_name = value_name_of(id);
  a.kind = kind;
  return a;
}

ArgSpec flag(std::string_view id) {
  ArgSpec a;
  a.id = std::string(id);
  a.long_name = long_name_of(id);
  a.kind = ValueKind::Flag;
  return a;
}

ArgSpec positional(std::string_view id, ValueKind kind) {
  ArgSpec a;
  a.id = std::string(id);
  a.value_name = value_name_of(id);
  a.kind = kind;
  return a;
}

const ArgSpec* CommandSpec::find_arg(std::string_view id) const {
  for (const ArgSpec& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_long(std::string_view long_name) const {
  for (const ArgSpec& a : args) {
    // A positional has an empty long name, so an empty search must not match it.
    if (!a.long_name.empty() && a.long_name == long_name) return &a;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_short(char c) const {
  for (const ArgSpec& a : args) {
    // '\0' marks an argument without a short name.
    if (a.short_name != '\0' && a.short_name == c) return &a;
  }
  return nullptr;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view n) const {
  for (const CommandSpec& s : subcommands) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

}  // namespace korvel::cli
