// The global logger's life, shared by the logger's own sources.
#pragma once

// True once log2_exit(null) has shut logging down.
bool log2_is_shut_down();
