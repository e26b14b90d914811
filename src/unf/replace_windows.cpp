// A strict run's Destfile replaced whole on Windows: the new file is made beside it under a
// name that shows whose it is, and then takes its place, with ReplaceFile, which keeps the
// old file's security and attributes, or for a new name MoveFileEx, writing through.
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cwchar>

// The Destfile's full path, and the new file's name while it has one of its own.
static wchar_t Target[LongestName];
static wchar_t Unfinished[LongestName + 32];
static volatile LONG Named;
static volatile int NewFile = -1;
static bool OldThere;

static HANDLE HandleOfFile(int File) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(File));
}

// The path of the file opened, where the name still leads to it.
static bool PathOfOld(int Old) {
    DWORD Length = GetFinalPathNameByHandleW(HandleOfFile(Old), Target, LongestName, 0);
    return Length > 0 && Length < LongestName;
}

static bool PathOfNew(const char *Name) {
    static char16_t Wide[LongestName];
    if (!WidenName(Name, Wide, LongestName))
        return false;
    DWORD Length =
        GetFullPathNameW(reinterpret_cast<const wchar_t *>(Wide), LongestName, Target, nullptr);
    return Length > 0 && Length < LongestName;
}

NewFileResult MakeNewFile(const char *Name, int Old, int *Made) {
    OldThere = Old >= 0;
    if (OldThere) {
        BY_HANDLE_FILE_INFORMATION Information;
        if (!GetFileInformationByHandle(HandleOfFile(Old), &Information) || !PathOfOld(Old))
            return DestUnreachable;
        if (Information.nNumberOfLinks > 1)
            return DestHasOtherNames;
    } else if (!PathOfNew(Name)) {
        return DestUnreachable;
    }
    const wchar_t *Slash = wcsrchr(Target, L'\\');
    if (Slash == nullptr)
        return DestUnreachable;
    _snwprintf(Unfinished, sizeof Unfinished / sizeof *Unfinished, L"%.*ls\\.%ls.kestrin-%lu",
               static_cast<int>(Slash - Target), Target, Slash + 1, GetCurrentProcessId());
    int File = _wopen(Unfinished, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
    if (File < 0)
        return NoNewFileThere;
    Named = 1;
    NewFile = File;
    *Made = File;
    return NewFileMade;
}

// A scanner or indexer may hold the old file for a moment: tried again, for a second
// at most.
static bool TakeOldsPlace() {
    for (int Try = 0; Try < 20; Try++) {
        if (OldThere ? ReplaceFileW(Target, Unfinished, nullptr, 0, nullptr, nullptr)
                     : MoveFileExW(Unfinished, Target, MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD Error = GetLastError();
        if (Error != ERROR_SHARING_VIOLATION && Error != ERROR_LOCK_VIOLATION &&
            Error != ERROR_ACCESS_DENIED && Error != ERROR_UNABLE_TO_REMOVE_REPLACED)
            return false;
        Sleep(50);
    }
    return false;
}

bool PutNewFileInPlace(int File) {
    NewFile = -1;
    if (_close(File) != 0 || !TakeOldsPlace())
        return false;
    Named = 0;
    return true;
}

// Called on the thread of Ctrl+C as well: the file is closed first, or it could not go.
void DropNewFile() {
    if (InterlockedExchange(&Named, 0) == 0)
        return;
    if (NewFile >= 0)
        _close(NewFile);
    DeleteFileW(Unfinished);
}
