// Where the daemon's own pushes and fetches go: the URLs origin had in a
// clone's configuration when the daemon first looked (its pool's start). An
// agent can rewrite the clone's configuration (a push URL of a repository it
// made, a rewrite rule): the daemon's git names the recorded URL instead of
// the remote's name, so the user's work still goes to the user's origin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::workspace {

struct OriginUrls {
  std::string fetch;  // remote.origin.url
  std::string push;   // remote.origin.pushurl, else the fetch URL
  bool operator==(const OriginUrls&) const = default;
};

// origin's URLs as a configuration scan (git_config_scan_args) reads them:
// the first value of each. None when origin has no URL.
std::optional<OriginUrls> origin_urls_in_scan(std::string_view scan_output);

// The URLs recorded for the clone whose shared git folder is `common_git_dir`
// (a comparable path); recording is first come: a later call for the same
// folder returns the first record and changes nothing.
OriginUrls record_origin_urls(const std::filesystem::path& common_git_dir, OriginUrls urls);
std::optional<OriginUrls> recorded_origin_urls(const std::filesystem::path& common_git_dir);
// The record's owner (the pool, taking the user's own change) replaces it.
void replace_origin_urls(const std::filesystem::path& common_git_dir, OriginUrls urls);

// The shared git folder a pool recorded for its clone (`canonical` as a
// comparable path): what the daemon's git uses for the clone and every desk,
// whatever a "commondir" file names now. The pool's start sets it.
void record_shared_folder(const std::filesystem::path& canonical,
                          const std::filesystem::path& common_git_dir);
std::optional<std::filesystem::path> recorded_shared_folder(const std::filesystem::path& canonical);

// `text` with the user part of every URL in it ("https://user:token@host/…")
// shown as "***": a push URL or a rewrite rule may carry a token, and the
// lines that name them go to the log, the run's history and the status.
std::string without_url_credentials(std::string_view text);

// What differs between the URLs a scan reads now and the recorded ones, as
// a sentence for the log and the run's history (the URLs' user parts left
// out); none when nothing does.
std::optional<std::string> origin_url_change(std::string_view scan_output,
                                             const OriginUrls& recorded);

}  // namespace korvel::workspace
