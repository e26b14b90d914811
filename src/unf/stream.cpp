// Reading record lines from the Sourcefile, which is mapped or read in large blocks:
// records are taken from the block in place, and data is read by count, never scanned,
// so it may hold any byte.
#include "platform.h"
#include "unf.h"

#include <algorithm>

unsigned char RecordBuffer[MaxRecordLength];
uint64_t RecordNumber;
uint64_t RecordStart;
char LengthText[LengthTextLimit + 1];
int LengthTextSize;
LineEnd FileLineEnd;
int Source;
// A pipe, FIFO, socket or terminal, whose reads may wait.
static bool SourceMayStall;

// The slack after the block lets the usual-record path copy in whole words.
static unsigned char InData[(1 << 18) + CopySlack];
const unsigned char *InNext = InData;
const unsigned char *InEnd = InData;
// Set only once a read has run into the end of the Sourcefile, never predicted.
static bool AtEnd;

// A regular Sourcefile is mapped a window at a time up to its size at the start, less
// CopySlack so that a copy in whole words never reads past the file: records are taken
// in place. The rest, and whatever the file grows by, is read as from a pipe.
constexpr size_t WindowSize = 1 << 20;
static const unsigned char *Window;
static size_t WindowLength;
static unsigned long long MappedTo; // the end of the window's records in the file
static unsigned long long MapEnd;

// For the progress shown at a terminal: the bytes to read at the start, -1 where that is
// not known, and those of the Sourcefile up to the end of the input block.
static long long SizeAtStart = -1;
static unsigned long long BlockEnd;

// "-" is standard input; a file of that name is named "./-" on the command line. A folder,
// or a standard input that was closed, is no Sourcefile.
bool OpenSourceFile(const char *Name) {
    Source = strcmp(Name, "-") == 0 ? 0 : OpenForReading(Name, FlushBeforeWaiting);
    return Source >= 0 && Readable(Source);
}

// Bytes copied from a window the file no longer wholly holds may be zeros: nothing not
// yet written goes out, and the run ends as a read error. Checked once: the way out
// writes the message.
static void FailIfSourceShrank() {
    if (Window == nullptr || !WindowLost(Source, MappedTo))
        return;
    CheckBeforeEachWrite(nullptr);
    DropOutput();
    FailReading();
}

void PrepareSource() {
    SourceMayStall = MayStall(Source);
    SizeAtStart = SizeToRead(Source);
    long long Size = MappableSize(Source);
    if (Size > static_cast<long long>(CopySlack) && SeekTo(Source, Size - CopySlack)) {
        MapEnd = Size - CopySlack;
        CheckBeforeEachWrite(FailIfSourceShrank);
    }
}

static bool MapNextWindow() {
    if (Window != nullptr) {
        // Bytes copied from the window may still wait in a buffer: it must have been sound.
        FailIfSourceShrank();
        UnmapWindow(Window, WindowLength);
        Window = nullptr;
    }
    if (MappedTo == MapEnd)
        return false;
    size_t Count = static_cast<size_t>(std::min<unsigned long long>(WindowSize, MapEnd - MappedTo));
    Window = MapWindow(Source, MappedTo, Count + CopySlack);
    if (Window == nullptr) {
        // Read on from here instead.
        if (!SeekTo(Source, MappedTo))
            FailReading();
        MapEnd = MappedTo;
        BlockEnd = MappedTo;
        return false;
    }
    WindowLength = Count + CopySlack;
    MappedTo += Count;
    BlockEnd = MappedTo;
    InNext = Window;
    InEnd = Window + Count;
    return true;
}

// Takes whatever the Sourcefile delivers, without waiting for a whole block; before a
// read that would wait, everything written so far goes out. A read error is never taken
// for the end of the input.
static bool FillInput() {
    FlushIfDue();
    if (MapNextWindow())
        return true;
    if (SourceMayStall && !InputReady(Source))
        FlushBeforeWaiting();
    long Count = ReadSome(Source, InData, sizeof InData - CopySlack);
    if (Count < 0)
        FailReading();
    if (Count == 0) {
        AtEnd = true;
        return false;
    }
    InNext = InData;
    InEnd = InData + Count;
    BlockEnd += static_cast<unsigned long long>(Count);
    return true;
}

constexpr int EndOfFile = -1;

static inline int ReadByte() {
    if (InNext == InEnd && !FillInput())
        return EndOfFile;
    return *InNext++;
}

// Moves Count bytes of the Sourcefile to To, or past them when To is null; false when
// the file ends first.
static bool TakeBytes(unsigned char *To, size_t Count) {
    while (Count > 0) {
        if (InNext == InEnd && !FillInput())
            return false;
        size_t Have = static_cast<size_t>(InEnd - InNext);
        size_t Take = Count < Have ? Count : Have;
        if (To != nullptr) {
            memcpy(To, InNext, Take);
            To += Take;
        }
        InNext += Take;
        Count -= Take;
    }
    return true;
}

bool SourceAtEnd() {
    return AtEnd;
}

void CloseSource() {
    CloseFile(Source);
}

void FailReading() {
    Say("Error reading data file.\r\n");
    FailAtRecord();
}

// The record's data began after its length field and comma; the file ended where the
// reading stands.
void FailCutShort(int32_t Length) {
    uint64_t Found = SourceOffset(InNext) - RecordStart - static_cast<uint64_t>(LengthTextSize) - 1;
    Say("Record of %d bytes is cut short by the end of the file after %lu bytes.\r\n", Length,
        Found);
    FailAtRecord();
}

uint64_t SourceOffset(const unsigned char *At) {
    return BlockEnd - static_cast<uint64_t>(InEnd - At);
}

void BeginRecord() {
    RecordNumber++;
    RecordStart = SourceOffset(InNext);
}

void SkipRecords(size_t Count) {
    RecordNumber += Count;
}

void SayRecordAt(uint64_t Number, uint64_t Offset) {
    Say(LocationMessage, Number, Offset);
}

void SayWhereInStrictMode() {
    if (Settings.StrictMode)
        SayRecordAt(RecordNumber, RecordStart);
}

void FailAtRecord() {
    SayWhereInStrictMode();
    ExitRun(1);
}

#ifdef KESTRIN_FUZZ
// No run of a Sourcefile of Size bytes puts more than Size of them in RecordBuffer.
void ResetRecordStream(int SourceFile, size_t Size) {
    if (Window != nullptr)
        UnmapWindow(Window, WindowLength);
    memset(RecordBuffer, 0, std::min(Size, sizeof RecordBuffer));
    RecordNumber = 0;
    RecordStart = 0;
    LengthTextSize = 0;
    FileLineEnd = NoLineEndYet;
    Source = SourceFile;
    SourceMayStall = false;
    InNext = InData;
    InEnd = InData;
    AtEnd = false;
    Window = nullptr;
    WindowLength = 0;
    MappedTo = 0;
    MapEnd = 0;
    SizeAtStart = -1;
    BlockEnd = 0;
}
#endif

int SourcePercentRead() {
    if (SizeAtStart <= 0)
        return -1;
    unsigned long long Percent =
        SourceOffset(InNext) * 100 / static_cast<unsigned long long>(SizeAtStart);
    return Percent < 100 ? static_cast<int>(Percent) : 100;
}

// Leading white space, one sign, then digits; no digits give 0, and a number out of
// range gives the nearest limit.
int32_t ConvertDecimal(const char *Text) {
    const unsigned char *At = reinterpret_cast<const unsigned char *>(Text);
    while (*At == ' ' || (*At >= '\t' && *At <= '\r'))
        At++;
    bool Negative = *At == '-';
    if (*At == '-' || *At == '+')
        At++;
    int64_t Magnitude = 0;
    const int64_t Limit = Negative ? -int64_t{INT32_MIN} : INT32_MAX;
    for (; *At >= '0' && *At <= '9'; At++) {
        Magnitude = Magnitude * 10 + (*At - '0');
        if (Magnitude > Limit)
            Magnitude = Limit;
    }
    return static_cast<int32_t>(Negative ? -Magnitude : Magnitude);
}

// Strict mode: the end of the file may follow a record, or one DOS end-of-file mark
// (Ctrl-Z); other bytes there form no record.
static void CheckEndOfInput(int Count) {
    if (!Settings.StrictMode || Count == 0 || (Count == 1 && LengthText[0] == '\x1a'))
        return;
    Say("Bytes at the end of the file form no record <%.*s>.\r\n", Count, LengthText);
    FailAtRecord();
}

LengthResult ReadLengthText() {
    for (int At = 0; At < LengthTextLimit; At++) {
        int Byte = ReadByte();
        if (Byte == EndOfFile) {
            CheckEndOfInput(At);
            return EndOfInput;
        }
        LengthText[At] = static_cast<char>(Byte);
        if (Settings.DebugMode)
            Say("Read <%c>.\r\n", Byte);
        if (Byte == ',') {
            LengthText[At] = '\0';
            LengthTextSize = At;
            return LengthFound;
        }
    }
    LengthText[LengthTextLimit] = '\0';
    return FormatError;
}

// The data stays valid until the next read; null when the file ends first.
const unsigned char *ReadRecordData(int32_t Length) {
    size_t Count = static_cast<size_t>(Length);
    if (static_cast<size_t>(InEnd - InNext) >= Count) {
        const unsigned char *Data = InNext;
        InNext += Count;
        return Data;
    }
    return TakeBytes(RecordBuffer, Count) ? RecordBuffer : nullptr;
}

// Keeps the first MaxRecordLength bytes for the echo and steps over the rest.
bool ReadOverLongRecord(int32_t Length) {
    return TakeBytes(RecordBuffer, MaxRecordLength) &&
           TakeBytes(nullptr, static_cast<size_t>(Length - MaxRecordLength));
}

static const char *LineEndName(LineEnd Kind) {
    return Kind == CrLfEnds ? "CR LF" : "LF";
}

// Strict mode: every record ends in a line end, and all in the kind the first one has. A
// length field one too high takes the CR of CR LF for data and leaves LF alone, which
// this finds; the end of the file in place of a line end, a field too high for the last
// record.
static void TakeStrictLineEnd() {
    char Found[2];
    int Byte = ReadByte();
    if (Byte == EndOfFile) {
        Say("Record ends at the end of the file, without a line end.\r\n");
        FailAtRecord();
    }
    Found[0] = static_cast<char>(Byte);
    int Count = 1;
    if (Byte == '\r') {
        Byte = ReadByte();
        if (Byte != EndOfFile)
            Found[Count++] = static_cast<char>(Byte);
    }
    bool Lf = Found[0] == '\n';
    if (!Lf && !(Count == 2 && Byte == '\n')) {
        Say("Record followed by <%.*s>, not by a line end.\r\n", Count, Found);
        FailAtRecord();
    }
    LineEnd Kind = Lf ? LfEnds : CrLfEnds;
    if (FileLineEnd == NoLineEndYet)
        FileLineEnd = Kind;
    if (Kind != FileLineEnd) {
        Say("Record ends in %s where the records before it end in %s.\r\n", LineEndName(Kind),
            LineEndName(FileLineEnd));
        FailAtRecord();
    }
}

// Steps over the line end: up to and including an LF, but at most 4 bytes. Whatever
// else stands before the LF is left to be read as the start of the next length field.
void ConsumeLineEnd() {
    if (Settings.StrictMode) {
        TakeStrictLineEnd();
        return;
    }
    for (int At = 0; At < 4; At++) {
        int Byte = ReadByte();
        if (Byte == EndOfFile || Byte == '\n')
            return;
    }
}
