#include "agents/codex/incoming.h"

#include "util/json/dom.h"

namespace korvel::codex {
namespace {

using Json = nlohmann::json;

// "jsonrpc" is ignored, but when present and not null it must be text.
bool jsonrpc_fits(const Json& obj) {
  auto it = obj.find("jsonrpc");
  return it == obj.end() || it->is_null() || it->is_string();
}

std::optional<RpcError> decode_rpc_error(const Json& v) {
  RpcError e;
  const Json* code = nullptr;
  const Json* message = nullptr;
  const Json* data = nullptr;
  if (v.is_object()) {
    auto c = v.find("code");
    auto m = v.find("message");
    if (c == v.end() || m == v.end()) return std::nullopt;
    code = &*c;
    message = &*m;
    auto d = v.find("data");
    if (d != v.end()) data = &*d;
  } else if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) return std::nullopt;
    code = &v[0];
    message = &v[1];
    if (v.size() == 3) data = &v[2];
  } else {
    return std::nullopt;
  }
  if (code->is_number_unsigned()) {
    auto u = code->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    e.code = static_cast<std::int64_t>(u);
  } else if (code->is_number_integer()) {
    e.code = code->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (!message->is_string()) return std::nullopt;
  e.message = message->get<std::string>();
  if (data != nullptr && !data->is_null()) e.data = *data;
  return e;
}

// Our ids are unsigned integers; a peer may write one as "3.0".
std::optional<std::uint64_t> request_id_of(const Json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (!id.is_number_float()) return std::nullopt;
  double d = id.get<double>();
  // 2^64 as a double; everything below it converts exactly when integral.
  if (!(d >= 0 && d < 18446744073709551616.0) ||
      d != static_cast<double>(static_cast<std::uint64_t>(d))) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(d);
}

// Matched by its id first: whatever else is odd about an answer, the request
// waiting for it must hear of it rather than wait out its time-out.
std::optional<Response> decode_response(const Json& obj) {
  auto id = obj.find("id");
  if (id == obj.end()) return std::nullopt;
  std::optional<std::uint64_t> request_id = request_id_of(*id);
  if (!request_id) return std::nullopt;
  Response r;
  r.id = *request_id;
  if (auto res = obj.find("result"); res != obj.end() && !res->is_null()) r.result = *res;
  if (auto err = obj.find("error"); err != obj.end() && !err->is_null()) {
    r.error = decode_rpc_error(*err);
    if (!r.error) r.unreadable_error = korvel::json::dump(*err);
  }
  return r;
}

Json params_of(Json& obj) {
  auto p = obj.find("params");
  return p == obj.end() ? Json() : std::move(*p);
}

}  // namespace

Result<Incoming> decode_incoming(std::string_view line) {
  TRY_ASSIGN(Json value, korvel::json::parse_tree(line));
  if (!value.is_object()) return Err(std::string(kNoVariantMatched));
  auto method = value.find("method");
  bool has_method = method != value.end() && method->is_string();
  auto id = value.find("id");
  if (!has_method) {
    if (auto r = decode_response(value)) return Incoming(std::move(*r));
    return Err(std::string(kNoVariantMatched));
  }
  if (!jsonrpc_fits(value)) return Err(std::string(kNoVariantMatched));
  // A request whose id is null still asks: it is refused, never taken for a
  // notification (an approval offered from it could not be answered).
  if (id != value.end()) {
    ServerRequest req;
    req.id = *id;
    req.method = method->get<std::string>();
    req.params = params_of(value);
    return Incoming(std::move(req));
  }
  Notification n;
  n.method = method->get<std::string>();
  n.params = params_of(value);
  return Incoming(std::move(n));
}

bool is_answerable_server_request(const ServerRequest& req) {
  return is_handled_server_request(req.method) && has_usable_id(req);
}

bool has_usable_id(const ServerRequest& req) {
  return req.id.is_number_integer() || req.id.is_string();
}

bool is_handled_server_request(std::string_view method) {
  return method == "item/commandExecution/requestApproval" ||
         method == "item/fileChange/requestApproval";
}

}  // namespace korvel::codex
