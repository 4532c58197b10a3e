"""A private network namespace for the calling thread: port 9528 and 127.0.0.1 of its own, so a
test can start a browser on the fixed debugging port while other browsers (another test run, the
session's own Chromium) hold that port outside. Programs started meanwhile inherit the namespace;
sockets made before keep working in the namespace they were made in. Needs root (as CI runs)."""
import contextlib
import ctypes
import ctypes.util
import fcntl
import os
import socket
import struct

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request + b"\0" * 22)[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP) + b"\0" * 22)


@contextlib.contextmanager
def private_network():
    """Moves the calling thread into a new network namespace with its loopback up, and back
    afterwards. Raises OSError with the reason when the system refuses (not root)."""
    outside = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        _check(_libc.unshare(CLONE_NEWNET), "unshare(CLONE_NEWNET)")
        try:
            _loopback_up()
            yield
        finally:
            _check(_libc.setns(outside, CLONE_NEWNET), "setns back to the outer network")
    finally:
        os.close(outside)
