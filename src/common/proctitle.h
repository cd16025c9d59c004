// What ps and top show for a process: its title (the command line the
// kernel reports) and its 15-character name.
//
// A title longer than the original command line can only be had by
// writing over the memory the kernel handed the process for its arguments
// and environment, as sshd names its children. That memory is claimed at
// start-up, before anyone keeps a pointer into the environment.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Claims the argument and environment strings for later titles: moves the
// environment to copies of its own (environ, getenv and setenv keep
// working) and remembers the program's name. Call once, first thing in
// main, with main's own argc and argv. Without it a title only sets the
// process name.
void kiv_proctitle_init(int argc, char **argv);

// Titles the calling process "<program>: <text>" (cut to the space the
// command line had, arguments and environment together) and names it
// name (cut to 15 characters). argv[1] and later no longer hold the
// arguments afterwards.
void kiv_proctitle_set(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
