#pragma once
// What the kernel knows of a TCP connection's progress, for keep-alive on
// links that are slow rather than dead.

#include <cstdint>

// Bytes of ours that the peer's TCP has acknowledged so far; 0 when unknown.
uint64_t tcpBytesAcked(int fd);

// Keeps at most about `bytes` unsent in the kernel's queue toward the peer,
// so that a ping or a close is not stuck behind megabytes written earlier.
void limitUnsent(int fd, int bytes);
