// A child process the host started (POSIX). No stream is piped: the child
// shares the host's standard streams.
#pragma once

#include <sys/types.h>

namespace corvalent {

struct ChildProcess {
  pid_t pid = -1;
};

}  // namespace corvalent
