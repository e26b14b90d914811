#!/usr/bin/python3
"""A FUSE file system for the tests: shows the folder ROOT at MOUNTPOINT as it is, but
numbers the files in the order they are first looked up, as some network file systems
do, so that one file has another inode number here than in ROOT. Options make it fail
as disks and network shares fail, or hold a reader where a test wants it:

    fusefs.py ROOT MOUNTPOINT [--fail-reads-from N] [--fail-flush] [--fail-fsync]
                              [--hold-reads-at N,N... --control DIR]
                              [--fail-writes-when-told --control DIR]
                              [--size-zero] [--changing-reads]

--fail-reads-from N  every read that reaches byte N of a file fails with EIO.
--fail-flush         every close of a file written through it fails with EIO, the data
                     dropped, as a network share reports a failed write-back.
--fail-fsync         every sync of a file fails with EIO, though its writes succeeded, as
                     a network share reports a write-back that failed at sync.
--hold-reads-at      the first read that reaches byte N (the K-th of the offsets, from 1)
                     creates DIR/held-K and waits until DIR/release-K exists.
--fail-writes-when-told  every write fails with EIO while DIR/fail-writes exists: a disk
                     that fails from a chosen moment on, under a loop device.
--size-zero          every file's size reads 0, as some file systems show files whose
                     size they do not know; so its bytes read as none.
--changing-reads     each read gives the file's bytes with the first one changed, and
                     changed otherwise by every read: a file system that makes bytes up.

It returns once the file system is mounted; umount ends it."""
import argparse
import errno
import os
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class Passthrough(Operations):
    def __init__(self, root, options):
        self.root = root
        self.options = options
        self.numbers = {}
        self.holds = sorted(int(at) for at in options.hold_reads_at.split(",")) \
            if options.hold_reads_at else []
        self.held = set()
        self.reads = 0
        self.lock = threading.Lock()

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
        if self.options.size_zero and status.st_mode & 0o170000 == 0o100000:
            attributes["st_size"] = 0
        return attributes

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT, mode)

    def _hold(self, offset, size):
        for number, at in enumerate(self.holds, 1):
            with self.lock:
                if number in self.held or offset + size <= at:
                    continue
                self.held.add(number)
            control = self.options.control
            open(os.path.join(control, "held-%d" % number), "w").close()
            while not os.path.exists(os.path.join(control, "release-%d" % number)):
                time.sleep(0.01)

    def read(self, path, size, offset, fh):
        fail_from = self.options.fail_reads_from
        if fail_from is not None and offset + size > fail_from:
            raise FuseOSError(errno.EIO)
        self._hold(offset, size)
        data = os.pread(fh, size, offset)
        if self.options.changing_reads and data:
            with self.lock:
                self.reads += 1
                data = bytes([data[0] ^ (self.reads % 255 + 1)]) + data[1:]
        return data

    def write(self, path, data, offset, fh):
        if self.options.fail_flush:
            return len(data)
        if self.options.fail_writes_when_told and \
                os.path.exists(os.path.join(self.options.control, "fail-writes")):
            raise FuseOSError(errno.EIO)
        return os.pwrite(fh, data, offset)

    def fsync(self, path, datasync, fh):
        if self.options.fail_fsync:
            raise FuseOSError(errno.EIO)
        os.fsync(fh)
        return 0

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def unlink(self, path):
        os.unlink(self._path(path))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))
        self.numbers[new] = self.numbers.pop(old, len(self.numbers) + 2)

    def flush(self, path, fh):
        if self.options.fail_flush and os.fstat(fh).st_mode & 0o170000 == 0o100000:
            raise FuseOSError(errno.EIO)
        return 0

    def release(self, path, fh):
        os.close(fh)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("point")
    parser.add_argument("--fail-reads-from", type=int)
    parser.add_argument("--fail-flush", action="store_true")
    parser.add_argument("--fail-fsync", action="store_true")
    parser.add_argument("--fail-writes-when-told", action="store_true")
    parser.add_argument("--size-zero", action="store_true")
    parser.add_argument("--changing-reads", action="store_true")
    parser.add_argument("--hold-reads-at")
    parser.add_argument("--control")
    options = parser.parse_args()
    # The file system runs from the root folder once mounted.
    options.control = options.control and os.path.abspath(options.control)
    FUSE(Passthrough(os.path.abspath(options.root), options), options.point,
         foreground=False, use_ino=True, allow_other=True)


if __name__ == "__main__":
    main()
