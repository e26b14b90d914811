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
