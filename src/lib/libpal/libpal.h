// Start-up and exit of the platform library. pl_init may be called more
// than once; whichever caller comes first does the work. pl_exit undoes it.
#pragma once

int pl_init();
int pl_exit();
