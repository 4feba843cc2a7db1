// Environment variables of the process.
#pragma once

// The value of an environment variable, or null when it is not set. The
// text belongs to the environment: copy it before the next change.
const char* os_getenv(const char* name);
