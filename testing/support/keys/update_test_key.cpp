// The update key of the test build of korvel (korvel_testkey): the public half
// of the pair in testing/support/update_signing.h. A test-only key.
#include <string_view>

namespace korvel::service {

std::string_view built_in_update_key() {
  return "RWQYxHAFprsyN+XEsZoWlXJqrFXBJRHa5s8o927zDa6c4QLXuQKWDeZx";
}

}  // namespace korvel::service
