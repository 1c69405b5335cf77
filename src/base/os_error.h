// The system's text for an errno value, the one way every layer words an OS failure.
#pragma once

#include <string>
#include <system_error>

namespace quillory {

inline std::string os_error(int code) {
  return std::generic_category().message(code);
}

}  // namespace quillory
