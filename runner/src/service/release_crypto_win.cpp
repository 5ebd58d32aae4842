#include "platform/unsupported.h"
#include "service/release_crypto.h"

// libsodium is not part of the Windows build yet: every release check fails
// at its first step, so no unverified file is ever taken for a verified one.
namespace korvel::service {

Status release_crypto_ready() { return Err(platform::not_supported_yet("verifying a release signature")); }

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view) { return std::nullopt; }

std::array<std::uint8_t, kBlake2b512Bytes> blake2b_512(const std::uint8_t*, std::size_t) { return {}; }

bool ed25519_verify(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::array<std::uint8_t, 32>&) {
  return false;
}

}  // namespace korvel::service
