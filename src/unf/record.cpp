// What happens to one record on the general path: altered into the Destfile, copied
// there unchanged, or left out and echoed to standard output, and counted; and the
// record lines and echoes written.
#include "unf.h"

RunSettings Settings;
uint64_t UpdatedCount;
uint64_t RejectedCount;

// The length field, the pieces in order and CR LF; at a terminal the pieces are shown.
static void WriteRecordLine(int64_t LengthField, const unsigned char *Head, size_t HeadCount,
                            size_t InsertCount, const unsigned char *Tail, size_t TailCount) {
    PutNumber(&Dest, LengthField);
    PutBytes(&Dest, ",", 1);
    PutFileText(&Dest, Head, HeadCount);
    PutFileRun(&Dest, Settings.Value, InsertCount);
    PutFileText(&Dest, Tail, TailCount);
    PutBytes(&Dest, "\r\n", 2);
}

// Standard output gets each left-out record as a UNF line of its own, an over-long one
// cut after MaxRecordLength bytes and marked; where it carries the Destfile, none.
static void EchoRecord(int32_t Length, const unsigned char *Data) {
    if (LeftOut == nullptr)
        return;
    PutNumber(LeftOut, Length);
    PutBytes(LeftOut, ",", 1);
    if (Length > MaxRecordLength) {
        PutFileText(LeftOut, Data, MaxRecordLength);
        PutBytes(LeftOut, "**TRUNCATED**", 13);
    } else {
        PutFileText(LeftOut, Data, static_cast<size_t>(Length));
    }
    PutBytes(LeftOut, "\r\n", 2);
}

static void WriteUnchanged(const unsigned char *Data, int32_t Length) {
    WriteRecordLine(Length, Data, static_cast<size_t>(Length), 0, Data + Length, 0);
}

static void AlterRecord(const unsigned char *Data, int32_t Length) {
    size_t Offset = static_cast<size_t>(Settings.Offset);
    size_t NumBytes = static_cast<size_t>(Settings.NumBytes);
    size_t Count = static_cast<size_t>(Length);
    if (Settings.RemoveMode)
        WriteRecordLine(AlteredLength(Settings, Length), Data, Offset, 0, Data + Offset + NumBytes,
                        Count - Offset - NumBytes);
    else
        WriteRecordLine(AlteredLength(Settings, Length), Data, Offset, NumBytes, Data + Offset,
                        Count - Offset);
}

// Strict mode reads a length field only as 1 to 7 digits, leading zeros included: a sign,
// white space or any other byte is damage the tolerant reading would pass over.
// Every byte read counts, NULs too: the text ends at the first of them for the conversion.
static void CheckLengthText() {
    int Digits = 0;
    while (Digits < LengthTextSize && LengthText[Digits] >= '0' && LengthText[Digits] <= '9')
        Digits++;
    if (Digits > 0 && Digits == LengthTextSize)
        return;
    Say("Length field <%.*s> is not 1 to 7 digits before its comma.\r\n", LengthTextSize,
        LengthText);
    FailAtRecord();
}

// Strict mode: every record comes out altered as asked, and can be read back.
static void CheckAltered(int32_t Length) {
    if (Length < ShortestAltered(Settings)) {
        Say("Record of %d bytes is too short for the span at Offset %d.\r\n", Length,
            Settings.Offset);
        FailAtRecord();
    }
    if (AlteredLength(Settings, Length) > MaxRecordLength) {
        Say("Record of %d bytes would be longer than %d bytes once altered.\r\n", Length,
            MaxRecordLength);
        FailAtRecord();
    }
}

void HandleRecord() {
    if (Settings.StrictMode)
        CheckLengthText();
    int32_t Length = ConvertDecimal(LengthText);
    if (Settings.DebugMode)
        Say("Converted <%s> to %d.\r\n", LengthText, Length);
    bool OverLong = Length > MaxRecordLength;
    bool OtherLength = Settings.CheckMode && !KeptInCheckMode(Settings, Length);
    if (OverLong) {
        Say("Record Over %d Found!\n", MaxRecordLength);
        SayWhereInStrictMode();
    }
    if (OtherLength) {
        Say(WrongLengthMessage, Length);
        SayWhereInStrictMode();
    }
    if (OverLong && Settings.StrictMode)
        ExitRun(1);
    if (OverLong) {
        if (!ReadOverLongRecord(Length))
            FailReading();
        EchoRecord(Length, RecordBuffer);
        RejectedCount++;
        return;
    }
    const unsigned char *Data = Length < 0 ? nullptr : ReadRecordData(Length);
    if (Data == nullptr && Settings.StrictMode)
        FailCutShort(Length);
    if (Data == nullptr)
        FailReading();
    if (Settings.StrictMode && !Settings.CheckMode)
        CheckAltered(Length);
    if (OtherLength) {
        EchoRecord(Length, Data);
        RejectedCount++;
    } else if (Settings.CheckMode) {
        WriteUnchanged(Data, Length);
    } else if (Length < ShortestAltered(Settings)) {
        WriteUnchanged(Data, Length);
        RejectedCount++;
    } else {
        AlterRecord(Data, Length);
        UpdatedCount++;
    }
}
