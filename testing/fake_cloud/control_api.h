// The /__fake/ control endpoints through which a test drives the standalone fake_cloud
// program: the same operations as FakeCloud's methods, with JSON bodies.
#pragma once

#include "testing/fake_cloud/fake_cloud.h"
#include "testing/fake_cloud/wire.h"

namespace korvel::testing::fake {

// Serves one request whose path starts "/__fake/". Runs without the state lock held.
Reply handle_control(FakeCloud& cloud, const Request& req);

nlohmann::json to_json(const RunnerCredentials& c);
nlohmann::json to_json(const RunnerView& v);
nlohmann::json to_json(const MachineView& v);
nlohmann::json to_json(const RecordedRequest& r);
nlohmann::json to_json(const RunnerPost& p);
// {"kind": "respond"|"pass"|"drop", "status", "body", "content_type", "headers": [[n, v]],
//  "delay_ms", "after_handling"}; missing members keep the Fault defaults.
Fault fault_from_json(const nlohmann::json& j);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

}  // namespace korvel::testing::fake
