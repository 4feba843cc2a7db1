/*
 * Holds the one definition of the shared application record g_app.
 */
#include "libpal/app_info.h"

app_info g_app;
