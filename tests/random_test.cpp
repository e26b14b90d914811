// Random UNF files, sound and damaged, through the real binary in random modes. Whatever
// arrives, the run must end in status 0 with the Destfile and standard output accounting
// for every record, or in status 1 with one fatal message and no summary. A sound file
// must come out exactly as a plain model of the modes says. A failing seed is printed;
// replay it with KESTRIN_SEED=N (KESTRIN_RANDOM_CASES sets how many seeds each test runs).
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr size_t Limit = 57000;

struct Random {
    uint64_t State;
};

uint64_t Next(Random &Source) {
    uint64_t Value = (Source.State += 0x9E3779B97F4A7C15u);
    Value = (Value ^ (Value >> 30)) * 0xBF58476D1CE4E5B9u;
    Value = (Value ^ (Value >> 27)) * 0x94D049BB133111EBu;
    return Value ^ (Value >> 31);
}

size_t Below(Random &Source, size_t Bound) {
    return static_cast<size_t>(Next(Source) % Bound);
}

std::string RandomData(Random &Source, size_t Length) {
    static const char Tricky[] = {'\r', '\n', ',', '\0', '\x1a', '0', '7', '-'};
    std::string Data(Length, '\0');
    for (char &Byte : Data)
        Byte = Below(Source, 4) == 0 ? Tricky[Below(Source, sizeof Tricky)]
                                     : static_cast<char>(Next(Source));
    return Data;
}

size_t RandomLength(Random &Source) {
    size_t Pick = Below(Source, 100);
    if (Pick == 0)
        return Limit - 2 + Below(Source, 5);
    if (Pick == 1)
        return Limit + 1 + Below(Source, 3000);
    return Below(Source, 300);
}

// A length field that reads as Length: plain, or with leading zeros, a plus sign or a
// leading space, in at most 7 characters.
std::string LengthField(Random &Source, size_t Length) {
    std::string Digits = std::to_string(Length);
    std::string Field = Digits;
    switch (Below(Source, 6)) {
    case 0:
        Field = std::string(1 + Below(Source, 2), '0') + Digits;
        break;
    case 1:
        Field = "+" + Digits;
        break;
    case 2:
        Field = " " + Digits;
        break;
    }
    return Field.size() <= 7 ? Field : Digits;
}

struct Input {
    std::string Bytes;
    std::vector<std::string> Records; // the data of each record, for a sound file
    bool Sound;
};

// What exports, hand edits and transfers do to a record line.
std::string Damaged(Random &Source, const std::string &Data) {
    std::string Digits = std::to_string(Data.size());
    switch (Below(Source, 6)) {
    case 0:
        return Digits + "," + Data + RandomData(Source, 1 + Below(Source, 6)) + "\r\n";
    case 1:
        return Digits + "," + Data;
    case 2:
        return std::string(8 - std::min<size_t>(Digits.size(), 7), '0') + Digits + "," + Data +
               "\r\n";
    case 3:
        return (Below(Source, 2) ? "x" : Digits + "x") + "," + Data + "\r\n";
    case 4:
        return "-" + Digits + "," + Data + "\r\n";
    default:
        return std::to_string(static_cast<long long>(Data.size()) + 1 -
                              2 * static_cast<long long>(Below(Source, 2))) +
               "," + Data + "\r\n";
    }
}

Input Generate(Random &Source) {
    Input File{"", {}, Below(Source, 2) == 0};
    size_t Count = Below(Source, 40);
    for (size_t At = 0; At < Count; At++) {
        std::string Data = RandomData(Source, RandomLength(Source));
        if (!File.Sound && Below(Source, 8) == 0) {
            File.Bytes += Damaged(Source, Data);
            continue;
        }
        bool Last = At + 1 == Count;
        const char *LineEnd = Below(Source, 4) == 0 ? "\n" : "\r\n";
        File.Bytes += LengthField(Source, Data.size()) + "," + Data +
                      (Last && Below(Source, 4) == 0 ? "" : LineEnd);
        File.Records.push_back(Data);
    }
    if (Below(Source, 4) == 0)
        File.Bytes += std::string(1 + Below(Source, 3), '\x1a');
    if (!File.Sound && Below(Source, 2) == 0 && !File.Bytes.empty())
        File.Bytes.resize(Below(Source, File.Bytes.size()));
    return File;
}

struct Settings {
    std::vector<std::string> Args;
    int Offset;
    int NumBytes;
    char Value;
    bool Remove;
    bool Check;
};

Settings ChooseSettings(Random &Source, const Input &File) {
    // Syncing is not what these runs are about.
    Settings Chosen{{"src", "dst"},
                    static_cast<int>(Below(Source, 20)),
                    static_cast<int>(Below(Source, 10)),
                    '\0',
                    false,
                    false};
    size_t Mode = Below(Source, 3);
    Chosen.Check = Mode == 2;
    Chosen.Remove = Mode == 1;
    if (Chosen.Check && !File.Records.empty() && Below(Source, 2) == 0)
        Chosen.NumBytes = static_cast<int>(File.Records[Below(Source, File.Records.size())].size());
    Chosen.Args.push_back(std::to_string(Chosen.Offset));
    Chosen.Args.push_back(std::to_string(Chosen.NumBytes));
    if (Chosen.Remove) {
        Chosen.Args.push_back("/R");
    } else if (Below(Source, 2) == 0) {
        int Value = static_cast<int>(Below(Source, 256));
        Chosen.Value = static_cast<char>(Value);
        Chosen.Args.push_back(std::to_string(Value));
    }
    if (Chosen.Check)
        Chosen.Args.push_back("/C");
    if (Below(Source, 8) == 0)
        Chosen.Args.push_back("/D");
    Chosen.Args.push_back("/N");
    return Chosen;
}

std::string Line(const std::string &Data) {
    return std::to_string(Data.size()) + "," + Data + "\r\n";
}

std::string Echo(const std::string &Data) {
    if (Data.size() <= Limit)
        return Line(Data);
    return std::to_string(Data.size()) + "," + Data.substr(0, Limit) + "**TRUNCATED**\r\n";
}

struct Outcome {
    std::string Dest;
    std::string Stdout;
    uint64_t Updated;
    uint64_t Rejected;
};

// What a sound file must give, record by record.
Outcome Model(const Input &File, const Settings &Chosen) {
    Outcome Expected{"", "", 0, 0};
    size_t Offset = static_cast<size_t>(Chosen.Offset);
    size_t NumBytes = static_cast<size_t>(Chosen.NumBytes);
    for (const std::string &Data : File.Records) {
        bool Kept = Chosen.Check ? Data.size() == NumBytes : Data.size() >= Offset;
        bool Fits = !Chosen.Remove || Data.size() >= Offset + NumBytes;
        if (Data.size() > Limit || (Chosen.Check && !Kept)) {
            Expected.Stdout += Echo(Data);
            Expected.Rejected++;
        } else if (Chosen.Check) {
            Expected.Dest += Line(Data);
        } else if (!Kept || !Fits) {
            Expected.Dest += Line(Data);
            Expected.Rejected++;
        } else if (Chosen.Remove) {
            Expected.Dest += Line(Data.substr(0, Offset) + Data.substr(Offset + NumBytes));
            Expected.Updated++;
        } else {
            Expected.Dest += Line(Data.substr(0, Offset) + std::string(NumBytes, Chosen.Value) +
                                  Data.substr(Offset));
            Expected.Updated++;
        }
    }
    return Expected;
}

std::string Summary(uint64_t Updated, uint64_t Rejected) {
    std::string Text = "Completed.  Updated " + std::to_string(Updated) + " Lines.\r\n";
    if (Rejected > 0)
        Text += "Rejected " + std::to_string(Rejected) + " Lines due to record length.\r\n";
    return Text;
}

bool EndsWith(const std::string &Text, const std::string &End) {
    return Text.size() >= End.size() &&
           Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// The lengths of the UNF lines in Bytes, each ending in CR LF; an echo cuts a line after
// the limit and marks it. False when Bytes is no such sequence.
bool ParseLines(const std::string &Bytes, bool EchoLines, std::vector<size_t> &Lengths) {
    size_t At = 0;
    while (At < Bytes.size()) {
        size_t Comma = Bytes.find(',', At);
        if (Comma == std::string::npos || Comma == At || Comma - At > 20)
            return false;
        std::string Digits = Bytes.substr(At, Comma - At);
        if (Digits.find_first_not_of("0123456789") != std::string::npos ||
            (Digits.size() > 1 && Digits[0] == '0'))
            return false;
        size_t Length = std::stoull(Digits);
        size_t Kept = EchoLines && Length > Limit ? Limit : Length;
        std::string End = EchoLines && Length > Limit ? "**TRUNCATED**\r\n" : "\r\n";
        At = Comma + 1 + Kept;
        if (At > Bytes.size() || Bytes.compare(At, End.size(), End) != 0)
            return false;
        At += End.size();
        Lengths.push_back(Length);
    }
    return true;
}

// Status 1: one fatal message, the last thing written, and no summary.
void ExpectFailure(const std::string &Messages) {
    EXPECT_EQ(Messages.find("Completed."), std::string::npos) << "a failed run printed a summary";
    const std::string Format = "Incorrect data format <";
    size_t Reported = Messages.rfind(Format);
    bool FormatError = Reported != std::string::npos && EndsWith(Messages, ">\r\n") &&
                       Messages.size() - Reported - Format.size() - 3 <= 8;
    bool ReadError = EndsWith(Messages, "Error reading data file.\r\n");
    EXPECT_TRUE(FormatError != ReadError) << "no single fatal message ends standard error";
}

// Status 0 on any file: the summary closes standard error, and its counts are what the
// Destfile and standard output hold.
void ExpectAccounted(const Settings &Chosen, const std::string &Dest, const std::string &Stdout,
                     const std::string &Messages) {
    std::vector<size_t> Kept;
    std::vector<size_t> LeftOut;
    ASSERT_TRUE(ParseLines(Dest, false, Kept)) << "the Destfile is no UNF file of CR LF lines";
    ASSERT_TRUE(ParseLines(Stdout, true, LeftOut)) << "standard output holds no echoed lines";
    size_t Summarized = Messages.rfind("Completed.  Updated ");
    ASSERT_NE(Summarized, std::string::npos) << "no summary";
    unsigned long long Updated = 0;
    unsigned long long Rejected = 0;
    sscanf(Messages.c_str() + Summarized, "Completed.  Updated %llu Lines.\r\nRejected %llu",
           &Updated, &Rejected);
    EXPECT_EQ(Messages.substr(Summarized), Summary(Updated, Rejected));
    for (size_t Length : LeftOut)
        EXPECT_TRUE(Length > Limit || (Chosen.Check && Length != size_t(Chosen.NumBytes)));
    if (Chosen.Check) {
        EXPECT_EQ(Updated, 0u);
        EXPECT_EQ(LeftOut.size(), Rejected);
        for (size_t Length : Kept)
            EXPECT_EQ(Length, size_t(Chosen.NumBytes));
    } else {
        EXPECT_EQ(Kept.size(), Updated + Rejected - LeftOut.size());
    }
}

void RunSeed(uint64_t Seed) {
    Random Source{Seed};
    Input File = Generate(Source);
    Settings Chosen = ChooseSettings(Source, File);
    std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", File.Bytes);

    int Status = RunTool({Directory, Chosen.Args});

    std::string After;
    ReadFile(Directory + "/src", After);
    const auto [Code, Dest, Stdout, Messages] = Collect(Directory, Status);
    ASSERT_TRUE(WIFEXITED(Status)) << "the tool did not exit normally: wait status " << Status;
    EXPECT_EQ(After, File.Bytes) << "the Sourcefile changed";
    ASSERT_TRUE(Code == 0 || Code == 1) << "exit status " << Code;
    if (File.Sound) {
        Outcome Expected = Model(File, Chosen);
        EXPECT_EQ(Code, 0);
        EXPECT_EQ(Dest, Expected.Dest);
        EXPECT_EQ(Stdout, Expected.Stdout);
        EXPECT_TRUE(EndsWith(Messages, Summary(Expected.Updated, Expected.Rejected)));
    } else if (Code == 1) {
        ExpectFailure(Messages);
    } else {
        ExpectAccounted(Chosen, Dest, Stdout, Messages);
    }
    if (!testing::Test::HasFailure())
        RemoveDirectory(Directory);
}

// Runs Check for Count seeds from 1 on (KESTRIN_RANDOM_CASES of them where it is set), or
// for KESTRIN_SEED alone; stops at the first seed that fails, and says how to replay it.
void ForEachSeed(uint64_t Count, const std::function<void(uint64_t)> &Check) {
    const char *Replay = getenv("KESTRIN_SEED");
    const char *Cases = getenv("KESTRIN_RANDOM_CASES");
    uint64_t First = Replay != nullptr ? std::stoull(Replay) : 1;
    uint64_t Many = Replay != nullptr ? 1 : Cases != nullptr ? std::stoull(Cases) : Count;
    for (uint64_t Seed = First; Seed < First + Many; Seed++) {
        Check(Seed);
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "replay with KESTRIN_SEED=" << Seed;
            return;
        }
    }
}

} // namespace

TEST(Random, EveryRunEndsAccountedOrInOneFatalMessage) {
    ForEachSeed(300, RunSeed);
}

// The usual-record path against the general one, which alone states each rule: the same
// file and arguments, run by the build whose fast path is switched off, by this build
// over the mapped file, and by this build through a FIFO fed in small pieces of odd
// sizes, so that a block may end anywhere in a length field, a record or a line end.
// Everything must agree, byte for byte.
namespace {

void ExpectSame(const ToolResult &Usual, const ToolResult &General, const char *How) {
    EXPECT_EQ(Usual.Code, General.Code) << How;
    EXPECT_TRUE(Usual.Dest == General.Dest) << "the Destfiles differ, " << How;
    EXPECT_TRUE(Usual.Stdout == General.Stdout) << "standard output differs, " << How;
    EXPECT_EQ(Usual.Messages, General.Messages) << How;
}

// Feeds the FIFO in pieces of the given sizes, taken in turn, each one read of its own.
void ComparePaths(const std::string &Bytes, std::vector<std::string> Args,
                  const std::vector<size_t> &Pieces, bool WidePipe) {
    std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", Bytes);
    ToolRun General{Directory, Args};
    General.GeneralPath = true;
    ToolResult FromGeneral = Collect(Directory, RunTool(General));

    unlink((Directory + "/dst").c_str());
    ExpectSame(Collect(Directory, RunTool({Directory, Args})), FromGeneral, "from the file");

    unlink((Directory + "/dst").c_str());
    ASSERT_EQ(mkfifo((Directory + "/fifo").c_str(), 0600), 0);
    Args[0] = "fifo";
    pid_t Child = StartTool({Directory, Args});
    FeedFifo(Directory + "/fifo", Bytes, Pieces, Child, WidePipe);
    int Status = -1;
    waitpid(Child, &Status, 0);
    ExpectSame(Collect(Directory, Status), FromGeneral, "through a FIFO");
    RemoveDirectory(Directory);
}

void ComparePaths(uint64_t Seed) {
    Random Source{Seed};
    Input File = Generate(Source);
    std::vector<std::string> Args = ChooseSettings(Source, File).Args;
    if (Below(Source, 3) == 0)
        Args.push_back("/S");
    // Pieces of odd sizes, but at most a few hundred of them.
    size_t Piece = std::max(1 + Below(Source, 97), File.Bytes.size() / 256 | 1);
    ComparePaths(File.Bytes, Args, {Piece}, false);
}

// Some megabytes of sound records, many of some kilobytes, a few over-long, some with
// leading zeros or an LF line end.
Input GenerateLarge(Random &Source) {
    Input File{"", {}, true};
    while (File.Bytes.size() < (3u << 20)) {
        size_t Pick = Below(Source, 200);
        size_t Length = Pick == 0   ? Limit + 1 + Below(Source, 3000)
                        : Pick < 60 ? 400 + Below(Source, 4000)
                                    : Below(Source, 300);
        std::string Data = RandomData(Source, Length);
        File.Bytes +=
            LengthField(Source, Length) + "," + Data + (Below(Source, 50) == 0 ? "\n" : "\r\n");
        File.Records.push_back(Data);
    }
    return File;
}

} // namespace

TEST(Random, UsualRecordsComeOutAsTheGeneralPathGivesThem) {
    ForEachSeed(150, [](uint64_t Seed) { ComparePaths(Seed); });
}

// A pipe that carries many blocks, read in whole blocks and in odd partial ones, so that
// blocks end in every part of a record line and output waits on input being read again.
TEST(Random, UsualRecordsOverManyBlocksOfAPipe) {
    ForEachSeed(6, [](uint64_t Seed) {
        Random Source{Seed};
        Input File = GenerateLarge(Source);
        std::vector<std::string> Args = ChooseSettings(Source, File).Args;
        if (Seed % 2 == 0)
            Args.push_back("/S");
        ComparePaths(File.Bytes, Args, {1, 4093, 262147, 7, 65537, 300001, 977}, true);
    });
}

// A block that ends at every byte of a few record lines in turn: in a length field, at
// its comma, in the data, between CR and LF, after an LF alone. A record of LFs goes
// first, so that what the block held before looks like a line end wherever the block
// now ends. The tool takes each piece as one read.
TEST(Random, ABlockMayEndAtEveryByte) {
    const std::string LineEnds = "200," + std::string(200, '\n') + "\r\n";
    const std::string Lines = "3,abc\r\n10,0123\r\n,89\r\n10,abcdefghij\r\n0,\r\n007,a\r\nb,c\r\n"
                              "12,ab\r\ncd,ef\r\ngh\n11,hello world\r\n";
    const std::vector<std::vector<std::string>> Modes = {{"src", "dst", "1", "2", "65", "/N"},
                                                         {"src", "dst", "1", "1", "/R", "/N"},
                                                         {"src", "dst", "0", "3", "/C", "/N"}};
    for (const std::vector<std::string> &Args : Modes) {
        for (size_t End = 1; End < Lines.size(); End++) {
            ComparePaths(LineEnds + Lines, Args, {LineEnds.size(), End, Lines.size() - End}, false);
            if (HasFailure()) {
                ADD_FAILURE() << "a block ending after byte " << End << " in " << Args[4];
                return;
            }
        }
    }
}

// A strict run that succeeds can be undone exactly: a strict removal of what a strict
// insertion put in gives back every record's bytes, and so does a strict insertion of
// what a strict removal took out, where the span held Value bytes as an insertion leaves
// it. The records are sound as strict mode takes them: plain length fields (leading
// zeros too), each ending in the file's line end, CR LF or LF alone, one Ctrl-Z after.
TEST(Random, StrictRunsCanBeUndone) {
    ForEachSeed(100, [](uint64_t Seed) {
        Random Source{Seed};
        const size_t Offset = Below(Source, 20);
        const size_t NumBytes = Below(Source, 10);
        const int Value = static_cast<int>(Below(Source, 256));
        const bool InsertFirst = Below(Source, 2) == 0;
        const std::string LineEnd = Below(Source, 4) ? "\r\n" : "\n";
        std::string Bytes;
        std::string Expected;
        const size_t Count = Below(Source, 40);
        for (size_t At = 0; At < Count; At++) {
            size_t Longest = Limit - NumBytes - Offset - NumBytes;
            size_t Length = Offset + NumBytes +
                            (Below(Source, 50) == 0 ? Below(Source, Longest) : Below(Source, 300));
            std::string Data = RandomData(Source, Length);
            if (!InsertFirst)
                Data.replace(Offset, NumBytes, NumBytes, static_cast<char>(Value));
            std::string Digits = std::to_string(Length);
            std::string Zeros(Below(Source, 8 - Digits.size()), '0');
            Bytes += Zeros + Digits + "," + Data + LineEnd;
            Expected += Line(Data);
            if (At + 1 == Count && Below(Source, 4) == 0)
                Bytes += "\x1a";
        }
        const std::string Directory = MakeDirectory();
        WriteFile(Directory + "/src", Bytes);
        const std::string Where = std::to_string(Offset);
        const std::string Many = std::to_string(NumBytes);
        const std::vector<std::string> Insert = {Where, Many, std::to_string(Value), "/S", "/N"};
        const std::vector<std::string> Remove = {Where, Many, "/R", "/S", "/N"};
        std::vector<std::string> There = {"src", "mid"};
        std::vector<std::string> Back = {"mid", "back"};
        const std::vector<std::string> &First = InsertFirst ? Insert : Remove;
        const std::vector<std::string> &Second = InsertFirst ? Remove : Insert;
        There.insert(There.end(), First.begin(), First.end());
        Back.insert(Back.end(), Second.begin(), Second.end());
        int Status = RunTool({Directory, There});
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "there";
        Status = RunTool({Directory, Back});
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "back";
        std::string Result;
        ReadFile(Directory + "/back", Result);
        EXPECT_TRUE(Result == Expected) << "the records did not come back";
        if (!testing::Test::HasFailure())
            RemoveDirectory(Directory);
    });
}
