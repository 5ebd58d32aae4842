// How every reader of the pipe's frames words its faults.
#pragma once

#include "util/json/decoder.h"

namespace korvel::ipc {

// Null is named "unit value" and a found float is written in plain decimal
// ("floating point `5.0`"), as the request decoding's messages give them; the
// replies are read with the same rules.
inline constexpr json::DecodeOptions kPipeDecodeOptions{.found = json::FoundStyle::kUnitValue};

}  // namespace korvel::ipc
