#include "cloud/protocol_decode.h"

namespace korvel::cloud::detail {

Status decode_optional_object(json::Decoder& d, std::optional<nlohmann::json>& out) {
  bool present = false;
  nlohmann::json value;
  TRY(d.option(present, [&value](json::Decoder& inner) -> Status {
    if (inner.reader().peek_kind() != json::Peek::kObject) {
      return Err(inner.invalid_type_here("a map"));
    }
    return json::decode_json(inner, value);
  }));
  if (present) {
    out = std::move(value);
  } else {
    out.reset();
  }
  return {};
}

}  // namespace korvel::cloud::detail
