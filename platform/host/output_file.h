// A file the user names for a program's output: written whole, wherever the name leads.
#pragma once
#include <cstddef>

// Writes the bytes to `path`. "-" is standard output; a name for the program's own standard
// output or error (such as /dev/stdout) is written through it; a pipe or a device is written
// directly; a regular file is replaced whole by one written beside it and renamed over it, so it
// never holds a part; a symbolic link is followed to the file it names. False, with errno set,
// when not every byte was written.
bool write_output_file(const char *path, const void *bytes, size_t size);

// Writes every byte to `fd`, going on after interruptions. False, with errno set, when it cannot.
bool write_all(int fd, const void *bytes, size_t size);

// Reads up to `size` bytes of `fd` from `offset` on, going on after interruptions: the count read,
// fewer at the end of the file or on an error.
size_t read_at(int fd, long long offset, void *bytes, size_t size);

// True when `path` is "-" or names the program's standard output.
bool is_standard_output(const char *path);
