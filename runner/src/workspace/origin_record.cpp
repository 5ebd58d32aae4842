#include "workspace/origin_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "util/path_text.h"

namespace korvel::workspace {
namespace {

std::mutex registry_mutex;
std::map<std::string, OriginUrls>& registry() {
  static std::map<std::string, OriginUrls> urls;
  return urls;
}
std::map<std::string, std::filesystem::path>& shared_folders() {
  static std::map<std::string, std::filesystem::path> folders;
  return folders;
}

// The first value of `key` in a scan's "scope\0key\nvalue\0" entries.
std::optional<std::string> first_value(std::string_view scan, std::string_view key) {
  std::size_t pos = 0;
  while (pos < scan.size()) {
    const std::size_t scope_end = scan.find('\0', pos);
    if (scope_end == std::string_view::npos) break;
    const std::size_t item_end = scan.find('\0', scope_end + 1);
    if (item_end == std::string_view::npos) break;
    const std::string_view item = scan.substr(scope_end + 1, item_end - scope_end - 1);
    const std::size_t nl = item.find('\n');
    if (item.substr(0, nl) == key && nl != std::string_view::npos) {
      return std::string(item.substr(nl + 1));
    }
    pos = item_end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<OriginUrls> origin_urls_in_scan(std::string_view scan_output) {
  auto fetch = first_value(scan_output, "remote.origin.url");
  if (!fetch || fetch->empty()) return std::nullopt;
  auto push = first_value(scan_output, "remote.origin.pushurl");
  return OriginUrls{*fetch, push && !push->empty() ? *push : *fetch};
}

OriginUrls record_origin_urls(const std::filesystem::path& common_git_dir, OriginUrls urls) {
  std::lock_guard guard(registry_mutex);
  auto [it, made] = registry().emplace(util::path_to_utf8(common_git_dir), std::move(urls));
  (void)made;
  return it->second;
}

std::optional<OriginUrls> recorded_origin_urls(const std::filesystem::path& common_git_dir) {
  std::lock_guard guard(registry_mutex);
  auto it = registry().find(util::path_to_utf8(common_git_dir));
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

void replace_origin_urls(const std::filesystem::path& common_git_dir, OriginUrls urls) {
  std::lock_guard guard(registry_mutex);
  registry()[util::path_to_utf8(common_git_dir)] = std::move(urls);
}

void record_shared_folder(const std::filesystem::path& canonical,
                          const std::filesystem::path& common_git_dir) {
  std::lock_guard guard(registry_mutex);
  shared_folders()[util::path_to_utf8(canonical)] = common_git_dir;
}

std::optional<std::filesystem::path> recorded_shared_folder(const std::filesystem::path& canonical) {
  std::lock_guard guard(registry_mutex);
  auto it = shared_folders().find(util::path_to_utf8(canonical));
  if (it == shared_folders().end()) return std::nullopt;
  return it->second;
}

std::string without_url_credentials(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kAuthorityEnd = "/?#\\ \t\r\n'\";,()<>";
  std::size_t from = 0;
  while ((from = out.find("://", from)) != std::string::npos) {
    const std::size_t host = from + 3;
    const std::size_t end = std::min(out.find_first_of(kAuthorityEnd, host), out.size());
    const std::size_t at = end > host ? out.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= host) {
      out.replace(host, at - host, "***");
      from = host + 3;
    } else {
      from = host;
    }
  }
  return out;
}

std::optional<std::string> origin_url_change(std::string_view scan_output,
                                             const OriginUrls& recorded) {
  const std::optional<OriginUrls> now = origin_urls_in_scan(scan_output);
  if (now && *now == recorded) return std::nullopt;
  const std::string fetch = now ? now->fetch : std::string("(none)");
  const std::string push = now ? now->push : std::string("(none)");
  return without_url_credentials(fmt::format(
      "origin's URLs in the repository's configuration were changed (fetch {}, push {}); the "
      "daemon's git went to the URLs its pool recorded (fetch {}, push {})",
      fetch, push, recorded.fetch, recorded.push));
}

}  // namespace korvel::workspace
