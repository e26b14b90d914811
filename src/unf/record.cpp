// What happens to one record: altered into the Destfile, copied there unchanged, or
// left out and echoed to standard output, and counted.
#include "unf.h"

RunSettings Settings;
uint64_t UpdatedCount;
uint64_t RejectedCount;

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

void HandleRecord() {
    int32_t Length = ConvertDecimal(LengthText);
    if (Settings.DebugMode)
        Say("Converted <%s> to %d.\r\n", LengthText, Length);
    bool OverLong = Length > MaxRecordLength;
    bool OtherLength = Settings.CheckMode && !KeptInCheckMode(Settings, Length);
    if (OverLong)
        Say("Record Over %d Found!\n", MaxRecordLength);
    if (OtherLength)
        Say(WrongLengthMessage, Length);
    if (OverLong) {
        if (!ReadOverLongRecord(Length))
            FailReading();
        EchoRecord(Length, RecordBuffer);
        RejectedCount++;
        return;
    }
    const unsigned char *Data = Length < 0 ? nullptr : ReadRecordData(Length);
    if (Data == nullptr)
        FailReading();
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
