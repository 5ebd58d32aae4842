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

// What a release's trusted comment must name besides minisign's own fields:
// tab-separated "key:value" fields "version:{v}" and "target:{t}", e.g.
// "timestamp:1700000000\tfile:korvel\tversion:0.1.24\ttarget:linux-x86_64".
// The signature covers the comment, so this binds the signed file to the one
// release it was made for: a validly signed older (or other platform's) build
// cannot be served under a newer announcement. Fails with "the signature does
// not name the release it is for" when either field is missing, and with "the
// signature is for korvel {v} ({t}), not for the announced {version}
// ({target})" when one differs.
Status check_signed_release(std::string_view trusted_comment, std::string_view version,
                            std::string_view target);

// The key update payloads must be signed with, fixed when the program is built.
std::string_view built_in_update_key();

}  // namespace korvel::service
