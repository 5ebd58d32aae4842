#include "testing/fake_cloud/route.h"

#include <array>
#include <utility>

namespace korvel::testing::fake {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool matches(const std::vector<std::string>& segs, std::initializer_list<std::string_view> pattern,
             std::vector<std::string>& params) {
  if (segs.size() != pattern.size()) return false;
  std::vector<std::string> found;
  std::size_t i = 0;
  for (std::string_view p : pattern) {
    const std::string& s = segs[i++];
    if (p == "{}") {
      if (s.empty()) return false;
      found.push_back(s);
    } else if (s != p) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

bool match_segments(const std::vector<std::string>& segs,
                    std::initializer_list<std::string_view> pattern,
                    std::vector<std::string>& params) {
  return matches(segs, pattern, params);
}

namespace {

constexpr std::array<std::string_view, 9> kRunActions = {
    "accept", "started", "approvals", "awaiting-reauth", "complete",
    "pause",  "fail",    "cancelled", "resumed"};
constexpr std::array<std::string_view, 5> kChatSessionActions = {"started", "events", "approvals",
                                                                 "failed", "closed"};
constexpr std::array<std::string_view, 2> kChatMessageActions = {"started", "complete"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view word) {
  for (auto w : set) {
    if (w == word) return true;
  }
  return false;
}

Route runner_api(std::string_view method, const std::vector<std::string>& s) {
  std::vector<std::string> p;
  bool post = method == "POST";
  bool del = method == "DELETE";
  if (post && matches(s, {"runner", "runners", ""}, p)) return {Endpoint::RunnerCreate, p};
  if (post && matches(s, {"runner", "runners", "enroll", ""}, p)) return {Endpoint::Enroll, p};
  if (post && matches(s, {"runner", "runners", "{}", "sessions", ""}, p))
    return {Endpoint::RunnerSessionOpen, p};
  if (post && matches(s, {"runner", "runners", "{}", "sessions", "{}", "poll"}, p))
    return {Endpoint::RunnerPoll, p};
  if (del && matches(s, {"runner", "runners", "{}", "sessions", "{}", ""}, p))
    return {Endpoint::RunnerSessionClose, p};
  if (post && matches(s, {"runner", "runners", "{}", "refresh", ""}, p))
    return {Endpoint::RunnerRefresh, p};
  if (post && matches(s, {"runner", "runs", "{}", "{}", ""}, p)) {
    if (p[1] == "events") return {Endpoint::RunEvents, p};
    if (p[1] == "queued") return {Endpoint::RunQueued, p};
    if (one_of(kRunActions, p[1])) return {Endpoint::RunAction, p};
    return {};
  }
  if (post && matches(s, {"runner", "chat", "sessions", "{}", "messages", "{}", "{}", ""}, p)) {
    if (one_of(kChatMessageActions, p[2])) return {Endpoint::ChatMessageAction, p};
    return {};
  }
  if (post && matches(s, {"runner", "chat", "sessions", "{}", "{}", ""}, p)) {
    if (one_of(kChatSessionActions, p[1])) return {Endpoint::ChatSessionAction, p};
    return {};
  }
  if (post && matches(s, {"runner", "dev-machines", "{}", "sessions", ""}, p))
    return {Endpoint::MachineSessionOpen, p};
  if (post && matches(s, {"runner", "dev-machines", "{}", "sessions", "{}", "poll"}, p))
    return {Endpoint::MachinePoll, p};
  if (del && matches(s, {"runner", "dev-machines", "{}", "sessions", "{}", ""}, p))
    return {Endpoint::MachineSessionClose, p};
  if (post && matches(s, {"runner", "dev-machines", "{}", "commands", "{}", "result", ""}, p))
    return {Endpoint::MachineCommandResult, p};
  if (method == "GET" && matches(s, {"runner", "health", ""}, p)) return {Endpoint::Health, p};
  if (method == "GET" && matches(s, {"runner", "releases", "latest", ""}, p))
    return {Endpoint::Release, p};
  if (method == "GET" && matches(s, {"runner", "releases", "{}", "download", ""}, p))
    return {Endpoint::ReleaseDownload, p};
  return {};
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::vector<std::string>> path_segments(std::string_view raw_path,
                                                      std::string_view prefix) {
  if (!raw_path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = raw_path.substr(prefix.size());
  std::vector<std::string> segs;
  while (true) {
    auto slash = rest.find('/');
    auto decoded = percent_decode(rest.substr(0, slash));
    if (!decoded) return std::nullopt;
    segs.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

std::optional<std::vector<std::string>> api_segments(std::string_view raw_path) {
  return path_segments(raw_path, "/api/v1/");
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    out.emplace_back(percent_decode(key).value_or(key), percent_decode(value).value_or(value));
    if (amp == std::string_view::npos) break;
    raw_query = raw_query.substr(amp + 1);
  }
  return out;
}

Route match_route(std::string_view method, const std::vector<std::string>& s) {
  std::vector<std::string> p;
  if (s.empty()) return {};
  if (s[0] == "runner") return runner_api(method, s);
  if (method == "DELETE" && matches(s, {"runners", "{}", ""}, p))
    return {Endpoint::RunnerDelete, p};
  if (method == "POST" && matches(s, {"auth", "device", "start", ""}, p))
    return {Endpoint::DeviceStart, p};
  if (method == "POST" && matches(s, {"auth", "device", "token", ""}, p))
    return {Endpoint::DeviceToken, p};
  if (method == "GET" && matches(s, {"auth", "workspaces", ""}, p))
    return {Endpoint::AuthWorkspaces, p};
  if (method == "POST" && matches(s, {"auth", "machine-token", ""}, p))
    return {Endpoint::MachineTokenExchange, p};
  if (method == "POST" && matches(s, {"auth", "revoke", ""}, p)) return {Endpoint::AuthRevoke, p};
  if (method == "GET" && matches(s, {"users", "me", ""}, p)) return {Endpoint::UsersMe, p};
  if (s[0] == "workspaces" && s.size() >= 3) {
    // The REST handler matches the rest itself; the params carry the segments after
    // "workspaces/".
    return {Endpoint::Rest, std::vector<std::string>(s.begin() + 1, s.end())};
  }
  return {};
}

}  // namespace korvel::testing::fake
