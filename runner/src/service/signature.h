// Ed25519 signatures in the minisign format, which is what release files are
// signed with: a public key line ("Ed", an 8-byte key id, the 32-byte key,
// base64) and a signature file of four lines:
//
//   untrusted comment: <anything>
//   base64("Ed" or "ED", key id, 64-byte signature of the file, or of its
//          BLAKE2b-512 digest for "ED")
//   trusted comment: <text>
//   base64(64-byte signature of the signature bytes followed by the text)
//
// Both signatures must hold, with the key id of the key we trust.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::service {

struct SigningKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key: its base64 line alone, or a whole key file whose first
// line is an untrusted comment.
Result<SigningKey> parse_public_key(std::string_view text);

// Checks `signature_file` over `payload`; returns the trusted comment.
Result<std::string> verify_signature(std::string_view payload, std::string_view signature_file,
                                     const SigningKey& key);

// The key update payloads must be signed with, fixed when the program is built.
std::string_view built_in_update_key();

}  // namespace korvel::service
