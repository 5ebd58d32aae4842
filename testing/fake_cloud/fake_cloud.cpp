#include "testing/fake_cloud/fake_cloud.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "testing/fake_cloud/control_api.h"
#include "testing/fake_cloud/core.h"
#include "testing/fake_cloud/handlers.h"
#include "testing/fake_cloud/rest_store.h"
#include "testing/fake_cloud/route.h"
#include "testing/fake_cloud/socket_drop.h"
#include "testing/fake_cloud/wire.h"
#include "util/text.h"

namespace korvel::testing {

using fake::Lock;
using fake::Reply;

namespace {

// Misuse of the fixture by a test (an id it never created) is a bug in that test.
[[noreturn]] void misuse(std::string_view what, const std::string& id) {
  std::fprintf(stderr, "FakeCloud: %.*s %s is unknown\n", static_cast<int>(what.size()),
               what.data(), id.c_str());
  std::abort();
}

bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

fake::Request to_request(const httplib::Request& h) {
  fake::Request r;
  r.method = h.method;
  std::string_view target = h.target;
  auto q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  for (auto& [k, v] : fake::parse_query(r.raw_query)) r.query[k] = v;
  for (const auto& [k, v] : h.headers) {
    if (!is_pseudo_header(k)) r.headers.emplace_back(k, v);
  }
  r.body = h.body;
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &secs);
#else
  ::gmtime_r(&secs, &tm);
#endif
  // Named here, not by strftime: the names must not follow a locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Reply fault_reply(const Fault& f) {
  Reply r;
  r.status = f.status;
  r.body = f.body;
  r.content_type = f.content_type;
  r.headers = f.headers;
  return r;
}

// The head a production API server sends behind its proxy beside Date,
// Content-Type and Content-Length: no cookies, a fresh request id each time.
void add_server_headers(Reply& reply, std::uint64_t request_number) {
  static constexpr std::pair<const char*, const char*> kFixed[] = {
      {"Server", "nginx/1.24.0"},
      {"Vary", "Accept, Authorization, Cookie, Origin"},
      {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
      {"Strict-Transport-Security", "max-age=63072000; includeSubDomains; preload"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "same-origin"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
      {"Allow", "POST, OPTIONS"},
      {"Via", "1.1 google"},
      {"Alt-Svc", "h3=\":443\"; ma=2592000,h3-29=\":443\"; ma=2592000"},
      {"X-Envoy-Upstream-Service-Time", "25003"},
  };
  for (const auto& [k, v] : kFixed) reply.headers.emplace_back(k, v);
  reply.headers.emplace_back("X-Request-Id",
                             fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}",
                                         static_cast<std::uint32_t>(request_number * 2654435761u),
                                         request_number & 0xffff, (request_number >> 4) & 0xfff,
                                         (request_number >> 8) & 0xfff, request_number * 40503u));
  reply.headers.emplace_back(
      "X-Cloud-Trace-Context",
      fmt::format("{:032x}/{};o=1", request_number * 2246822519u, request_number * 3266489917u));
}

void write_reply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type.c_str());
}

// The head as `reply` would have it, Content-Length included, then `keep` bytes
// of the body; the provider's refusal makes the server close the connection.
void write_truncated_reply(const Reply& reply, std::size_t keep, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  auto body = std::make_shared<const std::string>(reply.body);
  const std::size_t cut = body->empty() ? 0 : std::min(keep, body->size() - 1);
  res.set_content_provider(
      body->size(), reply.content_type.empty() ? "application/json" : reply.content_type.c_str(),
      [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= cut) return false;
        return sink.write(body->data() + offset, cut - offset);
      });
}

}  // namespace

struct FakeCloud::Impl {
  explicit Impl(FakeCloud& owner, FakeCloudOptions options)
      : owner(owner), core(std::move(options)) {}

  FakeCloud& owner;
  fake::Core core;
  httplib::Server server;
  std::thread thread;
  int port = -1;
  bool started = false;
  bool stopped = false;

  void serve(const httplib::Request& hreq, httplib::Response& hres);
  Reply dispatch(const fake::Route& route, const fake::Request& req, Lock& lock);
  std::optional<Fault> take_fault(const fake::Route& route);

  fake::RunnerState& runner(const std::string& id) {
    auto it = core.world.runners.find(id);
    if (it == core.world.runners.end()) misuse("runner", id);
    return it->second;
  }
  fake::MachineState& machine(const std::string& id) {
    auto it = core.world.machines.find(id);
    if (it == core.world.machines.end()) misuse("dev machine", id);
    return it->second;
  }
  nlohmann::json& workspace(const std::string& slug) {
    auto* ws = fake::find_workspace(core.world.rest, slug);
    if (!ws) misuse("workspace", slug);
    return *ws;
  }
};

std::optional<Fault> FakeCloud::Impl::take_fault(const fake::Route& route) {
  auto it = core.faults.find(route.endpoint);
  if (it == core.faults.end()) return std::nullopt;
  // The action word is the last value of the runner post endpoints' paths
  // (of the user API's, the last word before its closing "/").
  std::string action;
  for (auto p = route.params.rbegin(); p != route.params.rend() && action.empty(); ++p) action = *p;
  for (auto q = it->second.begin(); q != it->second.end(); ++q) {
    if (!q->fault.action.empty() && q->fault.action != action) continue;
    Fault f = q->fault;
    if (q->remaining != SIZE_MAX && --q->remaining == 0) it->second.erase(q);
    return f;
  }
  return std::nullopt;
}

Reply FakeCloud::Impl::dispatch(const fake::Route& route, const fake::Request& req, Lock& lock) {
  switch (route.endpoint) {
    case Endpoint::RunnerSessionOpen:
    case Endpoint::RunnerPoll:
    case Endpoint::RunnerSessionClose:
    case Endpoint::RunnerRefresh:
      return fake::handle_runner_session(core, lock, req, route);
    case Endpoint::RunAction:
    case Endpoint::RunEvents:
    case Endpoint::RunQueued:
    case Endpoint::ChatSessionAction:
    case Endpoint::ChatMessageAction:
      return fake::handle_runner_post(core, req, route);
    case Endpoint::Enroll:
    case Endpoint::RunnerCreate:
    case Endpoint::RunnerDelete:
      return fake::handle_enrollment(core, req, route);
    case Endpoint::MachineSessionOpen:
    case Endpoint::MachinePoll:
    case Endpoint::MachineSessionClose:
    case Endpoint::MachineCommandResult:
      return fake::handle_machine(core, lock, req, route);
    case Endpoint::Health:
    case Endpoint::DeviceStart:
    case Endpoint::DeviceToken:
    case Endpoint::AuthWorkspaces:
    case Endpoint::MachineTokenExchange:
    case Endpoint::AuthRevoke:
    case Endpoint::UsersMe:
      return fake::handle_account(core, req, route);
    case Endpoint::Rest:
      return fake::handle_rest(core, req, route);
    case Endpoint::Web:
      return fake::handle_web(core, req, route);
    case Endpoint::Release:
    case Endpoint::ReleaseDownload:
      return fake::handle_release(core, req, route);
    case Endpoint::Unknown:
      break;
  }
  return Reply::error(404, "not_found", "no such endpoint");
}

void FakeCloud::Impl::serve(const httplib::Request& hreq, httplib::Response& hres) {
  fake::Request req = to_request(hreq);
  if (core.opts.control_api && req.raw_path.rfind("/__fake/", 0) == 0) {
    write_reply(fake::handle_control(owner, req), hres);
    return;
  }
  fake::Route route;
  if (auto web = fake::match_web_route(req.method, req.raw_path)) {
    route = std::move(*web);
  } else if (auto segs = fake::api_segments(req.raw_path)) {
    req.segments = std::move(*segs);
    route = fake::match_route(req.method, req.segments);
  }

  Lock lock(core.mu);
  std::size_t index = core.log.size();
  RecordedRequest record;
  record.endpoint = route.endpoint;
  record.method = req.method;
  record.path = req.raw_path;
  record.query = req.raw_query;
  record.headers = req.headers;
  record.body = req.body;
  record.time = std::chrono::system_clock::now();
  record.remote_port = hreq.remote_port;
  core.log.push_back(std::move(record));
  core.cv.notify_all();

  std::optional<Fault> fault = take_fault(route);
  if (fault) core.sleep(lock, fault->delay);
  Reply reply;
  if (!fault || fault->kind == Fault::Kind::Pass || fault->after_handling) {
    reply = dispatch(route, req, lock);
  }
  bool drop = fault && fault->kind == Fault::Kind::Drop;
  std::optional<std::size_t> truncate;
  if (fault && fault->kind == Fault::Kind::TruncateBody) truncate = fault->truncate_at;
  if (fault && fault->kind == Fault::Kind::Respond) reply = fault_reply(*fault);
  core.log[index].status = drop ? 0 : reply.status;
  core.log[index].faulted = fault && fault->kind != Fault::Kind::Pass;
  core.cv.notify_all();
  // Every reply dates itself on the fake's clock, as a real server's Date
  // header does on the cloud's: what a client can judge its token lives by.
  bool dated = false;
  for (const auto& [k, v] : reply.headers) dated = dated || iequals(k, "Date");
  if (!dated) reply.headers.emplace_back("Date", http_date(core.now()));
  if (core.opts.server_headers) add_server_headers(reply, index);
  lock.unlock();

  if (drop) {
    fake::drop_connection(hreq.local_port > 0 ? hreq.local_port : port, hreq.remote_port);
    hres.status = 500;
    return;
  }
  if (truncate) {
    write_truncated_reply(reply, *truncate, hres);
    return;
  }
  write_reply(reply, hres);
}

// ---- lifecycle ------------------------------------------------------------------------

FakeCloud::FakeCloud(FakeCloudOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

FakeCloud::~FakeCloud() { stop(); }

Status FakeCloud::start() {
  Impl& i = *impl_;
  if (i.started) return Err(Error("fake cloud already started"));
  fake::ignore_sigpipe();
  std::size_t threads = std::max<std::size_t>(i.core.opts.threads, 2);
  i.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  i.server.set_keep_alive_max_count(100000);
  i.server.set_keep_alive_timeout(5);
  // A reply goes out as headers and then body; without this the body waits for
  // the client's delayed ACK (about 40 ms) on every reused connection, which
  // would hide the daemon's own latency behind the fake's.
  i.server.set_tcp_nodelay(true);
  auto handler = [&i](const httplib::Request& req, httplib::Response& res) { i.serve(req, res); };
  i.server.Get(".*", handler);
  i.server.Post(".*", handler);
  i.server.Put(".*", handler);
  i.server.Patch(".*", handler);
  i.server.Delete(".*", handler);

  const std::string& host = i.core.opts.host;
  if (i.core.opts.port == 0) {
    i.port = i.server.bind_to_any_port(host);
  } else {
    i.port = i.server.bind_to_port(host, i.core.opts.port) ? i.core.opts.port : -1;
  }
  if (i.port <= 0)
    return Err(Error::format("fake cloud cannot bind {}:{}", host, i.core.opts.port));
  {
    Lock lock(i.core.mu);
    i.core.base_url = fmt::format("http://{}:{}", host, i.port);
  }
  i.started = true;
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!i.server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return Err(Error("fake cloud did not start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

void FakeCloud::stop() {
  Impl& i = *impl_;
  if (!i.started || i.stopped) return;
  i.stopped = true;
  {
    Lock lock(i.core.mu);
    i.core.stopping = true;
  }
  i.core.cv.notify_all();
  i.server.stop();
  // Workers idling on kept-alive connections only notice the stop when their peer goes
  // away, so cut the server side of every connection until the workers are gone.
  auto joined = std::async(std::launch::async, [&i] { i.thread.join(); });
  do {
    fake::drop_all_connections(i.port);
  } while (joined.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
}

std::string FakeCloud::base_url() const {
  Lock lock(impl_->core.mu);
  return impl_->core.base_url;
}

int FakeCloud::port() const { return impl_->port; }

// ---- time -----------------------------------------------------------------------------

void FakeCloud::set_clock(Clock clock) {
  Lock lock(impl_->core.mu);
  impl_->core.clock = std::move(clock);
}

void FakeCloud::advance_clock(std::chrono::seconds by) {
  Lock lock(impl_->core.mu);
  impl_->core.offset += by;
}

void FakeCloud::set_clock_offset(std::chrono::seconds offset) {
  Lock lock(impl_->core.mu);
  impl_->core.offset = offset;
}

void FakeCloud::set_access_token_ttl(std::chrono::seconds ttl) {
  Lock lock(impl_->core.mu);
  impl_->core.opts.access_token_ttl = ttl;
}

void FakeCloud::set_poll_hold(std::chrono::milliseconds hold) {
  Lock lock(impl_->core.mu);
  impl_->core.poll_hold = hold;
}

void FakeCloud::set_machine_poll_hold(std::chrono::milliseconds hold) {
  Lock lock(impl_->core.mu);
  impl_->core.machine_poll_hold = hold;
}

// ---- runners --------------------------------------------------------------------------

RunnerCredentials FakeCloud::add_runner(RunnerSpec descr) {
  Lock lock(impl_->core.mu);
  fake::RunnerState& r = impl_->core.create_runner(descr);
  return RunnerCredentials{r.id, r.descr.name, r.refresh_token, r.generation};
}

std::optional<RunnerView> FakeCloud::runner(const std::string& runner_id) const {
  Lock lock(impl_->core.mu);
  auto it = impl_->core.world.runners.find(runner_id);
  if (it == impl_->core.world.runners.end()) return std::nullopt;
  return fake::runner_view(it->second);
}

std::vector<RunnerView> FakeCloud::runners() const {
  Lock lock(impl_->core.mu);
  std::vector<RunnerView> all;
  for (const auto& [id, r] : impl_->core.world.runners) all.push_back(fake::runner_view(r));
  return all;
}

void FakeCloud::expire_access_tokens(const std::string& runner_id) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id);
  for (auto& [token, at] : impl_->core.world.access_tokens) {
    if (at.runner_id == runner_id) at.expired_by_hand = true;
  }
}

void FakeCloud::forget_access_tokens(const std::string& runner_id) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id);
  std::erase_if(impl_->core.world.access_tokens,
                [&](const auto& entry) { return entry.second.runner_id == runner_id; });
}

void FakeCloud::revoke_runner(const std::string& runner_id) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id).revoked = true;
  impl_->core.cv.notify_all();
}

void FakeCloud::restore_runner(const std::string& runner_id) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id).revoked = false;
  impl_->core.cv.notify_all();
}

void FakeCloud::evict_session(const std::string& runner_id, std::string reason) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id).sessions.evict(reason);
  impl_->core.cv.notify_all();
}

std::string FakeCloud::push_server_message(const std::string& runner_id, nlohmann::json body,
                                           std::optional<std::string> mid) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id);
  impl_->core.note_assignment(runner_id, body);
  std::string id = impl_->runner(runner_id).stream.push(std::move(body), std::move(mid));
  impl_->core.cv.notify_all();
  return id;
}

void FakeCloud::queue_after_ending(const std::string& runner_id,
                                   std::vector<nlohmann::json> assigns) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id);
  auto& queue = impl_->core.world.queued_work[runner_id];
  for (auto& a : assigns) queue.push_back(std::move(a));
}

void FakeCloud::set_release(std::optional<Release> release) {
  Lock lock(impl_->core.mu);
  impl_->core.world.release = std::move(release);
}

void FakeCloud::set_known_runs_only(bool on) {
  Lock lock(impl_->core.mu);
  impl_->core.world.known_runs_only = on;
}

void FakeCloud::add_run(const std::string& runner_id, const std::string& run_id) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id);
  impl_->core.world.runs[run_id] = runner_id;
}

void FakeCloud::add_chat_session(const std::string& runner_id, const std::string& chat_session_id) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id);
  impl_->core.world.chat_sessions[chat_session_id] = runner_id;
}

void FakeCloud::push_raw_frame(const std::string& runner_id, nlohmann::json frame) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id).stream.push_raw(std::move(frame));
  impl_->core.cv.notify_all();
}

void FakeCloud::requeue_unacked(const std::string& runner_id) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id).stream.requeue();
  impl_->core.cv.notify_all();
}

void FakeCloud::set_next_open_extras(const std::string& runner_id, OpenReplyExtras extras) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id).next_open = std::move(extras);
}

void FakeCloud::set_redelivery(const std::string& runner_id, bool on) {
  Lock lock(impl_->core.mu);
  impl_->runner(runner_id).redeliver_unacked = on;
}

void FakeCloud::set_queued_endpoint_present(bool present) {
  Lock lock(impl_->core.mu);
  impl_->core.world.queued_endpoint_present = present;
}

std::vector<RunnerPost> FakeCloud::runner_posts() const {
  Lock lock(impl_->core.mu);
  return impl_->core.world.posts;
}

// ---- enrollment and keys --------------------------------------------------------------

std::string FakeCloud::add_enrollment_token(RunnerSpec descr, std::optional<std::string> token) {
  Lock lock(impl_->core.mu);
  std::string t = token.value_or(fake::random_token("et_"));
  impl_->core.world.enrollment_tokens[t] = fake::EnrollmentToken{std::move(descr), false};
  return t;
}

std::string FakeCloud::add_api_key(std::optional<std::string> key) {
  Lock lock(impl_->core.mu);
  std::string k = key.value_or(fake::random_token("ak_"));
  impl_->core.world.api_keys[k] = false;
  return k;
}

void FakeCloud::revoke_api_key(const std::string& key) {
  Lock lock(impl_->core.mu);
  impl_->core.world.api_keys[key] = true;
}

// ---- the web client -------------------------------------------------------------------

std::string FakeCloud::add_sign_in_code(std::string state, std::string return_to) {
  Lock lock(impl_->core.mu);
  std::string code = fake::random_token("sic_");
  impl_->core.world.web.sign_in_codes[code] =
      fake::SignInCode{std::move(state), std::move(return_to)};
  return code;
}

std::string FakeCloud::web_user_id() const {
  Lock lock(impl_->core.mu);
  return impl_->core.world.web.user_id;
}

// ---- machines -------------------------------------------------------------------------

MachineCredentials FakeCloud::add_dev_machine(MachineSpec descr) {
  Lock lock(impl_->core.mu);
  fake::MachineState m;
  m.id = descr.dev_machine_id.value_or(fake::new_uuid());
  m.token = descr.machine_token.value_or(fake::random_token(impl_->core.opts.machine_token_prefix));
  m.workspace_slug = descr.workspace_slug;
  MachineCredentials c{m.id, m.token};
  impl_->core.world.machines.insert_or_assign(m.id, std::move(m));
  return c;
}

std::optional<MachineView> FakeCloud::machine(const std::string& dev_machine_id) const {
  Lock lock(impl_->core.mu);
  auto it = impl_->core.world.machines.find(dev_machine_id);
  if (it == impl_->core.world.machines.end()) return std::nullopt;
  return fake::machine_view(it->second);
}

std::string FakeCloud::push_machine_message(const std::string& dev_machine_id, nlohmann::json body,
                                            std::optional<std::string> mid) {
  Lock lock(impl_->core.mu);
  std::string id = impl_->machine(dev_machine_id).stream.push(std::move(body), std::move(mid));
  impl_->core.cv.notify_all();
  return id;
}

void FakeCloud::revoke_machine(const std::string& dev_machine_id, AuthCode code) {
  Lock lock(impl_->core.mu);
  impl_->machine(dev_machine_id).revoked = code;
  impl_->core.cv.notify_all();
}

// ---- REST store -----------------------------------------------------------------------

nlohmann::json FakeCloud::rest_snapshot() const {
  Lock lock(impl_->core.mu);
  return impl_->core.world.rest;
}

void FakeCloud::add_workspace(const std::string& slug, const std::string& name) {
  Lock lock(impl_->core.mu);
  fake::add_workspace(impl_->core.world.rest, slug, name);
}

std::string FakeCloud::add_project(const std::string& workspace_slug, const std::string& identifier,
                                   const std::string& name, bool is_default) {
  Lock lock(impl_->core.mu);
  return fake::add_project(impl_->workspace(workspace_slug), identifier, name, is_default);
}

std::string FakeCloud::add_work_item(const std::string& workspace_slug, const std::string& project,
                                     const std::string& name) {
  Lock lock(impl_->core.mu);
  nlohmann::json& ws = impl_->workspace(workspace_slug);
  nlohmann::json* p = fake::find_project(ws, project);
  if (!p) misuse("project", project);
  return fake::add_work_item(ws, *p, {{"name", name}})["identifier"];
}

void FakeCloud::set_assistant_reply(std::string text, std::size_t busy_reads) {
  set_assistant_script({{{"role", "assistant"}, {"content", std::move(text)}}}, busy_reads);
}

void FakeCloud::set_assistant_script(std::vector<nlohmann::json> messages, std::size_t busy_reads) {
  Lock lock(impl_->core.mu);
  impl_->core.world.assistant.script = nlohmann::json(std::move(messages));
  impl_->core.world.assistant.busy_reads = busy_reads;
}

void FakeCloud::refuse_assistant_messages(std::string code, std::size_t times) {
  Lock lock(impl_->core.mu);
  for (std::size_t i = 0; i < times; ++i) impl_->core.world.assistant.refusals.push_back(code);
}

void FakeCloud::set_assistant_configured(bool configured) {
  Lock lock(impl_->core.mu);
  impl_->core.world.assistant.configured = configured;
}

void FakeCloud::set_assistant_limits(AssistantLimits limits) {
  Lock lock(impl_->core.mu);
  impl_->core.world.assistant.limits = limits;
}

void FakeCloud::set_rest_forms(RestForms forms) {
  Lock lock(impl_->core.mu);
  impl_->core.world.rest_forms = forms;
}

void FakeCloud::set_created_credentials(CreatedCredentials form) {
  Lock lock(impl_->core.mu);
  impl_->core.world.created_credentials = form;
}

void FakeCloud::set_created_name(std::optional<std::string> name) {
  Lock lock(impl_->core.mu);
  impl_->core.world.created_name = std::move(name);
}

void FakeCloud::set_current_user(nlohmann::json user) {
  Lock lock(impl_->core.mu);
  impl_->core.world.current_user = std::move(user);
}

void FakeCloud::set_device_login(DeviceLogin login) {
  Lock lock(impl_->core.mu);
  impl_->core.world.device_login = std::move(login);
}

std::vector<DeviceCodeView> FakeCloud::device_codes() const {
  Lock lock(impl_->core.mu);
  std::vector<DeviceCodeView> out;
  for (const auto& [code, dc] : impl_->core.world.device_codes) {
    out.push_back(DeviceCodeView{code, dc.user_code, dc.interval_secs, dc.polls, dc.slow_downs,
                                 dc.decision, impl_->core.now() >= dc.expires_at});
  }
  return out;
}

namespace {

fake::DeviceCode* find_device_code(fake::World& world, const std::string& code) {
  if (auto it = world.device_codes.find(code); it != world.device_codes.end()) return &it->second;
  for (auto& [device_code, dc] : world.device_codes) {
    if (dc.user_code == code) return &dc;
  }
  return nullptr;
}

}  // namespace

bool FakeCloud::approve_device_code(const std::string& code,
                                    std::optional<std::string> user_email) {
  Lock lock(impl_->core.mu);
  fake::DeviceCode* dc = find_device_code(impl_->core.world, code);
  if (!dc) return false;
  dc->decision = DeviceDecision::Approved;
  dc->user_email = user_email ? user_email : impl_->core.world.device_login.user_email;
  return true;
}

bool FakeCloud::deny_device_code(const std::string& code) {
  Lock lock(impl_->core.mu);
  fake::DeviceCode* dc = find_device_code(impl_->core.world, code);
  if (!dc) return false;
  dc->decision = DeviceDecision::Denied;
  return true;
}

// ---- faults ---------------------------------------------------------------------------

void FakeCloud::inject_fault(Endpoint endpoint, Fault fault, std::size_t times) {
  if (times == 0) return;
  Lock lock(impl_->core.mu);
  impl_->core.faults[endpoint].push_back(fake::QueuedFault{std::move(fault), times});
}

void FakeCloud::set_fault(Endpoint endpoint, Fault fault) {
  Lock lock(impl_->core.mu);
  auto& queue = impl_->core.faults[endpoint];
  queue.clear();
  queue.push_back(fake::QueuedFault{std::move(fault), SIZE_MAX});
}

void FakeCloud::clear_faults(Endpoint endpoint) {
  Lock lock(impl_->core.mu);
  impl_->core.faults.erase(endpoint);
}

void FakeCloud::clear_faults() {
  Lock lock(impl_->core.mu);
  impl_->core.faults.clear();
}

std::size_t FakeCloud::pending_faults(Endpoint endpoint) const {
  Lock lock(impl_->core.mu);
  auto it = impl_->core.faults.find(endpoint);
  if (it == impl_->core.faults.end()) return 0;
  std::size_t n = 0;
  for (const auto& q : it->second) {
    if (q.remaining == SIZE_MAX) return SIZE_MAX;
    n += q.remaining;
  }
  return n;
}

// ---- request log ----------------------------------------------------------------------

std::vector<RecordedRequest> FakeCloud::requests() const {
  Lock lock(impl_->core.mu);
  return impl_->core.log;
}

std::vector<RecordedRequest> FakeCloud::requests(Endpoint endpoint) const {
  Lock lock(impl_->core.mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->core.log) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::size_t FakeCloud::request_count(Endpoint endpoint) const {
  Lock lock(impl_->core.mu);
  std::size_t n = 0;
  for (const auto& r : impl_->core.log) n += r.endpoint == endpoint ? 1 : 0;
  return n;
}

void FakeCloud::clear_requests() {
  Lock lock(impl_->core.mu);
  impl_->core.log.clear();
}

bool FakeCloud::wait_for_requests(Endpoint endpoint, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  Lock lock(impl_->core.mu);
  auto enough = [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->core.log) n += r.endpoint == endpoint ? 1 : 0;
    return n >= count;
  };
  return impl_->core.cv.wait_for(lock, timeout, enough);
}

bool FakeCloud::wait_until(const std::function<bool()>& ready,
                           std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- RecordedRequest ------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::json_body() const {
  return nlohmann::json::parse(body, nullptr, false);
}

}  // namespace korvel::testing
