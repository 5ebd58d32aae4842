/*
 * Checks UUID parsing, refusal messages, generation and value behaviour against fixed texts and
 * bytes. Parsing picks a form by text length, and only after a refusal does a second pass work out
 * the reason, so accepted and refused texts are tested apart. Generated identifiers are checked
 * for their version and variant bits as well as for repeatability or uniqueness. One test ends
 * threads while their freed memory is being overwritten, and relies on joining them before it
 * reads the shared block list.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace korvel::util {
namespace uuid_test {

// The expected output for all the accepted spellings below, whatever their case or wrapper.
constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, AcceptsTheFourTextForms) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247BB680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : forms) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.ok()) << text << ": " << u.error().message();
    EXPECT_EQ(u->to_string(), kCanonical) << text;
  }
  // Bytes are stored in the order they are written, with no swapping of the leading groups.
  EXPECT_EQ(Uuid::parse(kCanonical)->bytes(),
            (Uuid::Bytes{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68,
                         0x0e, 0x5f, 0xe0, 0xc8}));
}

TEST(UuidTest, RefusalReasons) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Reasons are tried in a fixed order: bad character, then group count, then the first group of
  // wrong length. 36 hex digits without hyphens are first tried as the hyphenated form, fail at
  // index 8, and are then reported as a wrong simple length. With the first hyphen at index 7
  // instead of 8, group 0 is found to have 7 digits. Braces around 32 plain digits are refused as
  // a single group, since braced text must be hyphenated. Prefixes match in lower case only.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8ab",
       "invalid length: expected length 32 for simple format, found 34"},
      {"67e5504410b1426f9247bb680e5fe0c8abcd",
       "invalid length: expected length 32 for simple format, found 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "invalid group length in group 4: expected 12, found 13"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426f9-247-bb680e5fe0c8",
       "invalid group length in group 2: expected 4, found 5"},
      {"67e55044-10b1-426f-92477-b680e5fe0c8",
       "invalid group length in group 3: expected 4, found 5"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-92-47-bb680e5fe0c8", "invalid group count: expected 5, found 6"},
      {"-", "invalid group count: expected 5, found 2"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      // The last group's length counts only the digits inside the wrapper.
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8ab}",
       "invalid group length in group 4: expected 12, found 14"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "invalid group length in group 4: expected 12, found 13"},
      // Character positions are 1-based in the whole text.
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cX}", "invalid character: found `X` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ", "invalid character: found `Z` at 45"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 1"},
      {"not a uuid", "invalid character: found `n` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5f\xC3\xA9"
       "0c8",
       "invalid character: found `\xC3\xA9` at 33"},
      {"67e55044\xFF", "invalid character: found `\xEF\xBF\xBD` at 9"},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().message(), "UUID parsing failed: " + c.reason) << c.text;
    // The message must stand alone, with nothing left to be read from a chain of causes.
    EXPECT_TRUE(u.error().causes().empty());
  }
}

TEST(UuidTest, NameBasedSha1) {
  // The pipe name of an endpoint path and a widely published vector.
  EXPECT_EQ(Uuid::new_v5(Uuid::namespace_oid(), R"(C:\data\runtime\korvel.sock)").to_string(),
            "1e9bfe31-d8b2-548b-b26d-0c6c4624413d");
  EXPECT_EQ(Uuid::new_v5(Uuid::namespace_dns(), "python.org").to_string(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The same namespace and name give the same identifier; changing either one gives another.
  Uuid a = Uuid::new_v5(Uuid::namespace_oid(), "/run/a.sock");
  EXPECT_EQ(a, Uuid::new_v5(Uuid::namespace_oid(), "/run/a.sock"));
  EXPECT_NE(a, Uuid::new_v5(Uuid::namespace_oid(), "/run/b.sock"));
  EXPECT_NE(a, Uuid::new_v5(Uuid::namespace_url(), "/run/a.sock"));
  EXPECT_EQ(a.version(), 5);
  // The top two bits of byte 8 must be binary 10. new_v5 doesn't set them itself but copies what
  // Boost's generator returns, so this check guards that reliance.
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
}

TEST(UuidTest, RandomV4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::new_v4();
    // Version and variant bits are written over the random bytes in new_v4, so they must hold for
    // each draw, not just by luck.
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(*Uuid::parse(u.to_string()), u);
    seen.insert(u);
  }
  // With 122 random bits left in each identifier, a repeat among 64 points to a broken source
  // rather than to chance.
  EXPECT_EQ(seen.size(), 64u);
}

// Threads that made identifiers end cleanly even when what they free as
// they end is handed out again at once and written over. Where thread-local
// storage is emulated (the Windows toolchain) a thread's objects are freed
// before their destructors run: a generator of the thread's own would then
// close a handle read from that memory.
std::mutex taken_mutex;
// Blocks are kept here rather than freed at once, so that malloc can't hand out the same one again
// and each call reaches further into the freed memory.
std::vector<void*> taken;  // guarded by taken_mutex

struct WriteOverFreedBlocks {
  // Runs as its thread ends, before the destructor of any thread-local made
  // earlier on the thread, and touches nothing of its own storage.
  ~WriteOverFreedBlocks() {
    std::lock_guard lock(taken_mutex);
    for (std::size_t i = 0; i < 4096; ++i) {
      // Sizes run from 8 to 512 bytes in steps of 8, and 4096 turns give 64 blocks of each, to hit
      // small freed objects whatever their size class.
      const std::size_t size = 8 + (i % 64) * 8;
      void* block = std::malloc(size);
      if (block == nullptr) continue;
      // The non-zero fill replaces any pointer or handle left behind, so a late destructor would
      // read a wrong value instead of a stale one that still works.
      std::memset(block, 0xA4, size);
      taken.push_back(block);
    }
  }
};

// Passes by finishing without a crash as much as by its final count.
TEST(UuidTest, ThreadsThatMadeIdentifiersEndCleanly) {
  std::mutex made_mutex;
  std::set<Uuid> made;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        const Uuid u = Uuid::new_v4();
        // Must come after new_v4: thread-locals are destroyed in reverse order of construction, so
        // this one's destructor runs before that of any made during the call.
        thread_local WriteOverFreedBlocks write_over;
        (void)&write_over;
        std::lock_guard lock(made_mutex);
        made.insert(u);
      });
    }
    // A join returns only once the thread's thread-local destructors have run, so afterwards the
    // block list can be read without its mutex, and the captured locals outlive their users.
    for (std::thread& t : threads) t.join();
  }
  for (void* block : taken) std::free(block);
  // Emptied so that a repeated run in the same process doesn't free these blocks twice.
  taken.clear();
  // Four rounds of eight threads, each adding one distinct identifier.
  EXPECT_EQ(made.size(), 32u);
}

TEST(UuidTest, ValueSemantics) {
  Uuid nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
  // The two values differ only in the last and the first byte, so a comparison that started from
  // the wrong end would reverse their order.
  Uuid a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  Uuid b = *Uuid::parse("01000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(a.is_nil());
  EXPECT_LT(nil, a);
  EXPECT_LT(a, b);  // byte order, most significant byte first
  // The repeated value collapses only if std::hash and equality agree for Uuid.
  std::unordered_set<Uuid> set = {a, b, a};
  EXPECT_EQ(set.size(), 2u);
  // Both hold a single 1 byte, so the hash has to depend on a byte's position and not only on its
  // value.
  EXPECT_NE(UuidHash{}(a), UuidHash{}(b));
  EXPECT_EQ(fmt::format("pipe korvel-{}", b), "pipe korvel-01000000-0000-0000-0000-000000000000");
}

}  // namespace uuid_test
}  // namespace korvel::util
