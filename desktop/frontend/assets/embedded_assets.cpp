/*
 * Finds a stored file by its key and decompresses it into a new string. A key that is not found
 * and a stream that does not decode both end as an empty optional, so the caller cannot tell them
 * apart. The table generator calls the same hash_key when it lays out the slots, which ties
 * generated tables to the hashing here.
 */
#include "desktop/frontend/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

#include "desktop/frontend/assets/siphash.h"

namespace korvel::frontend_assets {

// Uses 96 of the 128 bits: both halves of h1 and the low half of h2. An h1 of 0x1111111122222222
// gives 0x11111111, then 0x22222222. Changing the split makes tables generated earlier unusable.
KeyHashes hash_key(std::string_view key, std::uint64_t hash_key) {
  SipHash128 h = siphash13_128(0, hash_key, key);
  return KeyHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

namespace {

// Lets unique_ptr free the decoder on every return path.
struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::string> decompress_brotli(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  // Most files compress to less than they are; the stream's length is a cheap
  // first guess that saves the early regrowths.
  out.reserve(stream.size());
  std::array<std::uint8_t, 4096> chunk;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  // The input pointer and count carry over between passes, while the output window starts afresh.
  // A file of 10000 bytes needs at least three passes.
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    // Appended before the result is looked at, since the successful last pass can deliver bytes
    // too.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes behind the end of the stream mean the entry is not what the
        // generator wrote.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short: all input was given
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    // Reached only if the decoder returns a value outside the four cases; the continue above goes
    // to the for loop.
    return std::nullopt;
  }
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const auto* entry = table_.assets.find(key);
  if (!entry) return std::nullopt;
  return decompress_brotli(entry->value);
}

std::vector<CspHashRecord> EmbeddedAssets::csp_hashes(std::string_view key) const {
  std::vector<CspHashRecord> out(table_.script_hashes.begin(), table_.script_hashes.end());
  // A key without hashes of its own still gets the shared script hashes.
  if (const auto* page = table_.page_hashes.find(key)) {
    out.insert(out.end(), page->value.begin(), page->value.end());
  }
  return out;
}

}  // namespace korvel::frontend_assets
