/*
 * Wraps libsodium for checking release signatures; release_crypto_ready must succeed before the
 * others are used, as they report no initialisation failure themselves.
 */
#include "service/release_crypto.h"

#include <sodium.h>

namespace korvel::service {

static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);
static_assert(kBlake2b512Bytes == crypto_generichash_BYTES_MAX);

Status release_crypto_ready() {
  // sodium_init gives 1 when already initialised, so only a negative result fails; the static
  // keeps the first result, even a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Err(Error("the signature library could not be initialised"));
  return ok_status();
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Always room enough: four characters give at most three bytes, so "QUJD" fills 3 of 4.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  // With no ignore set and no end pointer, a trailing newline fails the decode.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::array<std::uint8_t, kBlake2b512Bytes> blake2b_512(const std::uint8_t* message,
                                                       std::size_t length) {
  std::array<std::uint8_t, kBlake2b512Bytes> digest{};
  crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
  return digest;
}

bool ed25519_verify(const std::uint8_t* signature, const std::uint8_t* message, std::size_t length,
                    const std::array<std::uint8_t, 32>& key) {
  // No signature length is passed: the caller must supply 64 readable bytes.
  return crypto_sign_verify_detached(signature, message, length, key.data()) == 0;
}

}  // namespace korvel::service
