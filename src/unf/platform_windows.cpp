// What the run needs of Windows: the standard streams, names in UTF-16, opening and
// identity, reads and writes with console output, and the clock. The Sourcefile is read,
// never mapped.
//
// For the declarations of the file IDs of Windows 8; the calls are tried at run time, and
// older versions answer without them.
#define _WIN32_WINNT 0x0602
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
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
bool PrepareProcess(bool *BothOpen) {
    static const int Direction[3] = {_O_WRONLY, _O_RDONLY, _O_RDONLY};
    *BothOpen = true;
    for (int File = 0; File < 3; File++) {
        HANDLE Handle = HandleOf(File);
        if (Handle == INVALID_HANDLE_VALUE || Handle == reinterpret_cast<HANDLE>(-2)) {
            int Null = _open("NUL", Direction[File] | _O_BINARY);
            if (Null < 0)
                return false;
            if (Null != File) {
                _dup2(Null, File);
                _close(Null);
            }
            if (File != 0)
                *BothOpen = false;
        }
        _setmode(File, _O_BINARY);
    }
    return true;
}

// wchar_t is UTF-16 here.
static const char16_t *Utf16(const wchar_t *Wide) {
    return reinterpret_cast<const char16_t *>(Wide);
}

char **NarrowArguments(int Count, wchar_t **Wide) {
    char **Arguments = new char *[Count + 1];
    for (int At = 0; At < Count; At++) {
        Arguments[At] = new char[NarrowName(Utf16(Wide[At]), nullptr) + 1];
        NarrowName(Utf16(Wide[At]), Arguments[At]);
    }
    Arguments[Count] = nullptr;
    return Arguments;
}

static int OpenNamed(const char *Name, int Flags) {
    static char16_t Wide[LongestName];
    if (!WidenName(Name, Wide, LongestName))
        return -1;
    return _wopen(reinterpret_cast<const wchar_t *>(Wide), Flags | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

// Opening a file does not wait here.
int OpenForReading(const char *Name, void (*)()) {
    return OpenNamed(Name, _O_RDONLY);
}

void AwaitWriter(int) {}

// An existing file is opened as it is; a new one is made exclusively, so that the run knows
// it made it.
int OpenForWriting(const char *Name, bool *Created) {
    *Created = false;
    int File = OpenExisting(Name);
    if (File >= 0 || errno != ENOENT)
        return File;
    File = OpenNamed(Name, _O_WRONLY | _O_CREAT | _O_EXCL);
    *Created = File >= 0;
    if (File >= 0 || errno != EEXIST)
        return File;
    return OpenNamed(Name, _O_WRONLY | _O_CREAT);
}

int OpenExisting(const char *Name) {
    return OpenNamed(Name, _O_WRONLY);
}

bool NameIsFree(const char *Name) {
    static char16_t Wide[LongestName];
    return WidenName(Name, Wide, LongestName) &&
           GetFileAttributesW(reinterpret_cast<const wchar_t *>(Wide)) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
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

bool IsPipe(int File) {
    return GetFileType(HandleOf(File)) == FILE_TYPE_PIPE;
}

bool IsTerminal(int File) {
    return IsConsole(File);
}

// Local file systems that number their files for real. A network share's numbers are
// the server's, if it has any: its files' final paths begin with \\?\UNC\.
static bool NumbersReal(HANDLE Handle) {
    static const wchar_t *const Real[] = {L"NTFS", L"ReFS", L"FAT", L"FAT32", L"exFAT"};
    wchar_t System[MAX_PATH + 1];
    if (!GetVolumeInformationByHandleW(Handle, nullptr, 0, nullptr, nullptr, nullptr, System,
                                       MAX_PATH + 1))
        return false;
    static wchar_t Path[LongestName];
    DWORD Length = GetFinalPathNameByHandleW(Handle, Path, LongestName, 0);
    if (Length == 0 || Length >= LongestName || wcsncmp(Path, L"\\\\?\\UNC\\", 8) == 0)
        return false;
    for (const wchar_t *Name : Real) {
        if (wcscmp(System, Name) == 0)
            return true;
    }
    return false;
}

// The volume serial and the 128-bit file ID (Windows 8 on), else the file index (every
// version), which is the same number in 64 bits. A serial of 0 names no volume (under
// Wine, a standard stream the shell opened tells its number alone). The size is told
// even where the handle may only write.
FileIdentity Identify(int File) {
    HANDLE Handle = HandleOf(File);
    FileIdentity Identity = {};
    LARGE_INTEGER Size;
    Identity.Size = GetFileSizeEx(Handle, &Size) ? Size.QuadPart : -1;
    FILE_ID_INFO Id;
    BY_HANDLE_FILE_INFORMATION Index;
    if (GetFileInformationByHandleEx(Handle, FileIdInfo, &Id, sizeof Id)) {
        Identity.Device = Id.VolumeSerialNumber;
        memcpy(Identity.Number, Id.FileId.Identifier, sizeof Identity.Number);
    } else if (GetFileInformationByHandle(Handle, &Index)) {
        Identity.Device = Index.dwVolumeSerialNumber;
        unsigned long long Number =
            static_cast<unsigned long long>(Index.nFileIndexHigh) << 32 | Index.nFileIndexLow;
        memcpy(Identity.Number, &Number, sizeof Number);
    } else {
        return Identity;
    }
    Identity.Known = true;
    Identity.NumbersReal = Identity.Device != 0 && NumbersReal(Handle);
    return Identity;
}

// Two handles on one pipe are told apart from two pipes by the kernel alone (Windows 10
// on); a process has one console.
static bool SameKernelObject(HANDLE One, HANDLE Other) {
    typedef BOOL(WINAPI * Compare)(HANDLE, HANDLE);
    HMODULE Kernel = GetModuleHandleW(L"kernelbase.dll");
    Compare Same = Kernel == nullptr ? nullptr
                                     : reinterpret_cast<Compare>(reinterpret_cast<void (*)()>(
                                           GetProcAddress(Kernel, "CompareObjectHandles")));
    return Same != nullptr && Same(One, Other);
}

bool SameObject(int One, int Other) {
    HANDLE First = HandleOf(One);
    HANDLE Second = HandleOf(Other);
    if (GetFileType(First) == FILE_TYPE_DISK && GetFileType(Second) == FILE_TYPE_DISK)
        return CompareIdentities(Identify(One), Identify(Other)) == Same ||
               SameKernelObject(First, Second);
    // A pipe has no volume; under Wine it has a file ID of its own.
    static const unsigned char NoId[16] = {};
    FILE_ID_INFO FirstId;
    FILE_ID_INFO SecondId;
    if (GetFileInformationByHandleEx(First, FileIdInfo, &FirstId, sizeof FirstId) &&
        GetFileInformationByHandleEx(Second, FileIdInfo, &SecondId, sizeof SecondId) &&
        memcmp(FirstId.FileId.Identifier, NoId, sizeof NoId) != 0)
        return memcmp(FirstId.FileId.Identifier, SecondId.FileId.Identifier, sizeof NoId) == 0;
    if (IsConsole(One) && IsConsole(Other))
        return true;
    return SameKernelObject(First, Second);
}

// A handle of its own on the same file, for reading from its start, whatever access the
// first one has; others may go on reading, writing or deleting meanwhile.
// Unbuffered where the volume allows, so that its reads come from the storage: a
// network share's cache may be older than the file.
int OpenToCompare(int File) {
    const DWORD Sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE Again = ReOpenFile(HandleOf(File), GENERIC_READ, Sharing, FILE_FLAG_NO_BUFFERING);
    if (Again == INVALID_HANDLE_VALUE)
        Again = ReOpenFile(HandleOf(File), GENERIC_READ, Sharing, 0);
    if (Again == INVALID_HANDLE_VALUE)
        return -1;
    int Opened = _open_osfhandle(reinterpret_cast<intptr_t>(Again), _O_RDONLY | _O_BINARY);
    if (Opened < 0)
        CloseHandle(Again);
    return Opened;
}

void ForgetCached(int) {}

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

bool CloseFile(int File) {
    return _close(File) == 0;
}

// A pipe or a console is not asked: a read of nothing there may wait for input.
bool Readable(int File) {
    HANDLE Handle = HandleOf(File);
    if (GetFileType(Handle) == FILE_TYPE_PIPE || IsConsole(File))
        return true;
    char Nothing;
    DWORD Read;
    return ReadFile(Handle, &Nothing, 0, &Read, nullptr) != 0;
}

bool CloseCopy(int File) {
    int Copy = _dup(File);
    return Copy < 0 || _close(Copy) == 0;
}

// Windows starts its write-back by itself, and waits for it only all at once.
bool StartWriteBack(int, unsigned long long, unsigned long long) {
    return true;
}

bool AwaitWriteBack(int, unsigned long long, unsigned long long) {
    return true;
}

long long WritePosition(int File) {
    return _lseeki64(File, 0, SEEK_CUR);
}

bool SyncFile(int File) {
    return FlushFileBuffers(HandleOf(File)) != 0;
}

// A new name is kept with the file's own metadata, which FlushFileBuffers writes.
bool SyncFolderOf(const char *) {
    return true;
}

void EndIfBrokenPipe() {}

static int LineEnded = -1;

// Called on a thread of its own; the run ends there, as the default handler ends it.
static BOOL WINAPI EndRun(DWORD Event) {
    if (Event != CTRL_C_EVENT && Event != CTRL_BREAK_EVENT)
        return FALSE;
    DropNewFile();
    if (LineEnded >= 0)
        WriteAll(LineEnded, "\r\n", 2);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Ctrl+C and Ctrl+Break end the run with their own status wherever its streams go, and
// remove a new Destfile not yet in place.
void HandleInterrupts(int File) {
    LineEnded = IsConsole(File) ? File : -1;
    SetConsoleCtrlHandler(EndRun, TRUE);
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
