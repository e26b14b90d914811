// What the run needs of Linux: the standard streams, opening (leases broken before a
// read), identity (statx, statfs, /proc), reads and writes, signals and the clock. The
// mapped window is in window_linux.cpp.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

const bool MessagesAsText = false;

// The stand-in for a closed descriptor is the root folder: a read of it fails, a write
// fails, and a name that leads to it (/dev/stdout, /proc/self/fd/1) opens as no
// Sourcefile or Destfile, where the null device would take every record and report
// success.
bool PrepareProcess(bool *BothOpen) {
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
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

static int MakeExclusively(const char *Name) {
    return open(Name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
}

// The target of the link Name, made exclusively; -1 with EEXIST where Name is no link.
static int MakeTargetExclusively(const char *Name) {
    char Target[PATH_MAX];
    ssize_t Length = readlink(Name, Target, sizeof Target - 1);
    if (Length <= 0) {
        errno = EEXIST;
        return -1;
    }
    Target[Length] = '\0';
    const char *Slash = strrchr(Name, '/');
    char Path[2 * PATH_MAX];
    if (Target[0] != '/' && Slash != nullptr)
        snprintf(Path, sizeof Path, "%.*s/%s", static_cast<int>(Slash - Name), Name, Target);
    else
        snprintf(Path, sizeof Path, "%s", Target);
    return MakeExclusively(Path);
}

// An existing file is opened as it is; a new one is made exclusively, so that the run knows
// it made it: such a file is no other file, and its name is synced. A link that leads
// nowhere gets its target made, as O_CREAT does; where that target is a link too, or a
// file appears meanwhile, the file is opened as O_CREAT opens it, not taken as made.
int OpenForWriting(const char *Name, bool *Created) {
    *Created = false;
    int File = OpenExisting(Name);
    if (File >= 0 || errno != ENOENT)
        return File;
    File = MakeExclusively(Name);
    if (File < 0 && errno == EEXIST)
        File = MakeTargetExclusively(Name);
    *Created = File >= 0;
    if (File >= 0 || errno != EEXIST)
        return File;
    return open(Name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
}

int OpenExisting(const char *Name) {
    return open(Name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

bool NameIsFree(const char *Name) {
    struct stat Named;
    return lstat(Name, &Named) != 0 && errno == ENOENT;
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

bool IsPipe(int File) {
    struct stat Opened;
    return Status(File, &Opened) && (S_ISFIFO(Opened.st_mode) || S_ISSOCK(Opened.st_mode));
}

bool IsTerminal(int File) {
    return isatty(File) != 0;
}

// File systems that number their files for real: a number names one file for as long as
// it is open, and one file has one number (ext2, ext3 and ext4 share their magic).
static bool NumbersReal(int File) {
    static const unsigned long Real[] = {
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // xfs
        0x9123683E, // btrfs
        0x01021994, // tmpfs
        0xF2F52010, // f2fs
    };
    struct statfs System;
    if (fstatfs(File, &System) != 0)
        return false;
    for (unsigned long Type : Real) {
        if (static_cast<unsigned long>(System.f_type) == Type)
            return true;
    }
    return false;
}

// Asked afresh of a FUSE or network file system rather than taken from the kernel's
// cache, which may be older than a change made under another mount; where statx is
// refused (old kernels, container filters), as fstat tells it.
FileIdentity Identify(int File) {
    FileIdentity Identity = {};
    Identity.Size = -1;
    struct statx Fresh;
    struct stat Opened;
    unsigned long long Inode;
    if (statx(File, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &Fresh) == 0) {
        Identity.Device = makedev(Fresh.stx_dev_major, Fresh.stx_dev_minor);
        Inode = Fresh.stx_ino;
        Identity.Size = static_cast<long long>(Fresh.stx_size);
    } else if (Status(File, &Opened)) {
        Identity.Device = Opened.st_dev;
        Inode = Opened.st_ino;
        Identity.Size = static_cast<long long>(Opened.st_size);
    } else {
        return Identity;
    }
    Identity.Known = true;
    memcpy(Identity.Number, &Inode, sizeof Inode);
    Identity.NumbersReal = NumbersReal(File);
    return Identity;
}

bool SameObject(int One, int Other) {
    struct stat First;
    struct stat Second;
    return Status(One, &First) && Status(Other, &Second) && First.st_dev == Second.st_dev &&
           First.st_ino == Second.st_ino;
}

// Through /proc, which opens the file itself whatever name it was opened by; without
// waiting for another process's lease.
int OpenToCompare(int File) {
    char Name[32];
    snprintf(Name, sizeof Name, "/proc/self/fd/%d", File);
    return open(Name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The page cache of a FUSE or network file system may be older than the file behind it
// (sshfs with kernel_cache keeps it across a change made on the server). O_DIRECT is not
// used for this: FUSE file systems open with it and then refuse its reads.
void ForgetCached(int File) {
    posix_fadvise(File, 0, 0, POSIX_FADV_DONTNEED);
}

bool TruncateFile(int File) {
    return ftruncate(File, 0) == 0;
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

bool Readable(int File) {
    char Nothing;
    return read(File, &Nothing, 0) == 0;
}

// A copy that cannot be had checks nothing, and fails nothing.
bool CloseCopy(int File) {
    int Copy = fcntl(File, F_DUPFD_CLOEXEC, 3);
    return Copy < 0 || close(Copy) == 0;
}

// Calls that a file system or kernel does not offer for this file: nothing to sync there.
// (EROFS is no such answer: ext4 gives it for a file system shut down by errors.)
static bool NotOffered(int Error) {
    return Error == EINVAL || Error == ESPIPE || Error == ENOSYS || Error == EOPNOTSUPP;
}

// A Count of 0 would mean the whole file from Offset on.
static bool SyncRange(int File, unsigned long long Offset, unsigned long long Count,
                      unsigned Flags) {
    if (Count == 0 || sync_file_range(File, static_cast<off64_t>(Offset),
                                      static_cast<off64_t>(Count), Flags) == 0)
        return true;
    return NotOffered(errno);
}

bool StartWriteBack(int File, unsigned long long Offset, unsigned long long Count) {
    return SyncRange(File, Offset, Count, SYNC_FILE_RANGE_WRITE);
}

// A write-back error of those pages is reported here, and only once: it is not left for
// the final sync to find.
bool AwaitWriteBack(int File, unsigned long long Offset, unsigned long long Count) {
    return SyncRange(File, Offset, Count,
                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                         SYNC_FILE_RANGE_WAIT_AFTER);
}

long long WritePosition(int File) {
    return static_cast<long long>(lseek(File, 0, SEEK_CUR));
}

// The size of a file is what fdatasync keeps besides the bytes; the times are not needed
// to read them back.
bool SyncFile(int File) {
    for (;;) {
        if (fdatasync(File) == 0)
            return true;
        if (errno != EINTR)
            return NotOffered(errno);
    }
}

// The folder of the file itself, links followed: where a link led nowhere, its target
// was made there. A name that no longer leads to a file is no Destfile on the disk.
bool SyncFolderOf(const char *Name) {
    char *Path = realpath(Name, nullptr);
    if (Path == nullptr)
        return false;
    *strrchr(Path, '/') = '\0';
    int Folder = open(Path[0] == '\0' ? "/" : Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(Path);
    if (Folder < 0)
        return false;
    bool Synced = fsync(Folder) == 0 || NotOffered(errno);
    close(Folder);
    return Synced;
}

void EndIfBrokenPipe() {
    if (errno != EPIPE)
        return;
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
}

static volatile sig_atomic_t LineEnded = -1;

static void EndRun(int Signal) {
    DropNewFile();
    if (LineEnded >= 0 && write(LineEnded, "\n", 1) == 1)
        LineEnded = -1;
    signal(Signal, SIG_DFL);
    raise(Signal);
}

// Only where the signal would end the run: one that the shell has it ignore (a
// background job, nohup) stays ignored.
void HandleInterrupts(int File) {
    if (IsTerminal(File))
        LineEnded = File;
    for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction Action = {};
        sigaction(Signal, nullptr, &Action);
        if (Action.sa_handler != SIG_DFL)
            continue;
        Action.sa_handler = EndRun;
        sigemptyset(&Action.sa_mask);
        Action.sa_flags = 0;
        sigaction(Signal, &Action, nullptr);
    }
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
