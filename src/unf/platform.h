// What the run needs of the operating system: descriptors for the Sourcefile, the
// Destfile and the standard streams, their identity, and reads and writes that report
// every failure. Names are UTF-8 everywhere; on Windows they are opened by their full
// Unicode names.
#pragma once

#include <cstddef>

// Descriptors 0, 1 and 2 that are closed are given a stand-in that no read or write
// succeeds on, so that no file opened later can land on them; a file-size limit makes a
// write fail rather than end the process, and so does a pipe whose reader has gone
// (see EndIfBrokenPipe). Tells whether standard output and standard error were both
// open; false where a stand-in cannot be had.
bool PrepareProcess(bool *BothOpen);
// Where the write that just failed went into a pipe whose reader has gone, ends the
// process as SIGPIPE does, as other tools do (status 141 from a shell); returns where it
// did not, and on Windows, which has no such signal.
void EndIfBrokenPipe();
// An interrupt (SIGINT, SIGTERM or SIGHUP; Ctrl+C or Ctrl+Break) first removes a new
// Destfile not yet in place (DropNewFile) and, where File is a terminal or console, ends
// the line there, so that the shell's prompt does not land on the progress shown; the run
// then ends as the interrupt ends it (on Windows with STATUS_CONTROL_C_EXIT).
void HandleInterrupts(int File);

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
// Creates the file or opens it as it is, without truncating it; -1 on failure. Created
// tells whether this call made it, exclusively: it is then no other file, and empty.
int OpenForWriting(const char *Name, bool *Created);
// Opens the file as it is, without making it; -1 where it is not there or cannot be opened.
int OpenExisting(const char *Name);
// No file, folder or link has the name, in a folder that is there.
bool NameIsFree(const char *Name);

// A strict run's Destfile that is a regular file, or not there yet, is replaced whole, or
// made, only once complete: the records go into a new file in the folder that holds it
// (that of its target, where it is a link), which takes its place at the end. Until then
// the Destfile stays as it was, or absent, whatever ends the run. The new file is made
// (MakeNewFile) only once the Destfile was opened as Old (-1 where it is not there) and
// checked. A Destfile of other names as well is refused, since they would keep the old
// file; so is one no new file can be made beside, or that is no longer where its name led.
enum NewFileResult { NewFileMade, DestHasOtherNames, NoNewFileThere, DestUnreachable };
NewFileResult MakeNewFile(const char *Name, int Old, int *Made);
// Gives the complete new file the old one's permission bits (and owner, where the run may
// set it; on Windows its security and attributes), closes it and puts it in the
// Destfile's place at once; false where any of that failed.
bool PutNewFileInPlace(int Made);
// Removes a new file that is not in place: at every way out of the run, and safe in a
// signal handler.
void DropNewFile();

bool IsDirectory(int File);
bool IsRegularFile(int File);
// A pipe, FIFO, socket, terminal or device: a read may wait for more to arrive.
bool MayStall(int File);
// A pipe, FIFO or socket.
bool IsPipe(int File);
// A terminal, or a console on Windows.
bool IsTerminal(int File);
// What tells one open file from another, where the system told it: its device and inode
// (on Windows the volume serial and the file ID or index; a device of 0 is not told),
// whether its file system numbers its files for real, and its size. A FUSE, overlay or
// network file system may show one file under two numbers, or two files under one number
// and the same times.
struct FileIdentity {
    bool Known;
    bool NumbersReal;
    unsigned long long Device;
    unsigned char Number[16];
    long long Size; // -1 where unknown
};
FileIdentity Identify(int File);
// The same file, pipe, terminal or device by device and inode alone.
bool SameObject(int One, int Other);
// A descriptor of its own that reads the regular file from its start, on Windows past the
// system's cache where the volume allows (reads then take blocks aligned to 4096 bytes);
// -1 where the file cannot be opened again for reading.
int OpenToCompare(int File);
// Drops what the system caches of the file's bytes, so that the next read asks the
// storage; nothing where the descriptor reads past the cache already.
void ForgetCached(int File);

// Whether two open files are one (identity.cpp, on every platform). Same where device and
// inode agree; two files only where something proves it: both numbered for real and the
// numbers differ, either is empty on a file system that numbers its files for real (an
// empty file holds nothing to lose), or their bytes differ, read twice alike from the
// storage. Unproven files are refused, never risked.
enum Sameness { NotSame, Same, Unproven };
Sameness CompareIdentities(const FileIdentity &One, const FileIdentity &Other);
// Two regular files by identity, else by their bytes; NotSame where either is no regular file.
Sameness CompareRegularFiles(int One, int Other);
// Any two files: regular ones as above, a pipe, terminal or device by device and inode.
Sameness CompareFiles(int One, int Other);
bool TruncateFile(int File);

// Whether a read would return at once.
bool InputReady(int File);
// Whatever the file delivers, up to Count bytes: 0 at its end, -1 on an error.
long ReadSome(int File, void *Into, size_t Count);
bool WriteAll(int File, const void *Bytes, size_t Count);
bool CloseFile(int File);
// Whether a read of nothing succeeds: not a folder, nor a stand-in for a closed stream,
// nor a descriptor open for writing only. A pipe is not asked: it may wait for data.
bool Readable(int File);
// Closes a copy of the descriptor: a file system that writes back at each close (FUSE,
// NFS, a network share) reports a failed write there, while the descriptor stays open.
bool CloseCopy(int File);

// Putting what was written on stable storage. Each is false where the system reports that
// the bytes did not reach the disk; after that, it may have dropped them, so a failure is
// final, never retried. A file that takes no syncing (a device) succeeds.
// Where the file's writes since byte Offset (Count of them) start for the disk, without
// waiting for them (nothing where the system has no such call).
bool StartWriteBack(int File, unsigned long long Offset, unsigned long long Count);
// Waits until those bytes are written back.
bool AwaitWriteBack(int File, unsigned long long Offset, unsigned long long Count);
// Where the next write goes; -1 where that is not known.
long long WritePosition(int File);
// The file's bytes and size on stable storage.
bool SyncFile(int File);
// The folder that holds the file named, so that a name made in it survives a crash
// (Windows keeps names without it).
bool SyncFolderOf(const char *Name);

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
