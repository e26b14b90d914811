#!/usr/bin/python3
"""A FUSE file system for the tests: shows the folder ROOT at MOUNTPOINT as it is, but
numbers the files in the order they are first looked up, as some network file systems
do, so that one file has another inode number here than in ROOT. With --fail-reads-from
N, every read that reaches byte N of a file fails with EIO, as a failing disk or a
dropped network share does.

    fusefs.py ROOT MOUNTPOINT [--fail-reads-from N]

It returns once the file system is mounted; umount ends it."""
import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


class Passthrough(Operations):
    def __init__(self, root, fail_from):
        self.root = root
        self.fail_from = fail_from
        self.numbers = {}

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        try:
            status = os.lstat(self._path(path))
        except OSError as error:
            raise FuseOSError(error.errno)
        attributes = {
            key: getattr(status, key)
            for key in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                        "st_atime", "st_mtime", "st_ctime")
        }
        attributes["st_ino"] = self.numbers.setdefault(path, len(self.numbers) + 2)
        return attributes

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        if self.fail_from is not None and offset + size > self.fail_from:
            raise FuseOSError(errno.EIO)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)


def main():
    root, point = sys.argv[1], sys.argv[2]
    fail_from = int(sys.argv[4]) if sys.argv[3:4] == ["--fail-reads-from"] else None
    FUSE(Passthrough(os.path.abspath(root), fail_from), point, foreground=False,
         use_ino=True, allow_other=True)


if __name__ == "__main__":
    main()
