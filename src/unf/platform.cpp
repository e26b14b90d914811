// What differs by platform: descriptors, file identity and the standard streams.
#ifdef _WIN32
// For the declarations of the file IDs of Windows 8; the calls are tried at run time, and
// older versions answer without them.
#define _WIN32_WINNT 0x0602
#endif
#include "platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <climits>
#include <cstring>

const bool MessagesAsText = true;

static HANDLE HandleOf(int File) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(File));
}

static bool IsConsole(int File) {
    DWORD Mode;
    return GetConsoleMode(HandleOf(File), &Mode) != 0;
}

// The standard streams are binary: the messages' CR LF line ends are made before they
// are written, and echoed records go out byte for byte.
bool PrepareProcess() {
    static const int Direction[3] = {_O_WRONLY, _O_RDONLY, _O_RDONLY};
    bool WereOpen = true;
    for (int File = 0; File < 3; File++) {
        HANDLE Handle = HandleOf(File);
        if (Handle == INVALID_HANDLE_VALUE || Handle == reinterpret_cast<HANDLE>(-2)) {
            int Null = _open("NUL", Direction[File] | _O_BINARY);
            if (Null < 0)
                _exit(1);
            if (Null != File) {
                _dup2(Null, File);
                _close(Null);
            }
            if (File != 0)
                WereOpen = false;
        }
        _setmode(File, _O_BINARY);
    }
    return WereOpen;
}

// UTF-16 to UTF-8, where a lone surrogate is encoded as if it were a code point, so that
// the way back gives the very same name.
static size_t Narrow(const wchar_t *Wide, char *Into) {
    size_t Count = 0;
    for (; *Wide != 0; Wide++) {
        unsigned long Point = static_cast<unsigned short>(*Wide);
        if (Point >= 0xD800 && Point < 0xDC00 && Wide[1] >= 0xDC00 && Wide[1] < 0xE000) {
            Point = 0x10000 + ((Point - 0xD800) << 10) +
                    (static_cast<unsigned short>(Wide[1]) - 0xDC00);
            Wide++;
        }
        unsigned char Bytes[4];
        size_t Length;
        if (Point < 0x80) {
            Bytes[0] = static_cast<unsigned char>(Point);
            Length = 1;
        } else if (Point < 0x800) {
            Bytes[0] = static_cast<unsigned char>(0xC0 | Point >> 6);
            Bytes[1] = static_cast<unsigned char>(0x80 | (Point & 0x3F));
            Length = 2;
        } else if (Point < 0x10000) {
            Bytes[0] = static_cast<unsigned char>(0xE0 | Point >> 12);
            Bytes[1] = static_cast<unsigned char>(0x80 | (Point >> 6 & 0x3F));
            Bytes[2] = static_cast<unsigned char>(0x80 | (Point & 0x3F));
            Length = 3;
        } else {
            Bytes[0] = static_cast<unsigned char>(0xF0 | Point >> 18);
            Bytes[1] = static_cast<unsigned char>(0x80 | (Point >> 12 & 0x3F));
            Bytes[2] = static_cast<unsigned char>(0x80 | (Point >> 6 & 0x3F));
            Bytes[3] = static_cast<unsigned char>(0x80 | (Point & 0x3F));
            Length = 4;
        }
        if (Into != nullptr)
            memcpy(Into + Count, Bytes, Length);
        Count += Length;
    }
    if (Into != nullptr)
        Into[Count] = '\0';
    return Count;
}

char **NarrowArguments(int Count, wchar_t **Wide) {
    char **Arguments = new char *[Count + 1];
    for (int At = 0; At < Count; At++) {
        Arguments[At] = new char[Narrow(Wide[At], nullptr) + 1];
        Narrow(Wide[At], Arguments[At]);
    }
    Arguments[Count] = nullptr;
    return Arguments;
}

// The way back from Narrow; false for a name too long for any Windows path.
static bool Widen(const char *Name, wchar_t *Into, size_t Room) {
    const unsigned char *At = reinterpret_cast<const unsigned char *>(Name);
    size_t Count = 0;
    while (*At != 0) {
        unsigned long Point = *At++;
        int More = Point >= 0xF0 ? 3 : Point >= 0xE0 ? 2 : Point >= 0xC0 ? 1 : 0;
        Point &= More == 3 ? 0x07 : More == 2 ? 0x0F : More == 1 ? 0x1F : 0x7F;
        for (; More > 0 && (*At & 0xC0) == 0x80; More--)
            Point = Point << 6 | (*At++ & 0x3F);
        if (Count + 2 >= Room)
            return false;
        if (Point >= 0x10000) {
            Into[Count++] = static_cast<wchar_t>(0xD800 + ((Point - 0x10000) >> 10));
            Point = 0xDC00 + ((Point - 0x10000) & 0x3FF);
        }
        Into[Count++] = static_cast<wchar_t>(Point);
    }
    Into[Count] = 0;
    return true;
}

static int OpenNamed(const char *Name, int Flags) {
    static wchar_t Wide[32768];
    if (!Widen(Name, Wide, sizeof Wide / sizeof Wide[0]))
        return -1;
    return _wopen(Wide, Flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// Opening a file does not wait here.
int OpenForReading(const char *Name, void (*)()) {
    return OpenNamed(Name, _O_RDONLY);
}

void AwaitWriter(int) {}

int OpenForWriting(const char *Name) {
    return OpenNamed(Name, _O_WRONLY | _O_CREAT);
}

bool IsDirectory(int File) {
    struct _stat64 Status;
    return _fstat64(File, &Status) == 0 && (Status.st_mode & _S_IFMT) == _S_IFDIR;
}

bool IsRegularFile(int File) {
    return GetFileType(HandleOf(File)) == FILE_TYPE_DISK;
}

bool MayStall(int File) {
    return !IsRegularFile(File);
}

bool IsTerminal(int File) {
    return IsConsole(File);
}

static long long FileTimeValue(LARGE_INTEGER Time) {
    return static_cast<long long>(Time.QuadPart);
}

// Asks each call in turn; Path receives the final path name with its case folded.
static void Identify(HANDLE Handle, FileIdentity *Identity, char *Path, size_t PathRoom) {
    *Identity = {};
    FILE_ID_INFO Id;
    if (GetFileInformationByHandleEx(Handle, FileIdInfo, &Id, sizeof Id)) {
        Identity->HasId = true;
        Identity->IdVolume = Id.VolumeSerialNumber;
        memcpy(Identity->Id, Id.FileId.Identifier, sizeof Identity->Id);
    }
    BY_HANDLE_FILE_INFORMATION Index;
    if (GetFileInformationByHandle(Handle, &Index)) {
        Identity->HasIndex = true;
        Identity->IndexVolume = Index.dwVolumeSerialNumber;
        Identity->Index =
            static_cast<unsigned long long>(Index.nFileIndexHigh) << 32 | Index.nFileIndexLow;
    }
    static wchar_t Wide[32768];
    int Length = static_cast<int>(GetFinalPathNameByHandleW(Handle, Wide, 32768, 0));
    int Bytes = 0;
    if (Length > 0 && Length < 32768 &&
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Wide, Length, Wide, Length, nullptr,
                      nullptr, 0) > 0)
        Bytes = WideCharToMultiByte(CP_UTF8, 0, Wide, Length, Path, static_cast<int>(PathRoom - 1),
                                    nullptr, nullptr);
    if (Bytes > 0) {
        Path[Bytes] = '\0';
        Identity->Path = Path;
    }
    FILE_BASIC_INFO Basic;
    LARGE_INTEGER Size;
    if (GetFileInformationByHandleEx(Handle, FileBasicInfo, &Basic, sizeof Basic) &&
        GetFileSizeEx(Handle, &Size)) {
        Identity->HasState = true;
        Identity->Size = Size.QuadPart;
        Identity->WriteTime = FileTimeValue(Basic.LastWriteTime);
        Identity->ChangeTime = FileTimeValue(Basic.ChangeTime);
    }
}

// Two handles on one pipe are told apart from two pipes by the kernel alone (Windows 10
// on); a process has one console.
static bool SameObject(HANDLE One, HANDLE Other) {
    typedef BOOL(WINAPI * Compare)(HANDLE, HANDLE);
    HMODULE Kernel = GetModuleHandleW(L"kernelbase.dll");
    Compare Same = Kernel == nullptr ? nullptr
                                     : reinterpret_cast<Compare>(reinterpret_cast<void (*)()>(
                                           GetProcAddress(Kernel, "CompareObjectHandles")));
    return Same != nullptr && Same(One, Other);
}

bool SameFile(int One, int Other) {
    static char FirstPath[4 * 32768];
    static char SecondPath[4 * 32768];
    HANDLE First = HandleOf(One);
    HANDLE Second = HandleOf(Other);
    FileIdentity FirstIdentity;
    FileIdentity SecondIdentity;
    Identify(First, &FirstIdentity, FirstPath, sizeof FirstPath);
    Identify(Second, &SecondIdentity, SecondPath, sizeof SecondPath);
    if (GetFileType(First) == FILE_TYPE_DISK && GetFileType(Second) == FILE_TYPE_DISK)
        return CompareIdentities(FirstIdentity, SecondIdentity) != NotSame;
    // A pipe has no volume; under Wine it has a file ID of its own.
    static const unsigned char NoId[sizeof FirstIdentity.Id] = {};
    if (FirstIdentity.HasId && SecondIdentity.HasId &&
        memcmp(FirstIdentity.Id, NoId, sizeof NoId) != 0)
        return memcmp(FirstIdentity.Id, SecondIdentity.Id, sizeof NoId) == 0;
    if (IsConsole(One) && IsConsole(Other))
        return true;
    return SameObject(First, Second);
}

bool SameRegularFile(int One, int Other) {
    return IsRegularFile(One) && IsRegularFile(Other) && SameFile(One, Other);
}

bool TruncateFile(int File) {
    return _chsize(File, 0) == 0;
}

bool InputReady(int File) {
    HANDLE Handle = HandleOf(File);
    DWORD Waiting;
    if (GetFileType(Handle) != FILE_TYPE_PIPE)
        return false;
    // A pipe whose writer has gone answers at once, with its end.
    return !PeekNamedPipe(Handle, nullptr, 0, nullptr, &Waiting, nullptr) || Waiting > 0;
}

long ReadSome(int File, void *Into, size_t Count) {
    return _read(File, Into, static_cast<unsigned>(Count < INT_MAX ? Count : INT_MAX));
}

// A console shows UTF-8 text as typed only through its wide-character call.
static bool WriteConsole(HANDLE Console, const char *Bytes, size_t Count) {
    while (Count > 0) {
        size_t Take = Count < 4096 ? Count : 4096;
        // Never cut a character in two.
        while (Take < Count && Take > 4092 && (Bytes[Take] & 0xC0) == 0x80)
            Take--;
        wchar_t Wide[4096];
        int Length = MultiByteToWideChar(CP_UTF8, 0, Bytes, static_cast<int>(Take), Wide, 4096);
        DWORD Written;
        if (Length <= 0 ||
            !WriteConsoleW(Console, Wide, static_cast<DWORD>(Length), &Written, nullptr))
            return false;
        Bytes += Take;
        Count -= Take;
    }
    return true;
}

bool WriteAll(int File, const void *Bytes, size_t Count) {
    const char *At = static_cast<const char *>(Bytes);
    if (IsConsole(File))
        return WriteConsole(HandleOf(File), At, Count);
    while (Count > 0) {
        unsigned Take = static_cast<unsigned>(Count < (1u << 30) ? Count : 1u << 30);
        int Written = _write(File, At, Take);
        if (Written <= 0)
            return false;
        At += Written;
        Count -= static_cast<size_t>(Written);
    }
    return true;
}

bool WritePieces(int File, const Piece *Pieces, int Count) {
    for (int At = 0; At < Count; At++) {
        if (!WriteAll(File, Pieces[At].Bytes, Pieces[At].Count))
            return false;
    }
    return true;
}

bool CloseFile(int File) {
    return _close(File) == 0;
}

// Windows reads the Sourcefile; it is never mapped.
long long MappableSize(int) {
    return -1;
}

long long SizeToRead(int File) {
    LARGE_INTEGER Size;
    long long At = _lseeki64(File, 0, SEEK_CUR);
    if (!IsRegularFile(File) || !GetFileSizeEx(HandleOf(File), &Size) || At < 0)
        return -1;
    return Size.QuadPart > At ? Size.QuadPart - At : 0;
}

bool SeekTo(int File, unsigned long long Offset) {
    return _lseeki64(File, static_cast<long long>(Offset), SEEK_SET) >= 0;
}

const unsigned char *MapWindow(int, unsigned long long, size_t) {
    return nullptr;
}

void UnmapWindow(const unsigned char *, size_t) {}

bool WindowLost(int, unsigned long long) {
    return false;
}

long long ClockMilliseconds() {
    return static_cast<long long>(GetTickCount64());
}
#else
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

const bool MessagesAsText = false;

// The stand-in for a closed descriptor is the root folder: a read of it fails, a write
// fails, and a name that leads to it (/dev/stdout, /proc/self/fd/1) opens as no
// Sourcefile or Destfile, where the null device would take every record and report
// success.
bool PrepareProcess() {
    signal(SIGXFSZ, SIG_IGN);
    bool WereOpen = true;
    for (int File = 0; File < 3; File++) {
        if (fcntl(File, F_GETFD) != -1 || errno != EBADF)
            continue;
        int StandIn = open("/", O_RDONLY | O_DIRECTORY);
        if (StandIn < 0)
            _exit(1);
        if (StandIn != File) {
            dup2(StandIn, File);
            close(StandIn);
        }
        if (File != 0)
            WereOpen = false;
    }
    return WereOpen;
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

bool WritePieces(int File, const Piece *Pieces, int Count) {
    struct iovec Vector[PieceLimit];
    for (int First = 0; First < Count;) {
        int Taken = 0;
        size_t Whole = 0;
        for (; First + Taken < Count; Taken++) {
            Vector[Taken] = {const_cast<void *>(Pieces[First + Taken].Bytes),
                             Pieces[First + Taken].Count};
            Whole += Pieces[First + Taken].Count;
        }
        ssize_t Written = writev(File, Vector, Taken);
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written <= 0)
            return false;
        if (static_cast<size_t>(Written) == Whole) {
            First += Taken;
            continue;
        }
        // A short write: the rest of the piece it ended in goes out on its own.
        int Done = 0;
        size_t Left = static_cast<size_t>(Written);
        for (; Left >= Vector[Done].iov_len; Done++)
            Left -= Vector[Done].iov_len;
        if (!WriteAll(File, static_cast<const char *>(Vector[Done].iov_base) + Left,
                      Vector[Done].iov_len - Left))
            return false;
        First += Done + 1;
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

// The window now mapped. A page of it that the file no longer holds faults; it is
// replaced by a page of zeros, so the read goes on, and the loss is remembered.
static volatile uintptr_t WindowFrom;
static volatile size_t WindowCount;
static uintptr_t PageSize;
static volatile sig_atomic_t PageLost;

// Only a fault on a page of the window is a lost page; any other SIGBUS, such as one
// another process sent, takes its default action.
static void ReplaceLostPage(int, siginfo_t *Fault, void *) {
    uintptr_t At = reinterpret_cast<uintptr_t>(Fault->si_addr);
    void *Page = reinterpret_cast<void *>(At & ~(PageSize - 1));
    if (Fault->si_code != BUS_ADRERR || At - WindowFrom >= WindowCount ||
        mmap(Page, PageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED) {
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
        return;
    }
    PageLost = 1;
}

const unsigned char *MapWindow(int File, unsigned long long Offset, size_t Count) {
    if (PageSize == 0) {
        PageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        struct sigaction Action = {};
        Action.sa_sigaction = ReplaceLostPage;
        Action.sa_flags = SA_SIGINFO;
        sigemptyset(&Action.sa_mask);
        sigaction(SIGBUS, &Action, nullptr);
    }
    void *Window = mmap(nullptr, Count, PROT_READ, MAP_SHARED | MAP_POPULATE, File,
                        static_cast<off_t>(Offset));
    if (Window == MAP_FAILED)
        return nullptr;
    madvise(Window, Count, MADV_SEQUENTIAL);
    WindowFrom = reinterpret_cast<uintptr_t>(Window);
    WindowCount = Count;
    return static_cast<const unsigned char *>(Window);
}

void UnmapWindow(const unsigned char *Window, size_t Count) {
    WindowCount = 0;
    munmap(const_cast<unsigned char *>(Window), Count);
}

bool WindowLost(int File, unsigned long long End) {
    struct stat Now;
    return PageLost != 0 ||
           (Status(File, &Now) && static_cast<unsigned long long>(Now.st_size) < End);
}

long long ClockMilliseconds() {
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<long long>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}
#endif
