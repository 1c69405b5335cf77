// Handle of a started child process (the workbench service).
#pragma once

#include <sys/types.h>

namespace quillory::service {

struct ChildProcess {
  pid_t pid = 0;
};

}  // namespace quillory::service
