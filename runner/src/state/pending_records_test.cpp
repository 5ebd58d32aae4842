#include "state/pending_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"

namespace korvel::state {
namespace {

// Records are read while their owners replace and remove them (the
// run-ending retry reads the records its run tasks forget): on Windows a
// reader that opens a file without delete sharing makes the replace or the
// removal fail, and a record the cloud has taken would stay for good. Every
// replace goes through, and once the reads stop no removed record is left.
TEST(PendingRecords, RecordsReadMeanwhileAreStillReplacedAndRemoved) {
  testing::TempDir dir;
  const PendingRecords records(dir / "pending");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)records.list();
  });
  for (int i = 0; i < 200; ++i) {
    const util::Uuid id = util::Uuid::new_v4();
    ASSERT_TRUE(records.put({id, "admitted", ""}).ok()) << i;
    const Status replaced = records.put({id, "ending", std::to_string(i)});
    ASSERT_TRUE(replaced.ok()) << i << ": " << replaced.error().full();
    records.remove(id);
  }
  done = true;
  reader.join();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "pending")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
}

}  // namespace
}  // namespace korvel::state
