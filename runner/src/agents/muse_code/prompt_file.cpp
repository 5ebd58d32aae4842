#include "agents/muse_code/prompt_file.h"

#include <system_error>

#include "platform/dirs.h"
#include "platform/private_file.h"
#include "util/path_text.h"
#include "util/uuid.h"

namespace korvel::muse_code {

PromptFile& PromptFile::operator=(PromptFile&& o) noexcept {
  if (this != &o) {
    PromptFile gone(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

PromptFile::~PromptFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Result<PromptFile> write_muse_prompt_file(std::string_view prompt) {
  return write_muse_prompt_file(prompt, platform::temp_dir());
}

Result<PromptFile> write_muse_prompt_file(std::string_view prompt,
                                          const std::filesystem::path& folder) {
  std::filesystem::path path =
      folder / ("korvel-muse-prompt-" + util::Uuid::new_v4().to_string() + ".md");
  // Exclusive creation: a file or link planted under the name is never
  // written through, and the prompt is the user's to read only.
  Status created = platform::create_private_file(path, prompt);
  if (!created.ok()) {
    return Err(std::move(created).error().context("writing muse prompt file to " +
                                                  util::path_to_utf8(path)));
  }
  return PromptFile(std::move(path));
}

}  // namespace korvel::muse_code
