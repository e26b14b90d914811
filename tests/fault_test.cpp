// Writes that fail part way through a multi-megabyte run: a file-size limit on the tool
// makes every write past it fail, as a full disk would. Each such run must end in status
// 1 with the write-failure message and no summary, and never touch the Sourcefile.
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// About 4 MiB of records of 100 to 3000 bytes, holding every byte value.
std::string LargeSource() {
    std::string Bytes;
    for (unsigned Record = 0; Bytes.size() < (4u << 20); Record++) {
        std::string Data(100 + Record * 7919 % 2901, '\0');
        for (size_t At = 0; At < Data.size(); At++)
            Data[At] = static_cast<char>(At * 31 + Record);
        Bytes += std::to_string(Data.size()) + "," + Data + "\r\n";
    }
    return Bytes;
}

// A run of Source with Args, every file it writes limited to FileSizeLimit bytes (none
// where negative) and standard output going to StdoutPath.
ToolResult RunWithLimit(const std::string &Source, const std::vector<std::string> &Args,
                        long long FileSizeLimit, const std::string &StdoutPath = ".stdout") {
    std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", Source);
    ToolRun Run{Directory, Args};
    Run.FileSizeLimit = FileSizeLimit;
    Run.StdoutPath = StdoutPath;
    int Status = RunTool(Run);
    ToolResult Outcome = Collect(Directory, Status);
    std::string After;
    ReadFile(Directory + "/src", After);
    RemoveDirectory(Directory);
    EXPECT_TRUE(After == Source) << "the Sourcefile changed";
    EXPECT_TRUE(WIFEXITED(Status)) << "wait status " << Status;
    return Outcome;
}

// Cut points around the block sizes and across the whole output.
std::vector<long long> CutPoints(long long Full) {
    return {0, 1, 4095, 4096, 262143, 262144, 262145, 1 << 20, Full / 2, Full - 1};
}

} // namespace

// The Destfile, or standard output (check mode for a length no record has: every record
// goes there), written past a file-size limit at every cut point, or a full device.
TEST(Faults, WritesThatFailEndTheRun) {
    const std::string Source = LargeSource();
    // Syncing is not what these runs are about.
    const std::vector<std::string> Insert = {"src", "dst", "10", "4", "32", "/N"};
    const std::vector<std::string> Check = {"src", "dst", "0", "-1", "/C", "/N"};
    const struct {
        const char *What;
        std::vector<std::string> Args;
        const char *StdoutPath; // a full device, or the file written past the limits
        const char *Message;
    } Ways[] = {
        {"the Destfile", Insert, ".stdout", "Error writing Destination File <dst>.\r\n"},
        {"standard output", Check, ".stdout", "Error writing standard output.\r\n"},
        {"the Destfile on a full device",
         {"src", "/dev/full", "0", "0"},
         ".stdout",
         "Error writing Destination File </dev/full>.\r\n"},
        {"standard output on a full device", Check, "/dev/full",
         "Error writing standard output.\r\n"},
    };
    for (const auto &Way : Ways) {
        SCOPED_TRACE(Way.What);
        if (std::string(Way.What).find("full device") != std::string::npos) {
            ExpectFatal(RunWithLimit(Source, Way.Args, -1, Way.StdoutPath), Way.Message);
            continue;
        }
        ToolResult Whole = RunWithLimit(Source, Way.Args, -1);
        ASSERT_EQ(Whole.Code, 0);
        const bool ToDest = Way.Args == Insert;
        const std::string &Written = ToDest ? Whole.Dest : Whole.Stdout;
        long long Full = static_cast<long long>(Written.size());
        for (long long Limit : CutPoints(Full)) {
            SCOPED_TRACE("file-size limit " + std::to_string(Limit));
            ToolResult Cut = RunWithLimit(Source, Way.Args, Limit);
            ExpectFatal(Cut, Way.Message);
            const std::string &Part = ToDest ? Cut.Dest : Cut.Stdout;
            EXPECT_TRUE(Part == Written.substr(0, Part.size())) << "the output is corrupt";
        }
        ToolResult Exact = RunWithLimit(Source, Way.Args, Full);
        EXPECT_EQ(Exact.Code, 0) << "a limit the output just fits is no failure";
        EXPECT_TRUE((ToDest ? Exact.Dest : Exact.Stdout) == Written);
    }
}

// strace fails one chosen call on the Sourcefile or the Destfile: a disk that stops
// answering in mid-file, and a Destfile whose last writes fail only when it is closed.
namespace {

std::vector<std::string> Failing(const char *Name, const char *Call, const char *When) {
    // The leak checker of a sanitizer build cannot run under strace.
    return {"strace",
            "-E",
            "ASAN_OPTIONS=detect_leaks=0",
            "-f",
            "-o",
            "/dev/null",
            "-P",
            Name,
            "-e",
            std::string("trace=") + Call,
            "-e",
            std::string("inject=") + Call + ":error=EIO:when=" + When};
}

// Through a FIFO, the Sourcefile is read as a pipe is; a regular one is mapped instead.
ToolResult RunFailing(const std::string &Source, const std::vector<std::string> &Wrapper,
                      bool ThroughFifo) {
    std::string Directory = MakeDirectory();
    // strace follows a name only if it exists when strace starts.
    if (ThroughFifo)
        EXPECT_EQ(mkfifo((Directory + "/src").c_str(), 0600), 0);
    else
        WriteFile(Directory + "/src", Source);
    WriteFile(Directory + "/dst", "");
    ToolRun Run{Directory, {"src", "dst", "10", "4", "32"}};
    Run.Wrapper = Wrapper;
    int Status = -1;
    if (ThroughFifo) {
        pid_t Child = StartTool(Run);
        FeedFifo(Directory + "/src", Source, {4096});
        waitpid(Child, &Status, 0);
    } else {
        Status = RunTool(Run);
    }
    ToolResult Outcome = Collect(Directory, Status);
    RemoveDirectory(Directory);
    return Outcome;
}

} // namespace

TEST(Faults, AReadErrorInMidFileIsNoEndOfFile) {
    SKIP_WITHOUT_STRACE();
    // Lines of 1 KiB: the failing read comes at a line's start, where the end of the file
    // would be a normal end of the run.
    std::string Source = LetterRecords(0, 4096);
    ToolResult Whole = RunWithLimit(Source, {"src", "dst", "10", "4", "32"}, -1);
    ToolResult Cut = RunFailing(Source, Failing("src", "read", "3"), true);
    ExpectFatal(Cut, "Error reading data file.\r\n");
    EXPECT_GT(Cut.Dest.size(), 0u);
    EXPECT_LT(Cut.Dest.size(), Whole.Dest.size());
    EXPECT_EQ(Cut.Dest, Whole.Dest.substr(0, Cut.Dest.size())) << "the Destfile is corrupt";
}

TEST(Faults, AFailingCloseOfTheDestfileIsNoSuccess) {
    SKIP_WITHOUT_STRACE();
    ExpectFatal(RunFailing(LargeSource(), Failing("dst", "close", "1"), false),
                "Error writing Destination File <dst>.\r\n");
}

// A regular Sourcefile that cannot be mapped, from the start or after the first window,
// is read on from where the mapping stopped.
TEST(Faults, AMappingThatFailsIsReadInstead) {
    SKIP_WITHOUT_STRACE();
    std::string Source = LargeSource();
    ToolResult Whole = RunWithLimit(Source, {"src", "dst", "10", "4", "32"}, -1);
    for (const char *When : {"1", "2"}) {
        std::vector<std::string> Wrapper = Failing("src", "mmap", When);
        Wrapper.back() = std::string("inject=mmap:error=ENOMEM:when=") + When;
        ToolResult Read = RunFailing(Source, Wrapper, false);
        EXPECT_EQ(Read.Code, 0) << Read.Messages;
        EXPECT_TRUE(Read.Dest == Whole.Dest) << "the Destfile differs, mapping failed at " << When;
    }
}

// A disk or a network share that fails reads from some byte on, under the mapping of a
// named Sourcefile and of standard input: the run ends as a read error, at once, and what
// it wrote before is what the records before give. A watchdog ends a run that hangs.
TEST(Faults, AReadErrorUnderTheMappingEndsTheRun) {
    Mounts Made{MakeDirectory(), {}};
    const std::string Source = LetterRecords(0, 8192);
    mkdir((Made.Directory + "/real").c_str(), 0755);
    WriteFile(Made.Directory + "/real/bad.unf", Source);
    if (!MountFuse(Made, "real", "m", "--fail-reads-from 5000000")) {
        Unmount(Made);
        GTEST_SKIP() << "no FUSE file system can be mounted here";
    }
    ToolResult Whole = RunWithLimit(Source, {"src", "dst", "10", "4", "32"}, -1);
    for (const char *Line : {"timeout -s KILL 60 $KESTRIN m/bad.unf dst 10 4 32",
                             "timeout -s KILL 60 $KESTRIN - dst 10 4 32 < m/bad.unf"}) {
        SCOPED_TRACE(Line);
        ToolRun Run{Made.Directory};
        Run.ShellLine = Line;
        ToolResult Cut = Collect(Made.Directory, RunTool(Run));
        ExpectFatal(Cut, "Error reading data file.\r\n");
        EXPECT_GT(Cut.Dest.size(), 0u);
        EXPECT_LT(Cut.Dest.size(), Whole.Dest.size());
        EXPECT_TRUE(Cut.Dest == Whole.Dest.substr(0, Cut.Dest.size())) << "the Destfile is corrupt";
    }
    Unmount(Made);
}

// A network share that drops what was written and says so only when the file is closed:
// standard output is closed and checked like the Destfile, whatever stands for it.
TEST(Faults, AFailingCloseOfAnyOutputIsNoSuccess) {
    Mounts Made{MakeDirectory(), {}};
    mkdir((Made.Directory + "/real").c_str(), 0755);
    WriteFile(Made.Directory + "/src", LetterRecords(0, 64));
    // Standard output appends to files whose bytes tell them from the Sourcefile: an
    // empty file on such a mount proves nothing.
    WriteFile(Made.Directory + "/real/rej.unf", "3,old\r\n");
    WriteFile(Made.Directory + "/real/out", "3,old\r\n");
    if (!MountFuse(Made, "real", "w", "--fail-flush")) {
        Unmount(Made);
        GTEST_SKIP() << "no FUSE file system can be mounted here";
    }
    const struct {
        const char *Line;
        const char *Message;
    } Cases[] = {
        {"$KESTRIN src out 0 10 /C >> w/rej.unf", "Error writing standard output.\r\n"},
        {"$KESTRIN src w/dst 0 10 /C", "Error writing Destination File <w/dst>.\r\n"},
        {"$KESTRIN src - 0 4 >> w/out", "Error writing Destination File <->.\r\n"},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Line);
        ToolRun Run{Made.Directory};
        Run.ShellLine = Case.Line;
        ExpectFatal(Collect(Made.Directory, RunTool(Run)), Case.Message);
    }
    Unmount(Made);
}

// Messages that cannot be written are lost and change nothing else; records that cannot
// be written end the run as a broken pipe ends other tools (141 from a shell). The
// messages of debug mode overflow the pipe long after its reader has gone.
TEST(Faults, AStandardErrorWhoseReaderHasGoneLosesOnlyMessages) {
    const std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", LetterRecords(0, 8192));
    ToolResult Whole = RunWithLimit(LetterRecords(0, 8192), {"src", "dst", "10", "4", "32"}, -1);
    const struct {
        const char *Line;
        int Code;
    } Cases[] = {
        {"{ $KESTRIN src dst 10 4 32 /D 2>&1 > /dev/null; echo $? > status; } | head -c 50", 0},
        {"{ $KESTRIN src dst 0 5 /C; echo $? > status; } | head -c 50", 141},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Line);
        ToolRun Run{Directory};
        Run.ShellLine = std::string(Case.Line) + " > /dev/null; exit $(cat status)";
        ToolResult Result = Collect(Directory, RunTool(Run));
        EXPECT_EQ(Result.Code, Case.Code);
        if (Case.Code == 0) {
            EXPECT_TRUE(Result.Dest == Whole.Dest) << "the Destfile differs";
        }
    }
    RemoveDirectory(Directory);
}
