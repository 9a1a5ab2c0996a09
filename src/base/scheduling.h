// Scheduling for threads that answer a peer waiting on them.
#pragma once

namespace tarnwick {

// Asks the kernel to run the calling thread in short time slices (0.1 ms).
// Woken by a message, the thread then runs ahead of a CPU-bound task on its
// core instead of waiting out that task's slice of several milliseconds; its
// share of the CPU stays the same. Threads and processes it starts get the
// usual slices. Only a thread in the usual policy (SCHED_OTHER) at nice 0 or
// above changes: a policy or priority chosen for the process stands. Kernels
// before Linux 6.12 keep their slices.
void AskForShortSlices();

}  // namespace tarnwick
