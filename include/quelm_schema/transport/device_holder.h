// Who holds a device: for the message about a tty found busy.
#ifndef QUELM_SCHEMA_TRANSPORT_DEVICE_HOLDER_H_
#define QUELM_SCHEMA_TRANSPORT_DEVICE_HOLDER_H_

#include <sys/types.h>

namespace quelm_schema::transport {

// The process that holds the file at `path`, as far as /proc shows it: the
// owner of an flock(2) on it (/proc/locks) or, failing that, a process that
// has it open (/proc/<pid>/fd; only processes this one may inspect). Other
// processes are preferred to this one. -1 when none can be seen. Reads /proc
// only; meant for error paths, not for polling. Any thread.
pid_t DeviceHolderPid(const char* path);

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_DEVICE_HOLDER_H_
