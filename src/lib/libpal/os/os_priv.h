// Process-level settings: resource limits, dropping and restoring raised
// privileges, user and group ids by name, and the keep-awake placeholders.
#pragma once

#include <sys/types.h>

// Raises one resource limit (RLIMIT_*) to unlimited, or the soft limit to
// the hard one when that is refused. 0 or -1.
int os_ulimit(int resource);
// Start-up step: open files, file size and file locks raised, then the
// file-creation mask tightened to (the current mask | 022), never loosened.
// Returns 0.
int os_ulimit_init();

// 1 when the effective user is root.
int os_is_root();
// Gives up raised rights: permanent != 0 for good, else until
// os_priv_restore. A change that cannot be made or verified aborts.
void os_priv_drop(int permanent);
// Takes back what a temporary drop gave up; aborts when that fails.
// Returns 0, or setgroups' result when the groups are restored.
int os_priv_restore();

// Id of a user or group name; -1 when there is none.
int os_get_uid(const char* name);
int os_get_gid(const char* name);

// Keeping the machine awake during a run: nothing to do here; 0.
int os_hibernate_disable();
int os_hibernate_enable();

int os_close(int fd);
