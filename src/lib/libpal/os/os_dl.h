// Dynamic loading of shared libraries.
#pragma once

// dlopen with lazy binding; null on failure.
void* os_dlopen(const char* name);
// os_dlopen with verb-level logging of the name and of a failure.
void* os_dlopen2(const char* name);
void* os_dlsym(void* h, const char* name);
// The loader's last error text, or null.
const char* os_dlerror();
// Unloads; a failure is logged, never fatal. Returns 0, or -1 on failure.
int os_dlclose(void* h);
