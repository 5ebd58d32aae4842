/*
 * Keeps one JSON file for each `runner add` under way, in a folder of the data directory. The
 * record is first written without a reply, rewritten in the same file once the cloud has answered,
 * and deleted at the end. save and read_record are the two halves of the format and have to change
 * together. The other functions scan the folder for records left behind, matching them by cloud
 * URL and name or by runner id. Removing an unstored runner drops its record only after the cloud
 * has deleted it, so a failed attempt can be repeated.
 */
#include "cli/pending_add.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/handler_support.h"
#include "cli/terminal_text.h"
#include "cloud/runner_delete.h"
#include "platform/atomic_file.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/uuid.h"

namespace korvel::cli {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPendingTarget = "korvel::cli::runner";

std::filesystem::path pending_dir(const config::Paths& paths) {
  return paths.data_dir / "pending-runners";
}

// The cloud's answer in its own member names, so the cloud's reader reads it
// back.
Json reply_json(const cloud::EnrollResponse& r) {
  Json j;
  j["runner_id"] = r.runner_id.to_string();
  j["runner_name"] = r.runner_name;
  j["refresh_token"] = r.refresh_token;
  j["access_token"] = r.access_token;
  j["access_token_expires_at"] = r.access_token_expires_at;
  j["refresh_token_generation"] = r.refresh_token_generation;
  j["workspace_slug"] = r.workspace_slug;
  j["pod_slug"] = r.pod_slug;
  j["project_identifier"] = r.project_identifier;
  j["long_poll_interval_secs"] = r.long_poll_interval_secs;
  j["protocol_version"] = r.protocol_version;
  // A missing token is written as null, so the member is present either way.
  j["machine_token"] = r.machine_token ? Json(*r.machine_token) : Json();
  j["machine_token_minted"] = r.machine_token_minted;
  return j;
}

Status save(const PendingAdd& p) {
  Json j;
  j["name"] = p.name ? Json(*p.name) : Json();
  j["cloud_url"] = p.cloud_url;
  j["reply"] = p.reply ? reply_json(*p.reply) : Json();
  // The reply holds tokens, hence the owner-only access. The replace handler is there because
  // dump() would otherwise throw on a text that is not valid UTF-8; such bytes become the
  // replacement character.
  Status written =
      platform::write_atomic(p.file, j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                             platform::Access::owner_only);
  if (!written.ok())
    return Err(std::move(written).error().context(
        fmt::format("recording the runner being added in {}", util::path_to_utf8(p.file))));
  return {};
}

Result<PendingAdd> read_record(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parses without exceptions. A file that cannot be opened yields an empty text, which is
  // discarded as invalid JSON and ends in the same error as a damaged one.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("cloud_url") || !j["cloud_url"].is_string())
    return Err(Error("not a record of a runner being added"));
  PendingAdd p;
  p.file = file;
  p.cloud_url = j["cloud_url"].get<std::string>();
  if (j.contains("name") && j["name"].is_string()) p.name = j["name"].get<std::string>();
  // A null or absent reply means the cloud's answer was never recorded, and the record is still
  // valid. A reply object that does not decode fails the whole record.
  if (j.contains("reply") && j["reply"].is_object()) {
    TRY_ASSIGN(cloud::EnrollResponse reply,
               cloud::decode_json_reply<cloud::EnrollResponse>(j["reply"].dump()));
    p.reply = std::move(reply);
  }
  return p;
}

}  // namespace

Result<PendingAdd> begin_pending_add(const config::Paths& paths, std::optional<std::string> name,
                                     std::string cloud_url) {
  PendingAdd p;
  // A fresh random file name keeps two adds of the same runner name in separate records.
  p.file = pending_dir(paths) / (util::Uuid::new_v4().to_string() + ".json");
  p.name = std::move(name);
  p.cloud_url = std::move(cloud_url);
  std::error_code ec;
  std::filesystem::create_directories(p.file.parent_path(), ec);
  TRY(save(p));
  return p;
}

Status record_reply(PendingAdd& pending, const cloud::EnrollResponse& reply) {
  // Set before saving, so the caller's object holds the reply even if the write fails.
  pending.reply = reply;
  return save(pending);
}

void end_pending_add(const PendingAdd& pending) {
  std::error_code ec;
  // A file that is already gone is no error here. Any other failure is only logged, and the record
  // left behind will be found by later scans.
  std::filesystem::remove(pending.file, ec);
  if (ec)
    util::log::warn(kPendingTarget, fmt::format("could not remove {}: {}",
                                                util::path_to_utf8(pending.file), ec.message()));
}

std::vector<PendingAdd> pending_adds(const config::Paths& paths, const std::string& cloud_url) {
  std::vector<PendingAdd> found;
  std::error_code ec;
  // With the error code passed, a folder that does not exist gives an empty range, so the result
  // is simply empty.
  for (const auto& entry : std::filesystem::directory_iterator(pending_dir(paths), ec)) {
    if (entry.path().extension() != ".json") continue;
    auto record = read_record(entry.path());
    if (!record.ok()) {
      util::log::warn(
          kPendingTarget,
          fmt::format("skipping {}: {}", util::path_to_utf8(entry.path()), record.error().full()));
      continue;
    }
    // The URLs are compared as exact text: one that differs by a final slash is another cloud.
    if (record->cloud_url == cloud_url) found.push_back(std::move(record).value());
  }
  return found;
}

void forget_pending_adds_of(const config::Paths& paths, const util::Uuid& runner_id) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pending_dir(paths), ec)) {
    auto record = read_record(entry.path());
    // A record without a reply has no runner id to compare and stays, as does one that cannot be
    // read.
    if (record.ok() && record->reply && record->reply->runner_id == runner_id)
      end_pending_add(*record);
  }
}

boost::asio::awaitable<std::optional<Status>> remove_unstored_runner(const config::Paths& paths,
                                                                     const config::Config& config,
                                                                     const std::string& name,
                                                                     bool quiet) {
  const std::string shown = terminal_safe(name);
  std::optional<Status> outcome;
  // The list is read in full before the loop, so deleting record files inside it does not disturb
  // the iteration. Several records may carry the same name, and each is handled in turn until one
  // fails.
  for (const PendingAdd& p : pending_adds(paths, config.daemon.cloud_url)) {
    // The name from the reply counts before the one asked for. A record with neither matches no
    // name and is passed over.
    if (p.runner_name() != name) continue;
    // Without a reply there is no runner id to delete by, so the record is dropped and the user is
    // told what to look for.
    if (!p.reply) {
      end_pending_add(p);
      if (!quiet)
        write_out(fmt::format(
            "An interrupted `korvel runner add` of {} never heard whether the cloud created the "
            "runner; nothing of it is stored here. If the cloud UI shows a runner {}, delete it "
            "there.\n",
            shown, shown));
      outcome = Status();
      continue;
    }
    const std::optional<std::string> token = config.cli ? config.cli->token : std::nullopt;
    // Returns with the record still on disk, so the same command works after a login.
    if (!token)
      co_return Status(Err(Error::format(
          "runner {} ({}) was created in the cloud by an interrupted `korvel runner add` and is "
          "not stored here; no CLI token is configured to delete it: run `korvel auth login`, "
          "then this command again, or delete it in the cloud UI",
          shown, p.reply->runner_id.to_string())));
    Status deleted =
        co_await cloud::delete_runner_in_cloud(p.cloud_url, *token, p.reply->runner_id, true);
    // A failed deletion also keeps the record, and the records after it are not tried.
    if (!deleted.ok())
      co_return Status(Err(std::move(deleted).error().context(fmt::format(
          "deleting runner {} ({}), which an interrupted `korvel runner add` created in the "
          "cloud",
          shown, p.reply->runner_id.to_string()))));
    std::error_code ec;
    // The credentials file goes before the record. If the command ends in between, the record
    // still names the runner and a second run can finish the clean-up.
    std::filesystem::remove(
        config::runner_credentials_path(config::runner_data_dir(paths, p.reply->runner_id)), ec);
    end_pending_add(p);
    if (!quiet)
      write_out(fmt::format(
          "Removed runner {} ({}) from the cloud: an interrupted `korvel runner add` had created "
          "it there without storing it here.\n",
          shown, p.reply->runner_id.to_string()));
    outcome = Status();
  }
  // Still empty when no record had the name, which lets the caller tell "nothing found" from a
  // success.
  co_return outcome;
}

}  // namespace korvel::cli
