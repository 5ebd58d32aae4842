#include "service/signature.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "util/text.h"

namespace korvel::service {

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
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
  if (lines.size() != 1) return Err(Error("a public key is one base64 line"));
  auto raw = from_base64(util::trim(lines.front()));
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Err(Error("not an Ed25519 public key"));
  SigningKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.public_key.begin());
  return key;
}

Result<std::string> verify_signature(std::string_view payload, std::string_view signature_file,
                                     const SigningKey& key) {
  if (!sodium_ready()) return Err(Error("the signature library could not be initialised"));
  std::vector<std::string_view> lines = lines_of(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Err(Error("malformed signature file"));
  auto sig = from_base64(util::trim(lines[1]));
  if (!sig || sig->size() != 74) return Err(Error("malformed signature line"));
  auto global = from_base64(util::trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return Err(Error("malformed trusted-comment signature"));
  bool hashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!hashed && !legacy) return Err(Error("unsupported signature algorithm"));
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return Err(Error("signed with another key than the one this build trusts"));
  const std::uint8_t* signature = sig->data() + 10;

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t message_len = payload.size();
  if (hashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(signature, message, message_len, key.public_key.data()) != 0)
    return Err(Error("signature does not match the file"));

  std::string comment(lines[2].substr(kTrusted.size()));
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return Err(Error("trusted comment signature does not match"));
  return comment;
}

Status check_signed_release(std::string_view trusted_comment, std::string_view version,
                            std::string_view target) {
  std::optional<std::string_view> signed_version, signed_target;
  std::string_view rest = trusted_comment;
  while (true) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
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
