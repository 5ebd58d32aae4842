/*
 * Reads a signing key, checks a signature file against a payload, and compares the release named
 * in the signed comment with the announced one. The steps build on each other: parse_public_key
 * yields the key for verify_signature, whose returned comment is what check_signed_release should
 * be given. That last function compares text only, so a comment that has not been verified proves
 * nothing there.
 */
#include "service/signature.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "service/release_crypto.h"
#include "util/text.h"

namespace korvel::service {

namespace {

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line break adds no
  // empty line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<SigningKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(util::trim(text));
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  // Also catches empty input and a file with a second key line, so front() below always has a line
  // to return.
  if (lines.size() != 1) return Err(Error("a public key is one base64 line"));
  auto raw = decode_base64(util::trim(lines.front()));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is tested
  // first, so the indexing and the copies stay in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Err(Error("not an Ed25519 public key"));
  SigningKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.public_key.begin());
  return key;
}

Result<std::string> verify_signature(std::string_view payload, std::string_view signature_file,
                                     const SigningKey& key) {
  if (Status ready = release_crypto_ready(); !ready.ok()) return Err(std::move(ready).error());
  // Trailing blank lines are dropped so that extra line breaks at the end do not spoil the count
  // of four.
  std::vector<std::string_view> lines = lines_of(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Err(Error("malformed signature file"));
  auto sig = decode_base64(util::trim(lines[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which therefore
  // starts at offset 10.
  if (!sig || sig->size() != 74) return Err(Error("malformed signature line"));
  auto global = decode_base64(util::trim(lines[3]));
  if (!global || global->size() != kEd25519SignatureBytes)
    return Err(Error("malformed trusted-comment signature"));
  bool hashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!hashed && !legacy) return Err(Error("unsupported signature algorithm"));
  // The id only tells which key was meant and gives a clearer error; the proof is the signature
  // check below.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return Err(Error("signed with another key than the one this build trusts"));
  const std::uint8_t* signature = sig->data() + 10;

  std::array<std::uint8_t, kBlake2b512Bytes> digest{};
  const auto* message = reinterpret_cast<const std::uint8_t*>(payload.data());
  std::size_t message_len = payload.size();
  // For "ED" the signature covers the digest, so message is pointed at it. The digest is declared
  // outside this block because the pointer is used after it.
  if (hashed) {
    digest = blake2b_512(message, message_len);
    message = digest.data();
    message_len = digest.size();
  }
  if (!ed25519_verify(signature, message, message_len, key.public_key))
    return Err(Error("signature does not match the file"));

  std::string comment(lines[2].substr(kTrusted.size()));
  // The second signature covers the 64 signature bytes plus the comment without its prefix, which
  // ties the comment to this one payload signature. The 23 characters of
  // "timestamp:0\tfile:korvel" make 87 signed bytes.
  std::vector<std::uint8_t> signed_comment(signature, signature + kEd25519SignatureBytes);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(global->data(), signed_comment.data(), signed_comment.size(), key.public_key))
    return Err(Error("trusted comment signature does not match"));
  return comment;
}

Status check_signed_release(std::string_view trusted_comment, std::string_view version,
                            std::string_view target) {
  // Optional keeps a missing field apart from an empty one.
  std::optional<std::string_view> signed_version, signed_target;
  std::string_view rest = trusted_comment;
  while (true) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    // 8 and 7 are the lengths of the two prefixes, so "version:0.1.24" leaves "0.1.24". If a field
    // is repeated, the last one counts.
    if (field.starts_with("version:")) signed_version = field.substr(8);
    if (field.starts_with("target:")) signed_target = field.substr(7);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version || !signed_target)
    return Err(Error("the signature does not name the release it is for"));
  if (*signed_version != version || *signed_target != target)
    return Err(Error::format("the signature is for korvel {} ({}), not for the announced {} ({})",
                             *signed_version, *signed_target, version, target));
  return {};
}

}  // namespace korvel::service
