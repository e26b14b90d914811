// The fuzz target "records": runs the record engine on each input twice, as the tool runs
// (the fast path where it applies) and on the general path alone, and aborts, so that the
// fuzzer keeps the input, where the two differ in any byte of the Destfile, of standard
// output or of the messages, in a count or in the status. Where both succeed in strict
// mode it checks what strict mode promises: a strict insertion undone by a strict
// removal gives back the records, check mode keeps only records of NumBytes, and the
// counts add up to the records read.
//
// An input is five bytes of settings, then the Sourcefile:
//   0     bit 0 remove mode (/R), 1 check mode (/C), 2 strict mode (/S); bits 3 to 5 all
//         set, debug mode (/D), which the fast path leaves to the general one
//   1     Offset
//   2     NumBytes; where bit 7 of byte 3 is set, 56960 and more (byte 2, up to 127, added),
//         so that short records reach the longest an insertion may make, 57000 bytes (the
//         Sourcefile is then its first 256 bytes)
//   3     as byte 2 says
//   4     Value
// The Sourcefile is a memory file of the process, and what a run writes is kept in memory;
// the engine's way out throws, and every process-wide value is set back before each run
// (the fuzz build, KESTRIN_FUZZ).
#include "platform.h"
#include "unf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t SettingsSize = 5;
// With NumBytes of 56960 and more every record writes that many bytes: the Sourcefile is
// cut to this, so that no input writes more than a few megabytes.
constexpr size_t LongInsertSource = 256;

struct Outcome {
    std::string Dest;
    std::string Out;
    std::string Messages;
    uint64_t Updated;
    uint64_t Rejected;
    int Status;
};

int SourceFile = -1;
int DestFile = -1;
int OutFile = -1;
int ErrFile = -1;
// What the run in hand wrote, and the descriptor that stands for its Destfile.
Outcome *Written;
int DestNow = -1;

int MemoryFile(const char *Name) {
    int File = memfd_create(Name, 0);
    if (File < 0)
        abort();
    return File;
}

void Fill(int File, const void *Bytes, size_t Count) {
    if (ftruncate(File, 0) != 0 || pwrite(File, Bytes, Count, 0) != static_cast<ssize_t>(Count))
        abort();
}

// A descriptor that a run closes itself where it reaches its end; closed here where it
// did not.
void CloseIfOpen(int File) {
    if (fcntl(File, F_GETFD) != -1)
        close(File);
}

// One run of the engine over what SourceFile holds, as the driver runs it once both files
// are open and checked, into Result, whose strings keep their room from run to run.
void RunEngine(const RunSettings &Run, bool GeneralPath, Outcome &Result) {
    Settings = Run;
    UpdatedCount = 0;
    RejectedCount = 0;
    GeneralPathOnly = GeneralPath;
    int Source = dup(SourceFile);
    int Dest = dup(DestFile);
    ResetRecordStream(Source, static_cast<size_t>(lseek(Source, 0, SEEK_END)));
    lseek(Source, 0, SEEK_SET);
    ResetOutput(Dest, OutFile, ErrFile);
    ResetUsualRecords();
    ResetProgress();
    Result.Dest.clear();
    Result.Out.clear();
    Result.Messages.clear();
    Result.Status = 0;
    Written = &Result;
    DestNow = Dest;
    try {
        PrepareSource();
        PrepareUsualRecords();
        ConvertRecords();
        FinishRun();
    } catch (const RunEnded &Ended) {
        Result.Status = Ended.Status;
    }
    CheckBeforeEachWrite(nullptr);
    if (Result.Status == 1) {
        CloseIfOpen(Source);
        CloseIfOpen(Dest);
    }
    Result.Updated = UpdatedCount;
    Result.Rejected = RejectedCount;
}

// The outcomes of the two paths, and of the strict runs that undo an insertion.
Outcome Usual;
Outcome General;
Outcome Read;
Outcome Undone;

[[noreturn]] void Finding(const char *What) {
    fprintf(stderr, "records: %s\n", What);
    abort();
}

// Counts the records of a UNF file as the tool writes them ("%d,", the data, CR LF), or of
// standard output's echoes; false where Bytes holds anything else. Lengths are checked
// against Length where it is not negative.
bool CountLines(const std::string &Bytes, int64_t Length, size_t &Records) {
    Records = 0;
    for (size_t At = 0; At < Bytes.size();) {
        size_t Comma = Bytes.find(',', At);
        if (Comma == std::string::npos || Comma == At || Comma - At > 7 ||
            Bytes.find_first_not_of("0123456789", At) < Comma)
            return false;
        size_t Count = 0;
        for (size_t Digit = At; Digit < Comma; Digit++)
            Count = Count * 10 + static_cast<size_t>(Bytes[Digit] - '0');
        if ((Length >= 0 && Count != static_cast<size_t>(Length)) ||
            Comma + 1 + Count + 2 > Bytes.size() ||
            Bytes.compare(Comma + 1 + Count, 2, "\r\n") != 0)
            return false;
        Records++;
        At = Comma + 1 + Count + 2;
    }
    return true;
}

// What a strict run promises of a run that succeeded.
void CheckPromises(const RunSettings &Run, const Outcome &Done) {
    size_t Kept = 0;
    size_t LeftOut = 0;
    if (!CountLines(Done.Dest, Run.CheckMode ? Run.NumBytes : -1, Kept))
        Finding("the Destfile of a strict run holds other lines");
    if (!CountLines(Done.Out, -1, LeftOut))
        Finding("standard output of a strict run holds other lines");
    if (Run.CheckMode ? Done.Updated != 0 || Done.Rejected != LeftOut
                      : Done.Updated + Done.Rejected != Kept + LeftOut)
        Finding("the counts do not add up to the records read");
    if (Run.CheckMode || Run.RemoveMode)
        return;
    // Undone: the records of the Sourcefile, each as the tool writes it.
    RunEngine({0, 0, 0, false, false, false, true, true}, false, Read);
    Fill(SourceFile, Done.Dest.data(), Done.Dest.size());
    RunSettings Back = Run;
    Back.RemoveMode = true;
    RunEngine(Back, false, Undone);
    if (Read.Status != 0 || Undone.Status != 0 || Undone.Dest != Read.Dest)
        Finding("a strict insertion undone by a strict removal does not give the records back");
}

} // namespace

void KeepWritten(int File, const void *Bytes, size_t Count) {
    std::string &Kept = File == DestNow   ? Written->Dest
                        : File == OutFile ? Written->Out
                                          : Written->Messages;
    Kept.append(static_cast<const char *>(Bytes), Count);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < SettingsSize)
        return 0;
    if (SourceFile < 0) {
        SourceFile = MemoryFile("src");
        DestFile = MemoryFile("dst");
        OutFile = MemoryFile("stdout");
        ErrFile = MemoryFile("stderr");
    }
    RunSettings Run = {};
    Run.RemoveMode = (Data[0] & 1) != 0;
    Run.CheckMode = (Data[0] & 2) != 0;
    Run.StrictMode = (Data[0] & 4) != 0;
    Run.DebugMode = (Data[0] & 0x38) == 0x38;
    Run.NoSyncMode = true;
    Run.Offset = Data[1];
    Run.NumBytes = (Data[3] & 0x80) != 0 ? 56960 + Data[2] % 128 : Data[2];
    Run.Value = Data[4];
    size_t SourceSize = Size - SettingsSize;
    if (Run.NumBytes > 255 && SourceSize > LongInsertSource)
        SourceSize = LongInsertSource;
    Fill(SourceFile, Data + SettingsSize, SourceSize);
    RunEngine(Run, false, Usual);
    RunEngine(Run, true, General);
    if (Usual.Dest != General.Dest)
        Finding("the Destfiles differ");
    if (Usual.Out != General.Out)
        Finding("standard output differs");
    if (Usual.Messages != General.Messages)
        Finding("the messages differ");
    if (Usual.Updated != General.Updated || Usual.Rejected != General.Rejected)
        Finding("the counts differ");
    if (Usual.Status != General.Status)
        Finding("the statuses differ");
    if (Run.StrictMode && Usual.Status != 1)
        CheckPromises(Run, Usual);
    return 0;
}
