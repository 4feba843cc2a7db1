// Crash and signal handling.
#pragma once

// The stack text printed by the logging-context dump.
const char* os_panic_get_stack_info();
