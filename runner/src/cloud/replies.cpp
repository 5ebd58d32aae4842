#include "cloud/replies.h"

#include <fmt/format.h>

#include "cloud/protocol_decode.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"

namespace korvel::cloud {

// Optional members are declared `defaulted`: absent and null both read as none,
// and they may be left off the end of the array form.

Status decode_json(json::Decoder& d, WelcomePayload& out) {
  return d.record("struct WelcomePayload", [&](json::Fields& f) {
    f.defaulted("server_time", out.server_time);
    f.defaulted("long_poll_interval_secs", out.long_poll_interval_secs);
    f.defaulted("protocol_version", out.protocol_version);
    f.defaulted("latest_runner_version", out.latest_runner_version);
    f.defaulted("min_runner_version", out.min_runner_version);
  });
}

Status decode_json(json::Decoder& d, OpenSessionResponse& out) {
  return d.record("struct OpenSessionResponse", [&](json::Fields& f) {
    f.required("session_id", out.session_id);
    f.required("welcome", out.welcome);
    f.defaulted("resume_ack", out.resume_ack);
    f.defaulted("redeliver", out.redeliver);
  });
}

Status decode_json(json::Decoder& d, PollMessage& out) {
  return d.record("struct PollMessage", [&](json::Fields& f) {
    f.required("stream_id", out.stream_id);
    f.defaulted("mid", out.mid);
    f.defaulted("type", out.type);
    f.required("body", out.body);
  });
}

Status decode_json(json::Decoder& d, PollResponse& out) {
  return d.record("struct PollResponse", [&](json::Fields& f) {
    f.required("messages", out.messages);
    f.defaulted("server_time", out.server_time);
    f.defaulted("long_poll_interval_secs", out.long_poll_interval_secs);
  });
}

Status decode_json(json::Decoder& d, MachineOpenResponse& out) {
  return d.record("struct MachineOpenResponse", [&](json::Fields& f) {
    f.required("session_id", out.session_id);
    f.defaulted("welcome", out.welcome);
  });
}

Status decode_json(json::Decoder& d, EnrollResponse& out) {
  return d.record("struct EnrollResponse", [&](json::Fields& f) {
    f.required("runner_id", out.runner_id);
    f.required("runner_name", out.runner_name);
    f.required("refresh_token", out.refresh_token);
    f.required("access_token", out.access_token);
    f.required("access_token_expires_at", out.access_token_expires_at);
    f.required("refresh_token_generation", out.refresh_token_generation);
    f.required("workspace_slug", out.workspace_slug);
    f.defaulted("pod_slug", out.pod_slug);
    f.defaulted("project_identifier", out.project_identifier);
    f.required("long_poll_interval_secs", out.long_poll_interval_secs);
    f.required("protocol_version", out.protocol_version);
    f.defaulted("machine_token", out.machine_token);
    f.defaulted("machine_token_minted", out.machine_token_minted);
  });
}

Status decode_json(json::Decoder& d, RefreshResponse& out) {
  return d.record("struct RefreshResponse", [&](json::Fields& f) {
    f.required("refresh_token", out.refresh_token);
    f.required("access_token", out.access_token);
    f.required("access_token_expires_at", out.access_token_expires_at);
    f.required("refresh_token_generation", out.refresh_token_generation);
  });
}

template <typename T>
Result<T> decode_json_reply(std::string_view body) {
  const std::string decode_error(kReplyDecodeError);
  if (body.size() > kMaxReplyBodyBytes) {
    return Err(Error::format("response body of {} bytes exceeds the limit of {} bytes", body.size(),
                             kMaxReplyBodyBytes)
                   .context(decode_error));
  }
  // The text source keeps the reader's strictness: duplicate members, a
  // byte-order mark, trailing bytes and the nesting limit all fail here. A
  // lone surrogate escape in some string does not: it reads as U+FFFD, as
  // the grammar lets a reader, or one message holding one would make every
  // poll that hands it out again unreadable, and with it what follows.
  json::DecodeOptions options;
  options.replace_lone_surrogates = true;
  json::Decoder d(body, options);
  T out{};
  Status st = decode_json(d, out);
  if (st.ok()) st = d.finish();
  if (!st.ok()) return Err(detail::single_line(std::move(st).error()).context(decode_error));
  return out;
}

template Result<OpenSessionResponse> decode_json_reply<OpenSessionResponse>(std::string_view);
template Result<PollResponse> decode_json_reply<PollResponse>(std::string_view);
template Result<MachineOpenResponse> decode_json_reply<MachineOpenResponse>(std::string_view);
template Result<EnrollResponse> decode_json_reply<EnrollResponse>(std::string_view);
template Result<RefreshResponse> decode_json_reply<RefreshResponse>(std::string_view);

}  // namespace korvel::cloud
