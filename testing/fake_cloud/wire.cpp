#include "testing/fake_cloud/wire.h"

#include "testing/fake_cloud/fake_cloud.h"
#include "util/text.h"

namespace korvel::testing::fake {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Request::bearer() const {
  auto value = header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value || value->size() <= kPrefix.size() || value->compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  return value->substr(kPrefix.size());
}

nlohmann::json Request::json() const { return nlohmann::json::parse(body, nullptr, false); }

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  for (auto at = r.body.find(testing::kLoneSurrogate); at != std::string::npos;
       at = r.body.find(testing::kLoneSurrogate, at)) {
    r.body.replace(at, testing::kLoneSurrogate.size(), "\\ud83d");
  }
  return r;
}

Reply Reply::error(int status, std::string_view code, std::string_view detail) {
  nlohmann::json body{{"error", code}};
  if (!detail.empty()) body["detail"] = detail;
  return json(status, body);
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::no_content() {
  Reply r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

}  // namespace korvel::testing::fake
