// What /proc tells about a running process: its resident memory, its
// threads and the CPU time it has used. Linux only.
#pragma once

#include <sys/types.h>

namespace support {

// Resident set size now, in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid);
// The most resident memory it has had, in KiB; -1 when it cannot be read.
long peak_resident_kib(pid_t pid);
// Number of threads now; -1 when it cannot be read.
int thread_count(pid_t pid);
// CPU time (user + system) used so far, in seconds; 0 when it cannot be read.
double cpu_seconds(pid_t pid);

}  // namespace support
