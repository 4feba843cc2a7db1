// The shared libraries a driver maps on its first open (see os_dl_lazy.h).
#pragma once

struct bd_drv;
struct errp_rec;

// Maps what `drv` needs to open `name` (a URL of the registry's form).
// 0, or -1 with errp naming the package to install.
int bd_drv_load_libs(const bd_drv* drv, const char* name, errp_rec* errp);
