// Buffered output to the Destfile and the standard streams, and the way out of the
// run: every write is checked, and a failed one ends the run rather than pass as done.
#include "platform.h"
#include "unf.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdlib>

struct OutStream {
    int File;
    char *Data;
    size_t Size;
    size_t Used;
    bool MayStall;   // a pipe, FIFO or terminal, whose reader may be slow
    bool AtTerminal; // bytes of the Sourcefile and of names are shown, not obeyed
    // A regular file put on the disk before the summary: what was written and not yet
    // started for the disk, where the last stretch started began, and up to where the
    // write-back was waited for (from the first stretch on).
    bool Synced;
    unsigned long long Unstarted;
    unsigned long long LastStretch;
    unsigned long long WaitedTo;
    bool Stretched;
};

// Written bytes are started for the disk a stretch at a time, and waited for two
// stretches behind: the disk works while the run goes on, dirty memory stays bounded, and
// the final sync waits for the last stretches alone.
constexpr unsigned long long WriteBackStretch = 8 << 20;
// What the final sync waits for at a time, so that the spinner turns meanwhile.
constexpr unsigned long long FinalPiece = 1 << 20;

// The slack after each buffer lets the usual-record path copy in whole words.
static char DestData[OutBufferSize + CopySlack];
static char OutData[OutBufferSize + CopySlack];
static char ErrData[(1 << 16) + CopySlack];

OutStream Dest = {-1, DestData, sizeof DestData - CopySlack, 0, false, false, false, 0, 0,
                  0,  false};
static OutStream Out = {1, OutData, sizeof OutData - CopySlack, 0, false, false, false, 0, 0,
                        0, false};
static OutStream Err = {2, ErrData, sizeof ErrData - CopySlack, 0, false, false, false, 0, 0,
                        0, false};
OutStream *Messages = &Err;
OutStream *LeftOut = &Out;
const char *DestName = "";
// The run made the Destfile, exclusively; in strict mode, a new file takes the Destfile's
// place at the end (Replacing). Either way a name is made, and synced in its folder.
static bool DestCreated;
static bool Replacing;
static bool StreamsReleased;
static void (*BeforeEachWrite)();
// When standard output and standard error went out by the clock.
static long long LastFlush = -100;

static void FlushStream(OutStream *Stream);

void PrepareMessages() {
    bool BothOpen = false;
    if (!PrepareProcess(&BothOpen))
        FailUnheard();
    if (BothOpen && SameObject(1, 2))
        Messages = &Out;
    Out.AtTerminal = IsTerminal(Out.File);
    Err.AtTerminal = IsTerminal(Err.File);
    HandleInterrupts(Messages->File);
    Out.MayStall = MayStall(Out.File);
}

// Opens the Destfile as it is, not yet truncated. Strict mode makes no Destfile here: a
// name that no file has yet leaves it unopened (-1), for the new file made later.
bool OpenDestination(const char *Name) {
    if (Settings.StrictMode) {
        Dest.File = OpenExisting(Name);
        if (Dest.File < 0)
            return NameIsFree(Name);
    } else {
        Dest.File = OpenForWriting(Name, &DestCreated);
    }
    Dest.MayStall = Dest.File >= 0 && MayStall(Dest.File);
    Dest.AtTerminal = Dest.File >= 0 && IsTerminal(Dest.File);
    return Dest.File >= 0;
}

NewFileResult ReplaceDestinationAtEnd() {
    int Made = -1;
    NewFileResult Result = MakeNewFile(DestName, Dest.File, &Made);
    if (Result != NewFileMade)
        return Result;
    if (Dest.File >= 0)
        CloseFile(Dest.File);
    Dest.File = Made;
    Dest.MayStall = false;
    Replacing = true;
    return Result;
}

// Standard output carries the Destfile alone: the records left out are reported on
// standard error and counted, but written nowhere, so that what arrives is a UNF file.
void DestinationIsStandardOutput() {
    if (Dest.File > 2)
        CloseFile(Dest.File);
    DestCreated = false;
    Dest.File = 1;
    Dest.MayStall = MayStall(Dest.File);
    Dest.AtTerminal = IsTerminal(Dest.File);
    LeftOut = nullptr;
}

int DestinationFile() {
    return Dest.File;
}

bool DestinationCreated() {
    return DestCreated;
}

// A Destfile or standard output whose write failed ends the run, as a broken pipe does;
// a message that cannot be written is lost, and the status does not depend on it.
static void ReportWriteFailure(const OutStream *Stream) {
    if (Stream != &Dest && Stream != &Out)
        return;
    EndIfBrokenPipe();
    if (Stream == &Dest)
        Fail("Error writing Destination File <%s>.\r\n", DestName);
    Fail("Error writing standard output.\r\n");
}

void CheckBeforeEachWrite(void (*Check)()) {
    BeforeEachWrite = Check;
}

void DropOutput() {
    Dest.Used = 0;
    Out.Used = 0;
    Err.Used = 0;
}

void ChooseWhatIsSynced() {
    Dest.Synced = !Settings.NoSyncMode && IsRegularFile(Dest.File);
    Out.Synced = !Settings.NoSyncMode && Out.File != Dest.File && IsRegularFile(Out.File);
}

// Starts the bytes written since the last stretch for the disk once they make a stretch,
// and waits for those before the stretch before; false where the disk reported a failure.
static bool StartStretch(OutStream *Stream, size_t Count) {
    Stream->Unstarted += Count;
    if (Stream->Unstarted < WriteBackStretch)
        return true;
    long long To = WritePosition(Stream->File);
    if (To < 0)
        return true;
    unsigned long long From = static_cast<unsigned long long>(To) - Stream->Unstarted;
    Stream->Unstarted = 0;
    if (!StartWriteBack(Stream->File, From, static_cast<unsigned long long>(To) - From))
        return false;
    if (!Stream->Stretched) {
        Stream->Stretched = true;
        Stream->WaitedTo = From;
        Stream->LastStretch = From;
        return true;
    }
    bool Done =
        AwaitWriteBack(Stream->File, Stream->WaitedTo, Stream->LastStretch - Stream->WaitedTo);
    Stream->WaitedTo = Stream->LastStretch;
    Stream->LastStretch = From;
    return Done;
}

static bool WriteBytes(OutStream *Stream, const void *Bytes, size_t Count) {
#ifdef KESTRIN_FUZZ
    KeepWritten(Stream->File, Bytes, Count);
    return true;
#endif
    if (!WriteAll(Stream->File, Bytes, Count))
        return false;
    return !Stream->Synced || StartStretch(Stream, Count);
}

// Writes out what the stream holds; the buffer is emptied even when the write fails,
// so that the way out does not write the same bytes again.
static bool WriteOut(OutStream *Stream) {
    if (Stream->Used == 0)
        return true;
    if (BeforeEachWrite != nullptr)
        BeforeEachWrite();
    size_t Count = Stream->Used;
    Stream->Used = 0;
    return WriteBytes(Stream, Stream->Data, Count);
}

static void FlushUnlessHeld(OutStream *Stream) {
    if (StreamsReleased || !IsRegularFile(Stream->File))
        FlushStream(Stream);
}

// Messages go out at most a tenth of a second behind the records, and before a write of
// records that may wait on a slow reader.
static void BeforeWritingRecords(OutStream *Stream) {
    if (!Stream->MayStall) {
        FlushIfDue();
        return;
    }
    if (Stream == &Dest)
        FlushStream(&Out);
    FlushStream(&Err);
}

static void FlushStream(OutStream *Stream) {
    if (Stream->Used > 0 && Stream != &Err && Stream != Messages)
        BeforeWritingRecords(Stream);
    if (!WriteOut(Stream))
        ReportWriteFailure(Stream);
}

void FlushBeforeWaiting() {
    FlushStream(&Dest);
    FlushUnlessHeld(&Out);
    FlushUnlessHeld(&Err);
}

void ReleaseStandardStreams() {
    StreamsReleased = true;
}

void FlushIfDue() {
    long long Now = ClockMilliseconds();
    if (Now - LastFlush < 100)
        return;
    LastFlush = Now;
    FlushUnlessHeld(&Out);
    FlushUnlessHeld(&Err);
}

unsigned char *Reserve(OutStream *Stream, size_t Count) {
    if (Count > Stream->Size - Stream->Used)
        FlushStream(Stream);
    return reinterpret_cast<unsigned char *>(Stream->Data + Stream->Used);
}

const unsigned char *RoomEnd(const OutStream *Stream) {
    return reinterpret_cast<const unsigned char *>(Stream->Data + Stream->Size);
}

void Commit(OutStream *Stream, const unsigned char *End) {
    Stream->Used = static_cast<size_t>(reinterpret_cast<const char *>(End) - Stream->Data);
}

// Bytes more than the buffer holds go out at once, after what it holds.
void PutBytes(OutStream *Stream, const void *Bytes, size_t Count) {
    if (Count > Stream->Size - Stream->Used) {
        FlushStream(Stream);
        if (Count >= Stream->Size) {
            if (!WriteBytes(Stream, Bytes, Count))
                ReportWriteFailure(Stream);
            return;
        }
    }
    memcpy(Stream->Data + Stream->Used, Bytes, Count);
    Stream->Used += Count;
}

void PutRun(OutStream *Stream, unsigned char Byte, size_t Count) {
    while (Count > 0) {
        if (Stream->Used == Stream->Size)
            FlushStream(Stream);
        size_t Room = Stream->Size - Stream->Used;
        size_t Take = Count < Room ? Count : Room;
        memset(Stream->Data + Stream->Used, Byte, Take);
        Stream->Used += Take;
        Count -= Take;
    }
}

void PutNumber(OutStream *Stream, int64_t Number) {
    char Text[24];
    char *End = std::to_chars(Text, Text + sizeof Text, Number).ptr;
    PutBytes(Stream, Text, static_cast<size_t>(End - Text));
}

void SayBytes(const char *Text, size_t Count) {
    const char *End = Text + Count;
    while (MessagesAsText) {
        const char *Line = static_cast<const char *>(memchr(Text, '\n', End - Text));
        if (Line == nullptr)
            break;
        PutBytes(Messages, Text, static_cast<size_t>(Line - Text));
        PutBytes(Messages, "\r\n", 2);
        Text = Line + 1;
    }
    PutBytes(Messages, Text, static_cast<size_t>(End - Text));
}

// The length of the UTF-8 character at At, at most End - At bytes; 0 for none. A C1
// control (U+0080 to U+009F) counts as none: some terminals obey it.
static size_t CharacterLength(const unsigned char *At, const unsigned char *End) {
    size_t Length = *At >= 0xF0 ? 4 : *At >= 0xE0 ? 3 : 2;
    if (*At < 0xC2 || *At > 0xF4 || static_cast<size_t>(End - At) < Length)
        return 0;
    // The second byte's range: narrower after the leads that begin C1 controls, overlong
    // forms, surrogates or points past U+10FFFF.
    unsigned char Low = *At == 0xC2 || *At == 0xE0 ? 0xA0 : *At == 0xF0 ? 0x90 : 0x80;
    unsigned char High = *At == 0xED ? 0x9F : *At == 0xF4 ? 0x8F : 0xBF;
    if (At[1] < Low || At[1] > High)
        return 0;
    for (size_t Next = 2; Next < Length; Next++) {
        if ((At[Next] & 0xC0) != 0x80)
            return 0;
    }
    return Length;
}

// A control character shows in caret notation (ESC as ^[), and a byte that is no
// character as \xHH; so bytes of the Sourcefile or of a name cannot drive a terminal.
static void PutShown(OutStream *Stream, const unsigned char *At, size_t Count) {
    const unsigned char *End = At + Count;
    while (At < End) {
        size_t Length = *At < 0x80 ? 1 : CharacterLength(At, End);
        if (*At < 0x20 || *At == 0x7F) {
            const char Shown[2] = {'^', static_cast<char>(*At ^ 0x40)};
            PutBytes(Stream, Shown, sizeof Shown);
        } else if (Length == 0) {
            const char Shown[4] = {'\\', 'x', "0123456789abcdef"[*At >> 4],
                                   "0123456789abcdef"[*At & 0xF]};
            PutBytes(Stream, Shown, sizeof Shown);
        } else {
            PutBytes(Stream, At, Length);
        }
        At += Length == 0 ? 1 : Length;
    }
}

// Shown at a terminal; elsewhere every byte goes out as it is.
void SayFileText(const char *Text, size_t Count) {
    if (Messages->AtTerminal)
        PutShown(Messages, reinterpret_cast<const unsigned char *>(Text), Count);
    else
        SayBytes(Text, Count);
}

void PutFileText(OutStream *Stream, const unsigned char *Bytes, size_t Count) {
    if (Stream->AtTerminal)
        PutShown(Stream, Bytes, Count);
    else
        PutBytes(Stream, Bytes, Count);
}

// Records reach a terminal shown, never raw: a record could retitle or clear it.
void PutFileRun(OutStream *Stream, unsigned char Byte, size_t Count) {
    if (!Stream->AtTerminal) {
        PutRun(Stream, Byte, Count);
        return;
    }
    for (size_t Done = 0; Done < Count; Done++)
        PutShown(Stream, &Byte, 1);
}

bool RecordsVerbatim() {
    return !Dest.AtTerminal;
}

bool EchoesVerbatim() {
    return LeftOut != nullptr && !LeftOut->AtTerminal;
}

bool MessagesAtTerminal() {
    return Messages->AtTerminal;
}

// Writes Format with each conversion replaced by the next argument.
static void SayList(const char *Format, va_list Arguments) {
    while (*Format != '\0') {
        const char *Conversion = strchr(Format, '%');
        if (Conversion == nullptr) {
            SayBytes(Format, strlen(Format));
            return;
        }
        SayBytes(Format, static_cast<size_t>(Conversion - Format));
        switch (Conversion[1]) {
        case 'd':
            PutNumber(Messages, va_arg(Arguments, int));
            break;
        case 'l': // %lu
            PutNumber(Messages, static_cast<int64_t>(va_arg(Arguments, uint64_t)));
            Conversion++;
            break;
        case 's': {
            const char *Text = va_arg(Arguments, const char *);
            SayFileText(Text, strlen(Text));
            break;
        }
        case 'c': {
            const char Byte = static_cast<char>(va_arg(Arguments, int));
            SayFileText(&Byte, 1);
            break;
        }
        case '.': { // %.*s
            int Count = va_arg(Arguments, int);
            SayFileText(va_arg(Arguments, const char *), static_cast<size_t>(Count));
            Conversion += 2;
            break;
        }
        }
        Format = Conversion + 2;
    }
}

void Say(const char *Format, ...) {
    va_list Arguments;
    va_start(Arguments, Format);
    SayList(Format, Arguments);
    va_end(Arguments);
}

// The stretches not yet waited for, a piece at a time, WhileWaiting called between two
// pieces, then the whole file.
static bool PutOnDisk(OutStream *Stream, void (*WhileWaiting)()) {
    if (!Stream->Synced)
        return true;
    long long To = WritePosition(Stream->File);
    if (To >= 0) {
        unsigned long long End = static_cast<unsigned long long>(To);
        unsigned long long From = Stream->Stretched ? Stream->WaitedTo : End - Stream->Unstarted;
        if (!StartWriteBack(Stream->File, End - Stream->Unstarted, Stream->Unstarted))
            return false;
        for (unsigned long long At = From; At < End; At += FinalPiece) {
            if (At > From)
                WhileWaiting();
            if (!AwaitWriteBack(Stream->File, At, std::min(FinalPiece, End - At)))
                return false;
        }
    }
    return SyncFile(Stream->File);
}

// Closes the Destfile, or puts the new one in its place; a name the run made is synced in
// its folder.
static bool CloseDestination() {
    if (!(Replacing ? PutNewFileInPlace(Dest.File) : CloseFile(Dest.File)))
        return false;
    return !Dest.Synced || !(DestCreated || Replacing) || SyncFolderOf(DestName);
}

// The Destfile and standard output are flushed, put on the disk and checked before the
// summary, so that a summary is printed only for output that was really written and
// kept. Standard output stays open for the messages that may share it.
void CloseOutput(void (*WhileWaiting)()) {
    FlushStream(&Dest);
    if (!PutOnDisk(&Dest, WhileWaiting) || !CloseDestination())
        ReportWriteFailure(&Dest);
    FlushStream(&Out);
    if (!PutOnDisk(&Out, WhileWaiting) || (Dest.File != Out.File && !CloseCopy(Out.File)))
        ReportWriteFailure(&Out);
}

void ExitRun(int Status) {
    DropNewFile();
    WriteOut(&Dest);
    WriteOut(&Out);
    WriteOut(&Err);
#ifdef KESTRIN_FUZZ
    throw RunEnded{Status};
#endif
    std::exit(Status);
}

void Fail(const char *Format, ...) {
    va_list Arguments;
    va_start(Arguments, Format);
    SayList(Format, Arguments);
    va_end(Arguments);
    ExitRun(1);
}

void FailUnheard() {
    Messages->Used = 0;
#ifdef KESTRIN_FUZZ
    throw RunEnded{1};
#endif
    std::exit(1);
}

#ifdef KESTRIN_FUZZ
// Messages and records left out go to files of their own, as they do for a run with both
// standard streams redirected to files.
void ResetOutput(int DestFile, int OutFile, int ErrFile) {
    for (OutStream *Stream : {&Dest, &Out, &Err}) {
        char *Data = Stream->Data;
        size_t Size = Stream->Size;
        *Stream = OutStream{};
        Stream->Data = Data;
        Stream->Size = Size;
    }
    Dest.File = DestFile;
    Out.File = OutFile;
    Err.File = ErrFile;
    Messages = &Err;
    LeftOut = &Out;
    DestName = "dst";
    DestCreated = false;
    Replacing = false;
    StreamsReleased = true;
    BeforeEachWrite = nullptr;
    LastFlush = -100;
}
#endif
