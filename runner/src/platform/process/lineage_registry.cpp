/*
 * Keeps a mutex-guarded map from tag to lineage record and, once given a file, rewrites that file
 * whole after a change, so that a successor process can read what was left. A lineage is noted,
 * may get its folder later, and is closed, which erases it or stamps its end; queries hand out
 * copies. A successor must read the old file before naming it as its own, since naming it
 * overwrites what is there. render_book and parse_lineage_line must agree on the line format.
 */
#include "platform/process/lineage_registry.h"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/process/orphans.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace detail {
namespace {

namespace fs = std::filesystem;

struct LineageBook {
  // Guards every field below and is held through the file write too, so two changes never write
  // the same partial file at once.
  std::mutex mutex;
  // The transparent std::less<> lets find() take a string_view without building a string.
  std::map<std::string, LineageRecord, std::less<>> records;
  // Where the book is kept (empty: only here), and what is written of this
  // process beside it.
  fs::path file;
  std::string own_prefix;
  std::string boot;
  // Written for records that name no adopters themselves, see render_book.
  std::vector<Adopter> own_adopters;
};

// read_lineage_book compares the whole first line with this, so changing it makes books already on
// disk unreadable.
constexpr std::string_view kBookHeader = "korvel agent lineages 1";

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index. The byte 0x2f gives 2 and
  // 15, so "2f".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // Both digits must be consumed: "4g" parses as 4 but stops one character early, and is
    // refused.
    if (ec != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// The text must be a number from end to end: "12x", an empty text or a value too large for Number
// gives nothing.
template <typename Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line a lineage: its tag, its start, its end ("-": none yet), its
// folder's bytes in hex ("-": none) and its adopters as pid:start pairs.
std::string render_book(const LineageBook& book) {
  std::string out(kBookHeader);
  out += "\nprocess " + book.own_prefix + "\nboot " + book.boot + "\n";
  for (const auto& [tag, r] : book.records) {
    // Tag a-1 begun at 500, not ended, in /w, with two adopters, reads "lineage a-1 500 - 2f77
    // 70:20,1:3". Hex keeps spaces and line breaks in a folder name from splitting the line.
    out += "lineage " + tag + " " + std::to_string(r.began) + " " +
           (r.ended ? std::to_string(*r.ended) : std::string("-")) + " " +
           (r.folder.empty() ? std::string("-") : hex_of(util::path_to_utf8(r.folder))) + " ";
    // An own lineage has no adopters in memory; this process's are written for it, so the next
    // process reads it as an inherited one.
    const std::vector<Adopter>& adopters = r.adopters.empty() ? book.own_adopters : r.adopters;
    std::string pairs;
    for (const Adopter& a : adopters) {
      pairs += (pairs.empty() ? "" : ",") + std::to_string(a.pid) + ":" +
               std::to_string(a.start_ticks);
    }
    out += (pairs.empty() ? std::string("-") : pairs) + "\n";
  }
  return out;
}

std::optional<LineageRecord> parse_lineage_line(std::string_view rest) {
  std::vector<std::string_view> words;
  // With <= a trailing space still yields an empty last word, so a line with a stray space fails
  // the count of five instead of passing.
  for (std::size_t pos = 0; pos <= rest.size();) {
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    words.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  if (words.size() != 5 || words[0].empty()) return std::nullopt;
  LineageRecord r;
  r.tag = std::string(words[0]);
  std::optional<std::uint64_t> began = number_of<std::uint64_t>(words[1]);
  if (!began) return std::nullopt;
  r.began = *began;
  if (words[2] != "-") {
    std::optional<std::uint64_t> ended = number_of<std::uint64_t>(words[2]);
    if (!ended) return std::nullopt;
    r.ended = *ended;
  }
  if (words[3] != "-") {
    std::optional<std::string> folder = bytes_of_hex(words[3]);
    if (!folder) return std::nullopt;
    r.folder = util::path_from_utf8(*folder);
  }
  if (words[4] != "-") {
    // "70:20,1:3" gives pid 70 started at 20, then pid 1 started at 3. One bad pair, such as the
    // empty one after a trailing comma, drops the whole line.
    for (std::size_t pos = 0; pos <= words[4].size();) {
      std::size_t end = words[4].find(',', pos);
      if (end == std::string_view::npos) end = words[4].size();
      const std::string_view pair = words[4].substr(pos, end - pos);
      const std::size_t colon = pair.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::optional<std::int64_t> pid = number_of<std::int64_t>(pair.substr(0, colon));
      std::optional<std::uint64_t> start = number_of<std::uint64_t>(pair.substr(colon + 1));
      if (!pid || !start || *pid <= 0) return std::nullopt;
      r.adopters.push_back(Adopter{*pid, *start});
      pos = end + 1;
    }
  }
  return r;
}

// Under the book's lock. A write that fails leaves the last file: the next
// change writes the whole book again.
Status write_book_locked(const LineageBook& book) {
  if (book.file.empty()) return ok_status();
  // The partial file sits beside the book, so the rename stays within one folder and a reader
  // finds the old book or the new one, not half of one.
  fs::path partial = book.file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << render_book(book);
    // Flushed before the check, so that an error in writing buffered text shows in the stream's
    // state.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(partial, ec);
      return Err(Error("cannot write " + util::path_to_utf8(partial)));
    }
  }
  std::error_code ec;
  fs::rename(partial, book.file, ec);
  if (ec) {
    fs::remove(partial, ec);
    return Err(Error("cannot replace " + util::path_to_utf8(book.file) + ": " + ec.message()));
  }
  return ok_status();
}

LineageBook& lineage_book() {
  static LineageBook* all = new LineageBook;  // used by threads until the process ends
  return *all;
}

// Whether `path` is `root` or lies inside it, component by component (so that
// "wt-1" does not hold "wt-10").
bool lies_within(const fs::path& path, const fs::path& root) {
  // Purely textual: "." and ".." are folded, but symbolic links are not followed.
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // the empty last part of a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

void note_lineage(std::string tag, const fs::path& folder, std::uint64_t began) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  // Starts with no end and no adopters, which marks the lineage as this process's own. The tag is
  // copied here because the next line moves it into the key.
  LineageRecord record{tag, folder, began, std::nullopt, {}};
  all.records.insert_or_assign(std::move(tag), std::move(record));
  (void)write_book_locked(all);
}

void place_lineage(std::string_view tag, const fs::path& folder) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  auto it = all.records.find(tag);
  // An unknown tag or a folder already named changes nothing and writes nothing.
  if (it != all.records.end() && it->second.folder.empty()) {
    it->second.folder = folder;
    (void)write_book_locked(all);
  }
}

std::optional<LineageRecord> lineage_record(std::string_view tag) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  auto it = all.records.find(tag);
  if (it == all.records.end()) return std::nullopt;
  return it->second;
}

std::vector<LineageRecord> lineages_under(const fs::path& folder) {
  std::vector<LineageRecord> out;
  // An empty root has no components, so lies_within would accept every path.
  if (folder.empty()) return out;
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  for (const auto& [tag, record] : all.records) {
    if (!record.folder.empty() && lies_within(record.folder, folder)) out.push_back(record);
  }
  return out;
}

std::vector<LineageRecord> all_lineages() {
  std::vector<LineageRecord> out;
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  for (const auto& [tag, record] : all.records) out.push_back(record);
  return out;
}

void close_lineage(std::string_view tag, bool nothing_left, std::uint64_t now) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  auto it = all.records.find(tag);
  if (it == all.records.end()) return;
  if (nothing_left) {
    // `now` is not used on this branch; lineage_alive_under passes 0 for it.
    all.records.erase(it);
  } else if (!it->second.ended) {
    it->second.ended = now;
  } else {
    return;
  }
  (void)write_book_locked(all);
}

Status keep_lineage_book_in(const fs::path& file, std::string own_prefix, std::string boot,
                            std::vector<Adopter> own_adopters) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  // An empty `file` stops the writing from here on, while the records stay in memory.
  all.file = file;
  all.own_prefix = std::move(own_prefix);
  all.boot = std::move(boot);
  all.own_adopters = std::move(own_adopters);
  return write_book_locked(all);
}

std::optional<KeptBook> read_lineage_book(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  // A file with another header is treated like no file at all.
  if (!std::getline(in, line) || line != kBookHeader) return std::nullopt;
  KeptBook book;
  while (std::getline(in, line)) {
    // A view into `line`, which the next getline overwrites, so whatever is kept is copied out.
    const std::string_view text(line);
    if (text.starts_with("process ")) {
      book.prefix = std::string(text.substr(8));
    } else if (text.starts_with("boot ")) {
      book.boot = std::string(text.substr(5));
    } else if (text.starts_with("lineage ")) {
      if (std::optional<LineageRecord> r = parse_lineage_line(text.substr(8))) {
        book.records.push_back(std::move(*r));
      }
    }
  }
  return book;
}

void take_inherited_lineages(std::vector<LineageRecord> records) {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  for (LineageRecord& r : records) {
    // Copied first, since the record that holds the tag is moved from in the same call.
    std::string tag = r.tag;
    all.records.insert_or_assign(std::move(tag), std::move(r));
  }
  (void)write_book_locked(all);
}

std::size_t remembered_lineages() {
  LineageBook& all = lineage_book();
  std::lock_guard lock(all.mutex);
  return all.records.size();
}

}  // namespace detail

// The detail:: is needed: an unqualified call here would find this function itself and recurse.
void place_lineage(std::string_view tag, const std::filesystem::path& folder) {
  detail::place_lineage(tag, folder);
}

}  // namespace korvel::platform
