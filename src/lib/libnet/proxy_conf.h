// The proxy file (zq_proxy.ini): one section per named proxy with the keys
// proto, ip, port, user and pwd (the password as lower-case hexadecimal).
// conf_proxy_get of libnet.h chooses a connection's proxy from it.
//
// The file is created and saved with mode 0600; a password never reaches a
// log line or a message. The functions without a path use the proxy file of
// the client configuration directory (zq_conf_proxy_file).
#pragma once

#include <cstddef>

#include "libnet/libnet.h"

struct str_vector;

constexpr size_t PROXY_NAME_SIZE = 256;

// "http" 1, "socks4" 2, "socks5" 3 (exact words); -1 with errp otherwise.
int conf_proxy_2_id(const char* word, errp_rec* errp);
// The protocol word of an id ("unkown" for another).
const char* conf_proxy_id_2_str(int id);
// Loads the section `name`; url_out (URL_BUF_SIZE) gets the proxy's URL
// with user and password percent-encoded. 0, or -1 with errp (also for an
// ip that the URL would not read back whole, see url_host_fits).
int conf_proxy_load(const char* path, const char* name, proxy_info* proxy, char* url_out, errp_rec* errp);
// Writes the section `name`, creating the file when missing: the save's
// result, or -1 (nothing written for an ip that conf_proxy_load refuses).
int conf_proxy_save(const char* path, const char* name, const proxy_info* proxy);
// The section names of the stored proxy file (str_vector_free), or null.
str_vector* conf_proxy_list();
// The name at a 1-based index ("" for 0 or past the end); returns name_out
// (PROXY_NAME_SIZE bytes).
char* conf_proxy_name_at(int index, char* name_out);
// The name at the index, and its description loaded from the stored file.
char* conf_proxy_load_at(int index, char* name_out, proxy_info* proxy);
int conf_proxy_load_url(const char* name, char* url_out);
// Renames the old section when the names differ, then saves under the new.
int conf_proxy_rename_save(const char* old_name, const char* new_name, const proxy_info* proxy);
