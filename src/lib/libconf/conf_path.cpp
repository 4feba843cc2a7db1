// Typed access and access by "section:key" paths.
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "libpal/string/str_num.h"

namespace {

// A section part longer than 8191 characters is cut to that length before the lookup.
constexpr size_t kMaxSection = 8191;

// Splits at the first TAB, else at the first ':'; false without either.
bool split_path(const char* path, std::string* section, const char** key) {
  if (!path) return false;
  const char* sep = strchr(path, '\t');
  if (!sep) sep = strchr(path, ':');
  if (!sep) return false;
  // Only the first separator counts. "net\tport:x" splits at the TAB into "net" and "port:x",
  // while "net:port" splits into "net" and "port".
  section->assign(path, std::min<size_t>(sep - path, kMaxSection));
  *key = sep + 1;
  return true;
}

}  // namespace

const char* conf_get_path_str(conf_handle* h, const char* path, const char* def) {
  std::string section;
  const char* key;
  // A path with neither a TAB nor a ':' gives def unchanged.
  return split_path(path, &section, &key) ? conf_get_str(h, section.c_str(), key, def) : def;
}

int conf_set_path_str(conf_handle* h, const char* path, const char* value) {
  std::string section;
  const char* key;
  return split_path(path, &section, &key) ? conf_set_str(h, section.c_str(), key, value) : -1;
}

int conf_get_int(conf_handle* h, const char* section, const char* key, int def) {
  // Passing null as the default tells a missing key apart from a present one. Only a missing key
  // yields def; an empty or non-numeric value still goes to str_atoi.
  const char* v = conf_get_str(h, section, key, nullptr);
  return v ? str_atoi(v) : def;
}

int conf_get_path_int(conf_handle* h, const char* path, int def) {
  const char* v = conf_get_path_str(h, path, nullptr);
  return v ? str_atoi(v) : def;
}

uint64_t conf_get_size(conf_handle* h, const char* section, const char* key, uint64_t def) {
  const char* v = conf_get_str(h, section, key, nullptr);
  // As in conf_get_int, def is used only for a missing key; any present text is handed to
  // str_parse_size.
  return v ? str_parse_size(v) : def;
}

uint64_t conf_get_path_size(conf_handle* h, const char* path, uint64_t def) {
  const char* v = conf_get_path_str(h, path, nullptr);
  return v ? str_parse_size(v) : def;
}

int conf_set_int(conf_handle* h, const char* section, const char* key, int value) {
  // std::to_string writes plain decimal text, for example -5 becomes "-5".
  return conf_set_str(h, section, key, std::to_string(value).c_str());
}

int conf_set_path_int(conf_handle* h, const char* path, int value) {
  return conf_set_path_str(h, path, std::to_string(value).c_str());
}
