/*
 * Packs a folder of files into one byte string plus ranges into it, then proves the result with
 * the lookup the program itself uses. read_dist supplies the files, build_table sorts them, gets
 * each key's slot from build_chd and appends keys, compressed streams and hash texts to the shared
 * string. Ranges hold offsets rather than pointers because that string may move while it grows.
 * Only once it is complete does TableView turn them into string views, which verify_table hands to
 * EmbeddedAssets to read every file back.
 */
#include "desktop/frontend/assets/generator/table_builder.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "desktop/frontend/assets/embedded_assets.h"
#include "desktop/frontend/assets/generator/chd_builder.h"
#include "util/text.h"

namespace korvel::asset_generator {
namespace fs = std::filesystem;
using frontend_assets::CspHashKind;
using frontend_assets::CspHashRecord;

namespace {

// Opening in binary mode keeps line endings as they are. Only in.bad() is checked after the copy:
// an empty file sets the fail bit on the receiving stream, which is no error here, and gives an
// empty string.
Result<std::string> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(Error(fmt::format("cannot open {}", util::quoted(path.string()))));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Err(Error(fmt::format("cannot read {}", util::quoted(path.string()))));
  return bytes.str();
}

// Joins the segments with "/" on every platform, so "assets/app.js" gives "/assets/app.js".
// Checking segment by segment means that a separator of the host's own is already gone, and a "\"
// found here is part of a name.
Result<std::string> key_of(const fs::path& relative) {
  std::string key;
  for (const auto& segment : relative) {
    std::string name = segment.string();
    if (name.find('\\') != std::string::npos) {
      return Err(Error(fmt::format("{}: a file name with \"\\\" can never be served",
                                   util::quoted(relative.string()))));
    }
    if (!util::is_valid_utf8(name)) {
      return Err(Error(fmt::format("{}: a file name that is not UTF-8 can never be served",
                                   util::quoted(relative.string()))));
    }
    key += '/';
    key += name;
  }
  return key;
}

// Changes only a to z, independent of the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The offset is read before the append, so the range covers exactly the new bytes: adding "/b.js"
// to 10 bytes of data gives offset 10, size 5.
Range append_range(std::string& data, std::string_view bytes) {
  Range r{data.size(), bytes.size()};
  data.append(bytes);
  return r;
}

}  // namespace

Result<std::vector<DistFile>> read_dist(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Err(Error(fmt::format("{} is not a folder", util::quoted(dir.string()))));
  }
  std::vector<DistFile> files;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // This test follows links, so a link to a file is read under the link's own name. The iterator
    // does not descend into linked folders by default, and a link to a folder is skipped here.
    if (!it->is_regular_file(ec)) continue;
    TRY_ASSIGN(std::string key, key_of(it->path().lexically_relative(dir)));
    TRY_ASSIGN(std::string bytes, read_file_bytes(it->path()));
    files.push_back(DistFile{std::move(key), std::move(bytes)});
  }
  if (ec) {
    return Err(Error(fmt::format("reading {}", util::quoted(dir.string()))).context(ec.message()));
  }
  // Directory iteration has no defined order; sorting makes the result the same on every machine.
  std::sort(files.begin(), files.end(),
            [](const DistFile& a, const DistFile& b) { return a.key < b.key; });
  return files;
}

std::string csp_sha256_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The encoded length includes the terminating zero, 44 characters plus one for the 32-byte
  // digest, so b64 can be formatted as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", b64);
}

Result<std::string> brotli_compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // The size bound comes back as 0 when it would overflow, which leaves the buffer empty. An empty
  // input still has a bound above 0 and compresses normally.
  if (out.empty()) return Err(Error("file too large to compress"));
  // Goes in as the buffer's capacity and comes back as the number of bytes written, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return Err(Error("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

// Sorts pointers of its own, so the order of `files` does not affect the table. The same position
// then names the same file in by_key, keys and by_key_entries, and the slots from build_chd are
// indexes into that order.
Result<BuiltTable> build_table(const std::vector<DistFile>& files, const BuildOptions& options) {
  std::vector<DistFile const*> by_key;
  for (const auto& f : files) by_key.push_back(&f);
  std::sort(by_key.begin(), by_key.end(),
            [](const DistFile* a, const DistFile* b) { return a->key < b->key; });

  std::vector<std::string> keys;
  for (const auto* f : by_key) keys.push_back(f->key);
  // Runs before any compression, so a duplicate key is refused before the slow work starts.
  TRY_ASSIGN(ChdLayout layout, build_chd(keys, options.seed));

  BuiltTable built;
  built.hash_key = layout.hash_key;
  built.displacements = std::move(layout.displacements);

  // Lay out keys and streams in key order; identical contents are compressed
  // and stored once.
  std::map<std::string_view, Range> stream_of_content;
  std::vector<BuiltTable::Entry> by_key_entries;
  for (const auto* f : by_key) {
    BuiltTable::Entry entry;
    entry.key = append_range(built.data, f->key);
    auto known = stream_of_content.find(f->bytes);
    if (known != stream_of_content.end()) {
      entry.stream = known->second;
    } else {
      auto stream = brotli_compress(f->bytes, options.quality);
      if (!stream)
        return Err(std::move(stream).error().context(fmt::format("compressing {}", f->key)));
      entry.stream = append_range(built.data, *stream);
      // The map's key is a view of the file's bytes, not a copy, which holds because `files`
      // outlives the map.
      stream_of_content.emplace(f->bytes, entry.stream);
    }
    by_key_entries.push_back(entry);
  }
  built.distinct_streams = stream_of_content.size();
  built.entries.reserve(by_key_entries.size());
  // Moves the entries from key order to slot order: slots {2, 0, 1} put the third key's entry
  // first. The bytes in data stay where they are.
  for (std::uint32_t key_index : layout.slots) built.entries.push_back(by_key_entries[key_index]);

  // Script hashes in the order of the keys compared in upper case; ties (keys
  // that differ only in case) in byte order, so the order is the same on
  // every build.
  std::vector<const DistFile*> scripts;
  for (const auto* f : by_key) {
    if (f->key.ends_with(".js")) scripts.push_back(f);
  }
  std::stable_sort(scripts.begin(), scripts.end(), [](const DistFile* a, const DistFile* b) {
    return upper_ascii(a->key) < upper_ascii(b->key);
  });
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (!scripts.empty() && sodium_init() < 0) return Err(Error("libsodium failed to initialise"));
  std::map<std::string, Range> text_ranges;
  for (const auto* f : scripts) {
    std::string text = csp_sha256_source(f->bytes);
    auto known = text_ranges.find(text);
    if (known == text_ranges.end()) {
      // The text must be appended before it is moved into the map on the next line.
      Range r = append_range(built.data, text);
      known = text_ranges.emplace(std::move(text), r).first;
    }
    // Each script adds an element even when its text is shared, so the list has as many elements
    // as there are scripts.
    built.script_hashes.push_back(known->second);
  }
  built.distinct_hash_texts = text_ranges.size();
  return built;
}

// Resolves every range against the finished data. Changing built.data afterwards would leave these
// views dangling.
TableView::TableView(const BuiltTable& built) : built_(built) {
  for (const auto& e : built.entries) entries_.push_back({built.at(e.key), built.at(e.stream)});
  for (const auto& r : built.script_hashes) scripts_.push_back({CspHashKind::kScript, built.at(r)});
}

frontend_assets::AssetTable TableView::table() const {
  return frontend_assets::AssetTable{
      frontend_assets::AssetMap{built_.displacements, entries_, built_.hash_key},
      scripts_,
      frontend_assets::PageHashMap{{}, {}, built_.hash_key},
  };
}

// The equal count rules out surplus entries, and the loop then proves that each file is present.
// Looking up the entry before fetching the bytes gives a misplaced key and a damaged stream
// different messages.
Result<void> verify_table(const BuiltTable& built, const std::vector<DistFile>& files) {
  TableView view(built);
  frontend_assets::EmbeddedAssets assets(view.table());
  if (assets.entries().size() != files.size()) {
    return Err(Error(
        fmt::format("table holds {} entries for {} files", assets.entries().size(), files.size())));
  }
  for (const auto& f : files) {
    const auto* entry = assets.table().assets.find(f.key);
    if (!entry) return Err(Error(fmt::format("{} does not find its entry", f.key)));
    auto bytes = assets.get(f.key);
    if (!bytes || *bytes != f.bytes) {
      return Err(Error(fmt::format("{} does not decompress to its file", f.key)));
    }
  }
  return {};
}

}  // namespace korvel::asset_generator
