#pragma once

// Waits for an exclusive flock on fd, through any signal that interrupts the
// wait: the lock every program of the kit takes around a read-modify-write
// or an append that others may make at the same time. False with errno set
// when the lock cannot be had at all.
bool LockExclusive(int fd);
