// Fetching a release file: written to disk as it arrives, so that a download
// holds one piece in memory at a time however large it is, and cut off at a
// cap near a real release's size. A long download shows its progress on a
// terminal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/http/client.h"
#include "util/result.h"

namespace korvel::cli {

// What a release's executable (or installer) may be: a real one is a few tens
// of MiB at most.
inline constexpr std::size_t kMaxReleaseBytes = std::size_t{64} << 20;

// The error of a reply that is not a success: "HTTP {status}", with a part of
// its body, or for a redirect (an update follows none: the feed names its
// download addresses itself) where it leads.
Error unexpected_reply(const http::ResponseHead& head, std::string_view body);

// Sends `request` and appends its body to `file`, a new file (created 0600).
// Fails on a transfer failure, a status that is not a success ("HTTP 404"),
// or a body past `cap`; the caller removes `file` then. With `progress`, a
// line on standard error says how far it has come ("downloading {label}: …").
boost::asio::awaitable<Status> download_to_file(const http::Client& client, http::Request request,
                                                const std::filesystem::path& file, std::size_t cap,
                                                std::string_view label, bool progress);

}  // namespace korvel::cli
