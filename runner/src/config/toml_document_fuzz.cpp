// libFuzzer target of the TOML reader that every configuration, credentials
// and manifest file goes through: the text as read, guard and toml++ together,
// and then every value of what it read, as the record readers visit them.
// Built with KORVEL_FUZZ in the ASan + UBSan tree, where reaching one of the
// library's unreachable branches, or reading out of bounds, is a crash:
//
//   cmake -DKORVEL_FUZZ=ON build-asan
//   cmake --build build-asan --target korvel_config_fuzz
//   mkdir -p /tmp/toml-corpus
//   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
//     build-asan/runner/src/config/korvel_config_fuzz -max_total_time=600 \
//     -dict=runner/src/config/testdata/toml.dict /tmp/toml-corpus runner/src/config/testdata
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/toml_document.h"

namespace {

using korvel::config::detail::DocValue;
using korvel::config::detail::ValueKind;

void visit(const DocValue& value, int depth) {
  (void)value.describe();
  (void)value.position_suffix();
  if (depth > 64) return;
  switch (value.kind()) {
    case ValueKind::String:
      (void)value.as_string();
      break;
    case ValueKind::Integer:
      (void)(value.integer_is_negative() ? static_cast<std::uint64_t>(value.integer_signed())
                                         : value.integer_unsigned());
      break;
    case ValueKind::Array:
      for (const DocValue& element : value.elements()) visit(element, depth + 1);
      break;
    case ValueKind::Table:
      for (const DocValue::Entry& entry : value.entries()) visit(entry.value, depth + 1);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = korvel::config::detail::TomlDocument::parse(text);
  if (doc.ok()) visit(doc->root(), 0);
  return 0;
}
