/*
 * Pins the exact wording of the error texts for known and unknown numbers and for errno, and that
 * an error made from a number has no causes.
 */
#include "platform/os_error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace korvel::platform {
namespace os_error_test {

TEST(OsError, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
  errno = EEXIST;
  EXPECT_EQ(last_os_error().message(), "File exists (os error 17)");
  EXPECT_TRUE(os_error(ENOENT).causes().empty());
}

}  // namespace os_error_test
}  // namespace korvel::platform
