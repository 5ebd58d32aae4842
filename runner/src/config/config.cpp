/*
 * Builds a fresh configuration without runners, work dirs or a [cli] section.
 */
#include "config/config.h"

namespace korvel::config {

Config new_config(std::string cloud_url) {
  Config config;
  config.version = 2;
  config.daemon.cloud_url = std::move(cloud_url);
  return config;
}

}  // namespace korvel::config
