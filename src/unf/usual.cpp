// The fast path: usual record lines taken from the input block in one loop, where the
// general path (stream.cpp and record.cpp, which state each rule) takes them a byte at a
// time. Both give the very same bytes, messages and counts.
//
// On entry (TakeUsualRecords):
//   - PrepareUsualRecords has run: not in debug mode, the Destfile takes records byte for
//     byte (no terminal), and the longest record any mode writes (MaxRecordLength +
//     NumBytes) and its frame fit the Destfile's buffer;
//   - InNext to InEnd is the unread input block, and CopySlack bytes after InEnd may be
//     read; each output buffer may be written CopySlack bytes past its Size;
//   - the run loop has ticked for the first record, and Most passes may follow before the
//     spinner shows its next character.
// A record is taken only where the general path is sure to do the same with it: a length
// field of 1 to 7 digits (leading zeros read as the general path reads them) and its
// comma, at most LongestTaken bytes of data, and CR LF or LF alone after them, all in
// the block; in insert and remove mode a record that holds the span, in check mode one
// whose messages need no text-stream line ends and whose echo goes out byte for byte.
// On return:
//   - the count of records taken, at most Most, each one pass of the run loop; 0 where the
//     first is no usual record, which the general path then takes;
//   - InNext is past the line end of the last record taken;
//   - each record taken is written in its stream as the general path writes it, and
//     counted; in strict check mode each report is followed by its location.
// Inside the loop, Reserve may write out a full buffer, and a write that fails ends the
// run there, with the records of the buffer written and counted as on the general path.
#include "platform.h"
#include "unf.h"

#include <algorithm>
#include <charconv>

// Words are read and written as the x86 lays them out, the lowest byte first.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a little-endian machine");

static bool UsualRecords;
// MaxRecordLength; in strict insert mode less NumBytes, so that no record is taken that
// strict mode refuses: the records taken are exactly those strict mode accepts.
static int32_t LongestTaken;
// The Destfile's length field and comma for each record length, made the first time a
// length is met: in insert and remove mode that of the altered record.
static uint64_t FieldText[MaxRecordLength + 1];
static uint8_t FieldSize[MaxRecordLength + 1];
// Short runs are copied in steps of CopyStep bytes, the first CopySlack always; a run
// longer than LongRun goes to memcpy, which is the faster there.
constexpr size_t CopyStep = 16;
constexpr size_t LongRun = 128;
static_assert(CopySlack % CopyStep == 0 && LongRun >= CopySlack, "whole steps");
// NumBytes copies of Value, written in one step where NumBytes is at most CopyStep.
static unsigned char ValueRun[CopyStep];
// The longest length that a length field of 7 digits holds: its field and comma then fit
// one word.
constexpr int64_t LongestField = 9999999;
// The room a record line takes beyond its data: the field and comma, written as one word,
// and CR LF.
constexpr size_t FrameRoom = sizeof(uint64_t) + 2;
// CR LF as a word in memory, the lowest byte first.
constexpr uint16_t CrLfWord = '\r' | '\n' << 8;
// How far ahead of the record in hand a mapped Sourcefile is asked for: a few records.
constexpr size_t PrefetchAhead = 2048;

// The field must fit one word, and the longest record written the Destfile's buffer: in
// insert mode MaxRecordLength + NumBytes, which bounds the other modes too.
void PrepareUsualRecords() {
    int64_t LongestWritten =
        int64_t{MaxRecordLength} + (Settings.CheckMode ? 0 : Settings.NumBytes);
    UsualRecords = !Settings.DebugMode && RecordsVerbatim() && LongestWritten <= LongestField &&
                   static_cast<size_t>(LongestWritten) + FrameRoom <= OutBufferSize;
#ifdef KESTRIN_GENERAL_PATH_ONLY
    // The build that the tests compare this path with.
    UsualRecords = false;
#endif
#ifdef KESTRIN_FUZZ
    UsualRecords = UsualRecords && !GeneralPathOnly;
#endif
    memset(ValueRun, Settings.Value, sizeof ValueRun);
    bool Lengthened = Settings.StrictMode && !Settings.CheckMode && !Settings.RemoveMode;
    LongestTaken = Lengthened ? MaxRecordLength - std::min(Settings.NumBytes, MaxRecordLength)
                              : MaxRecordLength;
}

// Touches up to CopySlack - 1 bytes past both ends.
static inline unsigned char *CopyRun(unsigned char *To, const unsigned char *From, size_t Count) {
    if (Count > LongRun) {
        memcpy(To, From, Count);
        return To + Count;
    }
    for (size_t At = 0; At < CopySlack; At += CopyStep)
        memcpy(To + At, From + At, CopyStep);
    for (size_t At = CopySlack; At < Count; At += CopyStep)
        memcpy(To + At, From + At, CopyStep);
    return To + Count;
}

// The bytes of the line end that the general path steps over after a usual record.
template <bool CrLf> constexpr ptrdiff_t LineEndSize = CrLf ? 2 : 1;

static inline unsigned char *PutWord(unsigned char *To, uint64_t Word, size_t Count) {
    memcpy(To, &Word, sizeof Word);
    return To + Count;
}

#ifdef KESTRIN_FUZZ
// The lengths whose fields were made, to be made anew for the next run's settings: all of
// them would cost a run more than it takes.
bool GeneralPathOnly;
static int32_t FieldsMade[MaxRecordLength + 1];
static size_t FieldsMadeCount;
#endif

static inline void Field(int32_t Length) {
    if (FieldSize[Length] != 0)
        return;
#ifdef KESTRIN_FUZZ
    FieldsMade[FieldsMadeCount++] = Length;
#endif
    int64_t Written = Settings.CheckMode ? Length : AlteredLength(Settings, Length);
    char Text[sizeof(uint64_t)] = {};
    char *End = std::to_chars(Text, Text + sizeof Text, Written).ptr;
    *End++ = ',';
    memcpy(&FieldText[Length], Text, sizeof Text);
    FieldSize[Length] = static_cast<uint8_t>(End - Text);
}

// The length in a field of 1 to 7 digits and its comma, and the field's size with the
// comma; -1 for any other field. Leading zeros read as the general path reads them.
static inline int32_t PlainLength(const unsigned char *In, int &Size) {
    uint32_t Length = In[0] - uint32_t{'0'};
    if (Length > 9)
        return -1;
    int At = 1;
    for (; At < LengthTextLimit - 1; At++) {
        uint32_t Digit = In[At] - uint32_t{'0'};
        if (Digit > 9)
            break;
        Length = Length * 10 + Digit;
    }
    if (In[At] != ',')
        return -1;
    Size = At + 1;
    return static_cast<int32_t>(Length);
}

// The record whose line starts at In, if it is a usual one of at most Limit bytes ending in
// CR LF, or in LF alone where CrLf is false: its length, with Data at its first byte; -1
// otherwise.
template <bool CrLf>
static inline int32_t UsualLength(const unsigned char *In, const unsigned char *End, int32_t Limit,
                                  const unsigned char *&Data) {
    // A mapped Sourcefile is met in memory, not in the cache: ask for the lines a few
    // records on before they are needed. A fetch past the block is harmless.
    __builtin_prefetch(In + PrefetchAhead);
    if (End - In < LengthTextLimit)
        return -1;
    int Size = 0;
    int32_t Length = PlainLength(In, Size);
    Data = In + Size;
    if (Length < 0 || Length > Limit || End - Data < int64_t{Length} + LineEndSize<CrLf>)
        return -1;
    if (!CrLf)
        return Data[Length] == '\n' ? Length : -1;
    uint16_t LineEnd;
    memcpy(&LineEnd, Data + Length, sizeof LineEnd);
    return LineEnd == CrLfWord ? Length : -1;
}

static inline unsigned char *PutLineEnd(unsigned char *To) {
    return PutWord(To, CrLfWord, 2);
}

// Insert and remove mode: records that hold the span, altered into the Destfile. A
// function of its own, not inlined into TakeLines with its siblings: laid out with them,
// insert mode took 2 more instructions a record (bench/instructions.sh, small records).
template <bool Remove, bool CrLf, bool Strict>
[[gnu::noinline]] static size_t TakeAltered(size_t Most) {
    // The settings, with the mode this loop is made for known to the compiler.
    RunSettings Run = Settings;
    Run.RemoveMode = Remove;
    const int32_t Limit = Strict ? std::min(LongestTaken, MaxRecordLength) : MaxRecordLength;
    const size_t Offset = static_cast<size_t>(Run.Offset);
    const size_t NumBytes = static_cast<size_t>(Run.NumBytes);
    const int64_t Shortest = ShortestAltered(Run);
    const size_t Frame = FrameRoom + (Remove ? 0 : NumBytes);
    const unsigned char *In = InNext;
    const unsigned char *End = InEnd;
    const unsigned char *const Full = RoomEnd(&Dest) - Frame;
    unsigned char *At = Reserve(&Dest, 0);
    size_t Taken = 0;
    for (; Taken < Most; Taken++) {
        const unsigned char *Data = nullptr;
        int32_t Length = UsualLength<CrLf>(In, End, Limit, Data);
        if (Length < Shortest)
            break;
        size_t Count = static_cast<size_t>(Length);
        if (At + Count > Full) {
            Commit(&Dest, At);
            At = Reserve(&Dest, Frame + Count);
        }
        Field(Length);
        At = PutWord(At, FieldText[Length], FieldSize[Length]);
        At = CopyRun(At, Data, Offset);
        if (!Remove) {
            if (NumBytes <= sizeof ValueRun)
                memcpy(At, ValueRun, sizeof ValueRun);
            else
                memset(At, Settings.Value, NumBytes);
            At += NumBytes;
        }
        size_t Skipped = Remove ? NumBytes : 0;
        At = CopyRun(At, Data + Offset + Skipped, Count - Offset - Skipped);
        At = PutLineEnd(At);
        In = Data + Length + LineEndSize<CrLf>;
    }
    Commit(&Dest, At);
    InNext = In;
    UpdatedCount += Taken;
    return Taken;
}

static inline void WriteLine(OutStream *Stream, const unsigned char *Data, int32_t Length) {
    size_t Count = static_cast<size_t>(Length);
    unsigned char *At = Reserve(Stream, FrameRoom + Count);
    At = PutWord(At, FieldText[Length], FieldSize[Length]);
    Commit(Stream, PutLineEnd(CopyRun(At, Data, Count)));
}

// Where the first conversion at or after From stands in a message.
static constexpr size_t DigitsAt(const char *Format, size_t From = 0) {
    size_t At = From;
    while (Format[At] != '%')
        At++;
    return At;
}

static inline unsigned char *PutDecimal(unsigned char *To, uint64_t Number) {
    char *Text = reinterpret_cast<char *>(To);
    return reinterpret_cast<unsigned char *>(std::to_chars(Text, Text + 20, Number).ptr);
}

// LocationMessage, with the record's number and offset where its two %lu stand.
static inline void ReportLocation(uint64_t Number, uint64_t Offset) {
    constexpr size_t First = DigitsAt(LocationMessage);
    constexpr size_t Second = DigitsAt(LocationMessage, First + 3);
    constexpr size_t After = sizeof LocationMessage - 1 - Second - 3;
    unsigned char *At = Reserve(Messages, First + 20 + (Second - First - 3) + 20 + After);
    memcpy(At, LocationMessage, First);
    At = PutDecimal(At + First, Number);
    memcpy(At, LocationMessage + First + 3, Second - First - 3);
    At = PutDecimal(At + Second - First - 3, Offset);
    memcpy(At, LocationMessage + Second + 3, After);
    Commit(Messages, At + After);
}

static inline void ReportLength(int32_t Length) {
    constexpr size_t Before = DigitsAt(WrongLengthMessage);
    constexpr size_t After = sizeof WrongLengthMessage - 1 - Before - 2;
    unsigned char *At = Reserve(Messages, Before + sizeof(uint64_t) + After);
    memcpy(At, WrongLengthMessage, Before);
    At = PutWord(At + Before, FieldText[Length], FieldSize[Length] - 1u);
    memcpy(At, WrongLengthMessage + Before + 2, After);
    Commit(Messages, At + After);
}

// Check mode: records of NumBytes into the Destfile, the others reported and echoed,
// where messages need no text-stream line ends and the echo goes out byte for byte
// (Verbatim); else the general path takes the others.
// In strict mode, each report is followed by where the record lies.
template <bool CrLf, bool Strict> static size_t TakeChecked(size_t Most) {
    const RunSettings Run = Settings;
    const bool Verbatim = !MessagesAsText && EchoesVerbatim();
    const uint64_t First = RecordNumber + 1;
    const unsigned char *In = InNext;
    const unsigned char *End = InEnd;
    size_t Taken = 0;
    size_t Rejected = 0;
    for (; Taken < Most; Taken++) {
        const unsigned char *Data = nullptr;
        int32_t Length = UsualLength<CrLf>(In, End, MaxRecordLength, Data);
        if (Length < 0 || (!KeptInCheckMode(Run, Length) && !Verbatim))
            break;
        Field(Length);
        if (KeptInCheckMode(Run, Length)) {
            WriteLine(&Dest, Data, Length);
        } else {
            ReportLength(Length);
            if (Strict)
                ReportLocation(First + Taken, SourceOffset(In));
            WriteLine(LeftOut, Data, Length);
            Rejected++;
        }
        In = Data + Length + LineEndSize<CrLf>;
    }
    InNext = In;
    RejectedCount += Rejected;
    return Taken;
}

// Strict mode lowers the limit of insert mode alone, and adds to check mode's reports.
template <bool CrLf> static size_t TakeLines(size_t Most) {
    if (Settings.CheckMode)
        return Settings.StrictMode ? TakeChecked<CrLf, true>(Most) : TakeChecked<CrLf, false>(Most);
    if (Settings.RemoveMode)
        return TakeAltered<true, CrLf, false>(Most);
    return Settings.StrictMode ? TakeAltered<false, CrLf, true>(Most)
                               : TakeAltered<false, CrLf, false>(Most);
}

// A file ends its lines alike throughout: in CR LF, or in LF alone once a Unix tool has
// passed over it. The line end the last usual record had is tried first.
static bool LfAlone;

size_t TakeUsualRecords(size_t Most) {
    if (!UsualRecords)
        return 0;
    // Strict mode takes only the records that end as the file's first did.
    if (Settings.StrictMode && FileLineEnd != NoLineEndYet)
        return FileLineEnd == LfEnds ? TakeLines<false>(Most) : TakeLines<true>(Most);
    size_t Taken = LfAlone ? TakeLines<false>(Most) : TakeLines<true>(Most);
    if (Taken == 0) {
        Taken = LfAlone ? TakeLines<true>(Most) : TakeLines<false>(Most);
        if (Taken > 0)
            LfAlone = !LfAlone;
    }
    if (Taken > 0 && Settings.StrictMode)
        FileLineEnd = LfAlone ? LfEnds : CrLfEnds;
    return Taken;
}

#ifdef KESTRIN_FUZZ
void ResetUsualRecords() {
    for (size_t At = 0; At < FieldsMadeCount; At++)
        FieldSize[FieldsMade[At]] = 0;
    FieldsMadeCount = 0;
    LfAlone = false;
}
#endif
