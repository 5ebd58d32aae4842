// The file a `muse exec` turn reads its prompt from: created for the turn,
// readable by the user only, removed when the turn's process record goes.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace korvel::muse_code {

// Owns one prompt file and removes it on destruction (a failed removal is
// ignored). Move-only.
class PromptFile {
 public:
  PromptFile() = default;
  explicit PromptFile(std::filesystem::path path) : path_(std::move(path)) {}
  PromptFile(PromptFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PromptFile& operator=(PromptFile&& o) noexcept;
  PromptFile(const PromptFile&) = delete;
  PromptFile& operator=(const PromptFile&) = delete;
  ~PromptFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "korvel-muse-prompt-<v4 uuid>.md" in the temporary folder, created
// exclusively with mode 0600 and holding exactly `prompt`. Error: "writing
// muse prompt file to <path>", the system's error as cause.
Result<PromptFile> write_muse_prompt_file(std::string_view prompt);
Result<PromptFile> write_muse_prompt_file(std::string_view prompt,
                                          const std::filesystem::path& folder);

}  // namespace korvel::muse_code
