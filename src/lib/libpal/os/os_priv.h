// Process-level settings: resource limits and privileges.
#pragma once

// Start-up step: open files, file size and file locks raised, then umask 022.
// Returns 0.
int os_ulimit_init();

// 1 when the effective user is root.
int os_is_root();
