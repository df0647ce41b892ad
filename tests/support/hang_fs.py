"""A FUSE file system whose statfs never answers in time, for testing a hung mount.

Usage: hang_fs.py MOUNTPOINT LIFETIME_SECONDS. It answers statfs only after LIFETIME_SECONDS and
exits by itself then, so nothing outlives the test.
"""
import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

LIFETIME = float(sys.argv[2])


class Hang(Operations):
    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=0o40755, st_nlink=2)
        raise FuseOSError(errno.ENOENT)

    def statfs(self, path):
        time.sleep(LIFETIME)
        return dict(f_bsize=4096, f_blocks=100, f_bfree=50, f_files=10, f_ffree=5)


threading.Timer(LIFETIME + 1, lambda: os._exit(0)).start()
FUSE(Hang(), sys.argv[1], foreground=True, nothreads=False)
