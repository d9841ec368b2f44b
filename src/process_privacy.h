// The process's memory kept from other processes of the same user: the credentials
// are in it from the start until the request is sent.
#pragma once

// Makes the process non-dumpable (PR_SET_DUMPABLE 0): its /proc/PID files (environ,
// mem, maps) then belong to root, and no process of the same user can attach to it
// with ptrace. Sets RLIMIT_CORE to 0, so that no core file is written either, not
// even where fs.suid_dumpable would dump a non-dumpable process. Returns false with
// errno set when either fails.
bool make_process_private();
