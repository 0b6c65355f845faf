#pragma once

// Whether path names the process's own descriptors: /dev/stdin, /dev/stdout,
// /dev/stderr, anything under /dev/fd, /proc/self, /proc/thread-self or
// /proc/own_pid. Each rank of a job has descriptors of its own, standard
// input among them, so such a path names another file on each rank. Decided
// from the text alone: empty and "." parts are dropped, ".." takes the part
// before it away, and a relative path is none of these.
bool names_own_descriptors(const char* path, long own_pid);

// The same, asked of the path as it is, of its folder resolved by the system
// and of each symbolic link it leads through (a few at most). Nothing is
// opened; a path that cannot be resolved is decided from its text.
bool leads_to_own_descriptors(const char* path);
