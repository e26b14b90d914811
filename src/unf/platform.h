// What the run needs of the operating system: descriptors for the Sourcefile, the
// Destfile and the standard streams, their identity, and reads and writes that report
// every failure. Names are UTF-8 everywhere; on Windows they are opened by their full
// Unicode names.
#pragma once

#include <cstddef>

// Descriptors 0, 1 and 2 that are closed are given a stand-in that no read or write
// succeeds on, so that no file opened later can land on them; and a file-size limit
// makes a write fail rather than end the process. Tells whether standard output and
// standard error were both open; false where a stand-in cannot be had.
bool PrepareProcess(bool *BothOpen);

// Windows: the arguments come as UTF-16 and are turned into UTF-8 here.
char **NarrowArguments(int Count, wchar_t **Wide);

// UTF-16 to UTF-8 (names.cpp), a lone surrogate encoded as if it were a code point, so that
// the way back gives the very same name; Into may be null to count the bytes. Gives the
// bytes written, without the NUL that ends them.
size_t NarrowName(const char16_t *Wide, char *Into);
// The longest name that Windows opens, in UTF-16 units with the NUL.
constexpr size_t LongestName = 32768;
// The way back, into Room units with the NUL; false for a name that does not fit.
bool WidenName(const char *Name, char16_t *Into, size_t Room);

// BeforeWaiting is called before the open may wait: for a lease that another process
// holds on the file to be broken. A FIFO is opened without waiting for a writer.
int OpenForReading(const char *Name, void (*BeforeWaiting)());
// Waits until a FIFO has had a writer, who may have written or gone: a read before any
// writer came would end at once. Returns at once for any other file.
void AwaitWriter(int File);
// Creates the file or opens it as it is, without truncating it; -1 on failure.
int OpenForWriting(const char *Name);

bool IsDirectory(int File);
bool IsRegularFile(int File);
// A pipe, FIFO, socket, terminal or device: a read may wait for more to arrive.
bool MayStall(int File);
// A terminal, or a console on Windows.
bool IsTerminal(int File);
// The same file, pipe or terminal, by any path, link or mount. Two regular files that
// cannot be told apart are taken for one: a run is refused rather than risked.
bool SameFile(int One, int Other);
bool SameRegularFile(int One, int Other);

// What Windows tells of an open file, each part where the system gives it: a 128-bit
// file ID (Windows 8 on), a file index (every version), the final path name with its
// case folded, and the size and times. A volume serial of 0 names no volume.
struct FileIdentity {
    bool HasId;
    unsigned long long IdVolume;
    unsigned char Id[16];
    bool HasIndex;
    unsigned long IndexVolume;
    unsigned long long Index;
    const char *Path; // UTF-8; null where there is none
    bool HasState;
    long long Size;
    long long WriteTime;
    long long ChangeTime;
};
enum Sameness { NotSame, Same, Undecided };
// The first signal that can decide does: the file ID, else the file index, each with a
// volume serial on both sides, else the path names; differing sizes or times still tell
// two files apart.
Sameness CompareIdentities(const FileIdentity &One, const FileIdentity &Other);
bool TruncateFile(int File);

// Whether a read would return at once.
bool InputReady(int File);
// Whatever the file delivers, up to Count bytes: 0 at its end, -1 on an error.
long ReadSome(int File, void *Into, size_t Count);
bool WriteAll(int File, const void *Bytes, size_t Count);
bool CloseFile(int File);

// The size of a regular file that is read from its start, for mapping; -1 for any other.
long long MappableSize(int File);
// The bytes of a regular file from where it is read to its end; -1 for any other file.
long long SizeToRead(int File);
bool SeekTo(int File, unsigned long long Offset);
// Count bytes of the file from Offset (a multiple of the page size), readable in place;
// null where the file cannot be mapped. Only one window is mapped at a time.
const unsigned char *MapWindow(int File, unsigned long long Offset, size_t Count);
void UnmapWindow(const unsigned char *Window, size_t Count);
// Whether the file shrank under the window: a page it no longer held was read (as
// zeros), even if the file has grown back since, or it now ends before End.
bool WindowLost(int File, unsigned long long End);

// A clock that only goes forward, in milliseconds.
long long ClockMilliseconds();

// Messages of the Windows build end their lines as a text stream does, in CR LF.
extern const bool MessagesAsText;
