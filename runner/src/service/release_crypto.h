// The primitives the release signature check is made of, from libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvel::service {

inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kBlake2b512Bytes = 64;

// Fails when the library cannot be used.
Status release_crypto_ready();

// Standard base64 (with padding); nothing when `text` is not that.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

std::array<std::uint8_t, kBlake2b512Bytes> blake2b_512(const std::uint8_t* message,
                                                       std::size_t length);

// True when `signature` (64 bytes) is `key`'s Ed25519 signature of the message.
bool ed25519_verify(const std::uint8_t* signature, const std::uint8_t* message, std::size_t length,
                    const std::array<std::uint8_t, 32>& key);

}  // namespace korvel::service
