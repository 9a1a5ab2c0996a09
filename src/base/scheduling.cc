#include "base/scheduling.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tarnwick {

namespace {

// The kernel's struct sched_attr as first published (its header's
// sched_param collides with the C library's).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for SCHED_OTHER: the slice asked for, in ns
  uint64_t deadline;
  uint64_t period;
};

constexpr uint64_t kResetOnFork = 0x01;      // SCHED_FLAG_RESET_ON_FORK
constexpr uint64_t kShortSliceNs = 100'000;  // the least the kernel grants

}  // namespace

void AskForShortSlices() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.policy != SCHED_OTHER || attr.nice < 0) return;
  attr.size = sizeof attr;
  attr.flags = kResetOnFork;
  attr.runtime = kShortSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace tarnwick
