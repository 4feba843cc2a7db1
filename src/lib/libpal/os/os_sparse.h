// Sparse files: empty files and whether a file system keeps holes.
#pragma once

// Creates the parent directories and an empty file (truncating one that is
// there, 0644); 0 or -1.
int os_file_create_empty(const char* path);
// 1 when path exists and is already sparse, or when a probe file written
// beside it with a hole comes out sparse; 0 when not; -1 on a failure.
int os_fs_sparse_supported(const char* path);
bool os_fs_sparse_supported_bool(const char* path);
