// Signing files the way releases are signed (minisign's format, Ed25519), with
// the test key pair whose public half the test build of korvel trusts. This
// secret key signs nothing but test fixtures.
#pragma once

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

inline constexpr std::string_view kTestUpdatePublicKey =
    "RWQYxHAFprsyN+XEsZoWlXJqrFXBJRHa5s8o927zDa6c4QLXuQKWDeZx";
inline constexpr std::string_view kTestUpdateSecretKey =
    "yjTXCupBR+7qZamBj36gxtwHqBqH5YRNyHW6IJZ3Ns7lxLGaFpVyaqxVwSUR2ubPKPdu8w2unOEC17kClg3mcQ==";
inline constexpr std::string_view kTestUpdateKeyId = "GMRwBaa7Mjc=";

inline std::vector<unsigned char> from_b64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

inline std::string to_b64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct SignOptions {
  bool prehashed = true;  // "ED" (BLAKE2b-512 of the file) rather than "Ed"
  std::string trusted_comment = "timestamp:0\tfile:korvel";
  std::string_view secret_key = kTestUpdateSecretKey;
  std::string_view key_id = kTestUpdateKeyId;
};

// The four-line signature file of `payload`.
inline std::string sign_release(std::string_view payload, const SignOptions& o = {}) {
  if (sodium_init() < 0) return {};
  std::vector<unsigned char> sk = from_b64(o.secret_key);
  std::vector<unsigned char> id = from_b64(o.key_id);
  std::array<unsigned char, 64> digest{};
  const auto* msg = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t msg_len = payload.size();
  if (o.prehashed) {
    crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
    msg = digest.data();
    msg_len = digest.size();
  }
  std::array<unsigned char, 74> line{};
  line[0] = 'E';
  line[1] = o.prehashed ? 'D' : 'd';
  std::memcpy(line.data() + 2, id.data(), 8);
  crypto_sign_detached(line.data() + 10, nullptr, msg, msg_len, sk.data());
  std::vector<unsigned char> global_msg(line.begin() + 10, line.end());
  global_msg.insert(global_msg.end(), o.trusted_comment.begin(), o.trusted_comment.end());
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());
  return "untrusted comment: signature from the test key\n" + to_b64(line.data(), line.size()) +
         "\ntrusted comment: " + o.trusted_comment + "\n" + to_b64(global.data(), global.size()) +
         "\n";
}

// The platform name a release of this build is announced and signed for.
#if defined(_WIN32)
inline constexpr std::string_view kReleaseTarget = "windows-x86_64";
#elif defined(__x86_64__)
inline constexpr std::string_view kReleaseTarget = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kReleaseTarget = "linux-aarch64";
#else
inline constexpr std::string_view kReleaseTarget = "linux-unknown";
#endif

// The signature file of `payload` as a release of `version` for this platform
// is signed: its trusted comment names both.
inline std::string sign_release_of(std::string_view payload, std::string_view version,
                                   SignOptions o = {}) {
  o.trusted_comment +=
      "\tversion:" + std::string(version) + "\ttarget:" + std::string(kReleaseTarget);
  return sign_release(payload, o);
}

}  // namespace korvel::testing
