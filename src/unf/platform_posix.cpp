// What the run needs of a POSIX system: the standard streams, opening and identity,
// reads and writes, and the clock. The mapped window is in window_posix.cpp.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const bool MessagesAsText = false;

// The stand-in for a closed descriptor is the root folder: a read of it fails, a write
// fails, and a name that leads to it (/dev/stdout, /proc/self/fd/1) opens as no
// Sourcefile or Destfile, where the null device would take every record and report
// success.
bool PrepareProcess(bool *BothOpen) {
    signal(SIGXFSZ, SIG_IGN);
    *BothOpen = true;
    for (int File = 0; File < 3; File++) {
        if (fcntl(File, F_GETFD) != -1 || errno != EBADF)
            continue;
        int StandIn = open("/", O_RDONLY | O_DIRECTORY);
        if (StandIn < 0)
            return false;
        if (StandIn != File) {
            dup2(StandIn, File);
            close(StandIn);
        }
        if (File != 0)
            *BothOpen = false;
    }
    return true;
}

static bool Status(int File, struct stat *Into) {
    return fstat(File, Into) == 0;
}

static bool IsFifo(int File) {
    struct stat Opened;
    return Status(File, &Opened) && S_ISFIFO(Opened.st_mode);
}

// Opened without waiting, so that a FIFO does not wait for a writer here; a regular file
// under another process's lease is then opened again, waiting until the lease is broken.
int OpenForReading(const char *Name, void (*BeforeWaiting)()) {
    int File = open(Name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (File < 0 && errno == EWOULDBLOCK) {
        BeforeWaiting();
        File = open(Name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (File >= 0)
        fcntl(File, F_SETFL, fcntl(File, F_GETFL) & ~O_NONBLOCK);
    return File;
}

void AwaitWriter(int File) {
    if (!IsFifo(File))
        return;
    struct pollfd Writer = {File, POLLIN, 0};
    while (poll(&Writer, 1, -1) < 0 && errno == EINTR) {
    }
}

int OpenForWriting(const char *Name) {
    return open(Name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
}

bool IsDirectory(int File) {
    struct stat Opened;
    return Status(File, &Opened) && S_ISDIR(Opened.st_mode);
}

bool IsRegularFile(int File) {
    struct stat Opened;
    return Status(File, &Opened) && S_ISREG(Opened.st_mode);
}

bool MayStall(int File) {
    struct stat Opened;
    return Status(File, &Opened) &&
           (S_ISFIFO(Opened.st_mode) || S_ISSOCK(Opened.st_mode) || S_ISCHR(Opened.st_mode));
}

bool IsTerminal(int File) {
    return isatty(File) != 0;
}

static bool SameTime(const struct statx_timestamp &One, const struct statx_timestamp &Other) {
    return One.tv_sec == Other.tv_sec && One.tv_nsec == Other.tv_nsec;
}

// What identifies an open file, asked afresh of a FUSE or network file system rather than
// taken from the kernel's cache, which may be older than a change made under another
// mount.
static bool Identity(int File, struct statx *Into) {
    return statx(File, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                 STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, Into) == 0;
}

// The same device and inode: the same file by any path or link, or the same pipe. A FUSE
// passthrough, an overlay or a network file system mounted twice shows one file under two
// devices: there the inode number, size, modification and status-change times must all
// agree, and a copy never has the status-change time of its original.
bool SameFile(int One, int Other) {
    struct statx First;
    struct statx Second;
    if (!Identity(One, &First) || !Identity(Other, &Second) || First.stx_ino != Second.stx_ino ||
        (First.stx_mode & S_IFMT) != (Second.stx_mode & S_IFMT))
        return false;
    if (First.stx_dev_major == Second.stx_dev_major && First.stx_dev_minor == Second.stx_dev_minor)
        return true;
    return First.stx_size == Second.stx_size && SameTime(First.stx_mtime, Second.stx_mtime) &&
           SameTime(First.stx_ctime, Second.stx_ctime);
}

bool SameRegularFile(int One, int Other) {
    return IsRegularFile(One) && SameFile(One, Other);
}

// An empty file is left as it is: ext4 writes out at close a file that was truncated to
// nothing, which would cost a new Destfile its whole writeback in the run.
bool TruncateFile(int File) {
    struct stat Opened;
    return (Status(File, &Opened) && Opened.st_size == 0) || ftruncate(File, 0) == 0;
}

bool InputReady(int File) {
    struct pollfd Ready = {File, POLLIN, 0};
    return poll(&Ready, 1, 0) > 0;
}

long ReadSome(int File, void *Into, size_t Count) {
    for (;;) {
        ssize_t Read = read(File, Into, Count);
        if (Read >= 0 || errno != EINTR)
            return static_cast<long>(Read);
    }
}

bool WriteAll(int File, const void *Bytes, size_t Count) {
    const char *At = static_cast<const char *>(Bytes);
    while (Count > 0) {
        ssize_t Written = write(File, At, Count);
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written <= 0)
            return false;
        At += Written;
        Count -= static_cast<size_t>(Written);
    }
    return true;
}

bool CloseFile(int File) {
    return close(File) == 0;
}

long long MappableSize(int File) {
    struct stat Opened;
    if (!Status(File, &Opened) || !S_ISREG(Opened.st_mode) || lseek(File, 0, SEEK_CUR) != 0)
        return -1;
    return static_cast<long long>(Opened.st_size);
}

long long SizeToRead(int File) {
    struct stat Opened;
    off_t At = lseek(File, 0, SEEK_CUR);
    if (!Status(File, &Opened) || !S_ISREG(Opened.st_mode) || At < 0)
        return -1;
    return Opened.st_size > At ? static_cast<long long>(Opened.st_size - At) : 0;
}

bool SeekTo(int File, unsigned long long Offset) {
    return lseek(File, static_cast<off_t>(Offset), SEEK_SET) >= 0;
}

long long ClockMilliseconds() {
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<long long>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}
