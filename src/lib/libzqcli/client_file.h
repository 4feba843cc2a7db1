// The client file opened for one call (inside libzqcli).
#pragma once

struct conf_handle;

// The stored client file (conf_free it); create makes a missing one with
// mode 0600 and keeps that mode on every save. Null when no directory was
// chosen or the file cannot be opened.
conf_handle* zq_client_open(int create);
