// What the files of Kestrin share, named in one place: the types and limits of UNF record
// lines ("<length>,<length raw bytes>\r\n"), the process-wide values with the file that
// owns each, and every procedure one file offers another, the driver's in src/app too.
// What the run needs of the operating system is the one seam apart, in platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform.h"

// Types and limits

struct RunSettings {
    int32_t Offset;
    int32_t NumBytes;
    uint8_t Value;
    bool RemoveMode;
    bool CheckMode;
    bool DebugMode;
    // Refuses what the tolerant reading would repair or drop, and says where each record
    // that a message is about lies.
    bool StrictMode;
    // Leaves the Destfile and standard output to the system's own write-back: no sync.
    bool NoSyncMode;
};

// Longer records are not read whole: they are reported and left out of the Destfile.
constexpr int32_t MaxRecordLength = 57000;

// At most 7 characters and the comma make a length field; the 8th byte without a
// comma is a format error.
constexpr int LengthTextLimit = 8;

// Bytes past the end of the input block and of each output buffer that a copy in whole
// words may touch.
constexpr size_t CopySlack = 64;

// The buffers of the Destfile and of standard output.
constexpr size_t OutBufferSize = 1 << 18;

// A buffered output stream on a descriptor; what it holds is output.cpp's alone.
struct OutStream;

enum LengthResult { LengthFound, EndOfInput, FormatError };

// The line end after a record; strict mode holds a file to the kind its first record had.
enum LineEnd { NoLineEndYet, CrLfEnds, LfEnds };

// Said by both record paths; the fast one builds them around their numbers itself.
constexpr char WrongLengthMessage[] = "Record With Length %d Found!\n";
constexpr char LocationMessage[] = "At record %lu, byte %lu of the source file.\r\n";

// Process-wide values, each defined in the file named and written only there but where
// said; the others read them.

// record.cpp: the settings, filled once from the command line (main.cpp) before the
// first record; the counters, which the fast path (usual.cpp) adds to as well.
extern RunSettings Settings;
extern uint64_t UpdatedCount;
extern uint64_t RejectedCount;

// stream.cpp: the Sourcefile; the record of data that does not lie whole in the input
// block, and the kept head of an over-long one; the length field; the unread part of the
// input block, which the fast path takes records from and moves past.
extern int Source;
extern unsigned char RecordBuffer[MaxRecordLength];
extern char LengthText[LengthTextLimit + 1];
// The bytes of the length field before its comma, NULs among them included.
extern int LengthTextSize;
extern const unsigned char *InNext;
extern const unsigned char *InEnd;
// The number of the record being read, from 1, and the offset of its length field in the
// Sourcefile, from 0: the general path begins each record (BeginRecord), the run loop
// counts those the fast path took (SkipRecords).
extern uint64_t RecordNumber;
extern uint64_t RecordStart;
// Strict mode: the line end of the file's first record, which every record must have; the
// fast path (usual.cpp) sets it where it takes the first record.
extern LineEnd FileLineEnd;

// output.cpp: the Destfile, whose fields only output.cpp knows; standard output (the
// records left out of the Destfile) and standard error (every message) are its own, and
// reached through the two streams below. The fast path reserves room in a buffer and
// commits what it wrote there.
extern OutStream Dest;
// Where messages go: Err, or Out when standard output and standard error are one file,
// pipe or terminal, so that what the two write arrives in the order written.
extern OutStream *Messages;
// Where the records left out of the Destfile go: Out, or nowhere (null) where the
// Destfile is standard output, which then carries the Destfile alone.
extern OutStream *LeftOut;
// The Destfile's name as given, set once from the command line (main.cpp).
extern const char *DestName;

// Output (output.cpp)

// Readies the standard streams and decides where messages go.
void PrepareMessages();
// Opens the Destfile as it is, not yet truncated; false where it cannot be opened. In
// strict mode a name no file has yet is left unopened (-1) and succeeds.
bool OpenDestination(const char *Name);
// Strict mode: the records go into a new file that replaces the regular Destfile opened,
// or takes the free name, once complete; what else this can give, see MakeNewFile.
NewFileResult ReplaceDestinationAtEnd();
// A Destfile of "-", or a name of standard output's own file: standard output, in place of
// any Destfile opened before.
void DestinationIsStandardOutput();
int DestinationFile();
// The run made the Destfile, exclusively: no other file, and empty.
bool DestinationCreated();
// The Sourcefile and the Destfile proved to be no standard stream's file.
void ReleaseStandardStreams();

// When output is written, besides a full buffer and the end of the run: before the run
// may wait for a file, everything buffered (until the files of the run were checked, a
// standard stream that is a regular file keeps its bytes: it may yet prove to be the
// Sourcefile or the Destfile); and on the clock, standard output and standard error at
// least every tenth of a second.
void FlushBeforeWaiting();
void FlushIfDue();
// Check runs before every write, from now on (null: no more): bytes taken from a mapped
// Sourcefile may be zeros where another process cut it short, and must not go out.
void CheckBeforeEachWrite(void (*Check)());
// Forgets every byte not yet written.
void DropOutput();

// Which of the Destfile and standard output are put on the disk before the summary: the
// regular files, unless in no-sync mode; from the first record on.
void ChooseWhatIsSynced();
// Flushes the Destfile and standard output, puts each that is synced on the disk, calling
// WhileWaiting as that goes on, and closes the Destfile; every write and sync checked.
void CloseOutput(void (*WhileWaiting)());
[[noreturn]] void ExitRun(int Status);
// Says the message and ends the run with status 1.
[[noreturn]] void Fail(const char *Format, ...);
// Ends the run without a word: its messages would land in the Sourcefile or the Destfile.
[[noreturn]] void FailUnheard();

// Room for Count bytes (at most the stream's buffer) at the end of what the stream holds,
// which is written out first where the buffer has less; CopySlack bytes past them may be
// written as well. What is written there counts once committed.
unsigned char *Reserve(OutStream *Stream, size_t Count);
// The end of the room the stream's buffer has.
const unsigned char *RoomEnd(const OutStream *Stream);
// The stream now holds the bytes up to End, within the room reserved.
void Commit(OutStream *Stream, const unsigned char *End);
void PutBytes(OutStream *Stream, const void *Bytes, size_t Count);
void PutRun(OutStream *Stream, unsigned char Byte, size_t Count);
void PutNumber(OutStream *Stream, int64_t Number);

// Messages, with the line ends of a text stream where the platform has them. Format is in
// the %-notation of the message table: %d a signed 32-bit number, %lu an unsigned 64-bit
// one, %s the text of a file name or of the Sourcefile, %c one byte of the Sourcefile,
// %.*s as many bytes of the Sourcefile as the number before them says, NULs included.
void Say(const char *Format, ...);
void SayBytes(const char *Text, size_t Count);
// Bytes from a file name or from the Sourcefile: at a terminal, control characters are
// shown, not obeyed.
void SayFileText(const char *Text, size_t Count);
void PutFileText(OutStream *Stream, const unsigned char *Bytes, size_t Count);
void PutFileRun(OutStream *Stream, unsigned char Byte, size_t Count);
// Whether the Destfile gets its records byte for byte: not at a terminal.
bool RecordsVerbatim();
// Whether the records left out go somewhere byte for byte: not at a terminal, not nowhere.
bool EchoesVerbatim();
bool MessagesAtTerminal();

// Record stream (stream.cpp)

// Opens the Sourcefile, "-" for standard input; false where it cannot be opened or is a
// folder.
bool OpenSourceFile(const char *Name);
// Readies the open Sourcefile to be read: mapped where it can be.
void PrepareSource();
int32_t ConvertDecimal(const char *Text);
LengthResult ReadLengthText();
const unsigned char *ReadRecordData(int32_t Length);
bool ReadOverLongRecord(int32_t Length);
void ConsumeLineEnd();
void BeginRecord();
void SkipRecords(size_t Count);
// The offset in the Sourcefile of a byte of the input block.
uint64_t SourceOffset(const unsigned char *At);
// "At record %lu, byte %lu of the source file.", after a message about that record.
void SayRecordAt(uint64_t Number, uint64_t Offset);
// In strict mode, where the record being read lies; nothing otherwise.
void SayWhereInStrictMode();
// Says where the record being read lies, in strict mode, and ends the run with status 1.
[[noreturn]] void FailAtRecord();
bool SourceAtEnd();
void CloseSource();
// A record cut short, a read that failed, a Sourcefile cut short under its mapping.
[[noreturn]] void FailReading();
// Strict mode: the record whose data the end of the file cut short, with what it held.
[[noreturn]] void FailCutShort(int32_t Length);
// How much of a Sourcefile of known size has been read, in per cent; -1 for any other.
int SourcePercentRead();

// Record handling (record.cpp)

void HandleRecord();

// The rules of record handling, which both record paths follow, from the settings
// given. A record shorter than the span at Offset (Offset + NumBytes bytes in remove mode,
// Offset in insert mode) is copied unchanged; the arithmetic is done in 64 bits, so that
// no setting can make it wrap.
inline int64_t ShortestAltered(const RunSettings &Run) {
    return int64_t{Run.Offset} + (Run.RemoveMode ? Run.NumBytes : 0);
}
// The length field of an altered record.
inline int64_t AlteredLength(const RunSettings &Run, int32_t Length) {
    return int64_t{Length} + (Run.RemoveMode ? -int64_t{Run.NumBytes} : Run.NumBytes);
}
// Check mode keeps the records of NumBytes and leaves the others out.
inline bool KeptInCheckMode(const RunSettings &Run, int32_t Length) {
    return Length == Run.NumBytes;
}

// The driver (src/app/main.cpp): the whole run, from the arguments in UTF-8; it ends the
// process. Called by the entry point of the platform (src/app/entry_*.cpp).
int Run(int Count, char **Words);
// The record loop over the Sourcefile, readied; and the end of a run that read it all:
// the files closed, the summary and the status.
void ConvertRecords();
[[noreturn]] void FinishRun();

// Progress (src/app/progress.cpp): the spinner, ticked once a pass of the run loop.
void ProgressTick();
// At a terminal, the spinner's next character at once: the run waits for the disk.
void ProgressTurn();
// Where the share of the Sourcefile read was shown, it is shown once more: 100%.
void ProgressDone();
// How many ticks may come before the next one that shows a character, and those ticks
// made at once.
size_t QuietTicks();
void SkipTicks(size_t Count);

// Usual records (usual.cpp): the contract stands at the head of the file. Takes up to
// Most records in a row, each as one pass of the run loop, and stops at the first other
// record, which is left to the general path.
void PrepareUsualRecords();
size_t TakeUsualRecords(size_t Most);

#ifdef KESTRIN_FUZZ
// The fuzz build (fuzz/records.cpp) runs the record engine many times in one process: the
// way out of a run throws RunEnded, which the fuzz target catches, each file's
// process-wide values are set back before each run, and the fast path can be switched
// off (GeneralPathOnly, usual.cpp). What a run writes goes to memory, where the fuzz
// target keeps it (KeepWritten), not to its files.
void KeepWritten(int File, const void *Bytes, size_t Count);
struct RunEnded {
    int Status;
};
extern bool GeneralPathOnly;
void ResetRecordStream(int SourceFile, size_t Size);
void ResetOutput(int DestFile, int OutFile, int ErrFile);
void ResetUsualRecords();
void ResetProgress();
#endif
