/*
 * Checks the unit text from render_unit_file as plain strings: the whole file for ordinary paths,
 * the escaping of characters systemd reads specially, and the refusal of paths that cannot be
 * written.
 */
#include "service/unit_file.h"

#include <gtest/gtest.h>

#include "service/backend.h"

namespace korvel::service {
namespace {

TEST(UnitFileTest, Golden) {
  // The third path, the runtime folder, has no line in the expected text: the unit passes on only
  // the config and data folders.
  config::Paths paths{"/home/u/.config/korvel", "/home/u/.local/share/korvel",
                      "/home/u/.local/share/korvel/runtime"};
  auto text = render_unit_file("/opt/korvel/bin/korvel", paths);
  ASSERT_TRUE(text.ok()) << text.error().full();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Korvel runner daemon\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/korvel/bin/korvel\" __run\n"
            "Environment=\"KORVEL_CONFIG_DIR=/home/u/.config/korvel\"\n"
            "Environment=\"KORVEL_DATA_DIR=/home/u/.local/share/korvel\"\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "RestartPreventExitStatus=1\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(UnitFileTest, QuotesWhatSystemdWouldExpand) {
  config::Paths paths{"/c 100%", "/d\\x", "/d\\x/runtime"};
  // ExecStart needs both doublings, so `$HOME %h` has to come out as `$$HOME %%h`, while each
  // inner double quote gets a backslash.
  auto text = render_unit_file("/opt/my \"k\" $HOME %h/korvel", paths);
  ASSERT_TRUE(text.ok()) << text.error().full();
  EXPECT_NE(text->find("ExecStart=\"/opt/my \\\"k\\\" $$HOME %%h/korvel\" __run\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("Environment=\"KORVEL_CONFIG_DIR=/c 100%%\"\n"), std::string::npos);
  // The folder holds one backslash and the unit must hold two; the C++ literals double each of
  // them once more.
  EXPECT_NE(text->find("Environment=\"KORVEL_DATA_DIR=/d\\\\x\"\n"), std::string::npos);
}

TEST(UnitFileTest, RefusesPathsThatCannotBeWritten) {
  config::Paths paths{"/c", "/d", "/d/runtime"};
  // The bytes C2 85 are valid UTF-8 for the control character U+0085, which a check for bytes
  // below 0x20 alone would let through. FF occurs in no UTF-8 text, so it gets the other message.
  struct Case {
    std::string exe;
    const char* starts;
  } cases[] = {
      {"/opt/k\norvel", "path contains a control character; refusing to write service: "},
      {"/opt/k\torvel", "path contains a control character; refusing to write service: "},
      {"/opt/k\xC2\x85orvel", "path contains a control character; refusing to write service: "},
      {"/opt/k\xFForvel", "path is not valid UTF-8: "},
  };
  for (const auto& c : cases) {
    auto text = render_unit_file(c.exe, paths);
    ASSERT_FALSE(text.ok()) << c.exe;
    EXPECT_TRUE(text.error().message().starts_with(c.starts)) << text.error().message();
  }
  // Only the config folder is bad here, so a check of the executable alone would not pass this
  // test.
  config::Paths bad_dir{"/c\n", "/d", "/d/runtime"};
  EXPECT_FALSE(render_unit_file("/opt/korvel", bad_dir).ok());
}

}  // namespace
}  // namespace korvel::service
