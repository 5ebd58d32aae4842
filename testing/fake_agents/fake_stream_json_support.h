// Test side of fake_stream_json: a folder with a program of the agent's name
// that runs the fake, the scripts of its invocations, and what each
// invocation recorded.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_agents/fake_install.h"
#include "testing/support/temp_dir.h"

namespace korvel::testing {

class FakeStreamJson {
 public:
  // `fake` is the fake_stream_json binary; `program` the agent's name
  // ("claude", "cursor-agent", "muse").
#ifdef _WIN32
  // A copy of the fake named as the agent (<program>.exe), which takes its
  // copy's folder for its own.
  FakeStreamJson(const std::string& fake, const std::string& program)
      : program_(install_fake(fake, dir_.path(), program)) {}
#else
  FakeStreamJson(const std::filesystem::path& fake, const std::string& program)
      : program_(dir_.path() / program) {
    write_file(program_, "#!/bin/sh\nexec '" + fake.string() + "' --dir '" + dir_.path().string() +
                             "' -- \"$@\"\n");
    ::chmod(program_.c_str(), 0755);
  }
#endif

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The script of every invocation that has none of its own.
  void script(const std::string& text) const { write_file(dir_.path() / "script", text); }
  // The script of invocation `n` (1 = the first start).
  void script(int n, const std::string& text) const {
    write_file(dir_.path() / ("script." + std::to_string(n)), text);
  }

  // The lines invocation `n` recorded.
  std::vector<nlohmann::json> records(int n = 1) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / ("record." + std::to_string(n)));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  bool started(int n = 1) const {
    return std::filesystem::exists(dir_.path() / ("invocation." + std::to_string(n)));
  }

  std::vector<std::string> argv(int n = 1) const {
    auto r = records(n);
    if (r.empty()) return {};
    return r.front().at("argv").get<std::vector<std::string>>();
  }
  std::map<std::string, std::string> env(int n = 1) const {
    auto r = records(n);
    if (r.empty()) return {};
    return r.front().at("env").get<std::map<std::string, std::string>>();
  }
  std::string cwd(int n = 1) const {
    auto r = records(n);
    return r.empty() ? std::string() : r.front().at("cwd").get<std::string>();
  }
  // The stdin lines read, then "<eof>" when the input ended.
  std::vector<std::string> stdin_lines(int n = 1) const {
    std::vector<std::string> out;
    for (const auto& r : records(n)) {
      if (r.contains("stdin")) out.push_back(r.at("stdin").get<std::string>());
      if (r.contains("stdin_eof")) out.push_back("<eof>");
    }
    return out;
  }
  // The record line with member `key`, or null.
  nlohmann::json record_with(const std::string& key, int n = 1) const {
    for (const auto& r : records(n)) {
      if (r.contains(key)) return r;
    }
    return nullptr;
  }

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

}  // namespace korvel::testing
