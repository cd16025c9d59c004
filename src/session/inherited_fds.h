// The first step of a session process: drop what it inherited from the
// main process.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Closes every open descriptor except 0, 1, 2, kiv_diag_fd and the
// `count` descriptors in keep (null when count is 0): the registration
// and announcement sockets of the main process must not stay bound in a
// process that lives for a whole viewer session, and a session that
// holds them keeps ports busy for the next registration. Returns the
// number of descriptors closed.
int kiv_close_inherited_fds(const int *keep, int count);

#ifdef __cplusplus
}
#endif
