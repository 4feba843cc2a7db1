// URL texts: the path part and query keys of a device name, log target or
// file name. A text without "://" is a plain path whose query follows the
// first '?'.
#pragma once

#include <cstddef>

// The text's path part ("/" for a URL without one) into out; the copy
// result (0, or 34 when out is too small), or -1 when the text does not
// parse or its path is empty.
int url_get_path(const char* url, char* out, size_t size);

// The unescaped value of key in the text's query, or def when the key is
// absent or url is null; the copy result (0, or 34 when out is too small).
int url_get_query(const char* url, const char* key, const char* def, char* out, size_t size);
