// An update the last check found, kept for the install.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillory::updates {

struct PendingUpdate {
  std::string version;
  nlohmann::json release;  // the manifest entry as received
};

}  // namespace quillory::updates
