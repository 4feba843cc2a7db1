// The folders an open makes on the way to a new file, and taking them back
// when what they were made for fails: a refused run leaves nothing.
#pragma once

#include <string>
#include <vector>

// The folders above path's last component that do not exist yet, the
// deepest first (what making path's parents would make).
std::vector<std::string> os_missing_parents(const char* path);
// Removes made (as os_missing_parents gave it, deepest first) where each
// folder is still empty; errno is kept.
void os_rmdirs_made(const std::vector<std::string>& made);
