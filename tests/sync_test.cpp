// "Completed." means on the disk: the Destfile and a regular standard output are synced
// after their last write and before the summary, and a sync that fails, or a disk that
// fails when the bytes are written back, ends the run as a write error. /N syncs nothing.
#include "tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The calls of a run, one a line, as strace -y shows them (descriptors with their files),
// without the process number that strace puts first where it follows several.
std::vector<std::string> Traced(const std::string &Directory) {
    std::string Text;
    ReadFile(Directory + "/.trace", Text);
    std::vector<std::string> Lines;
    for (size_t At = 0, End; At < Text.size(); At = End + 1) {
        End = Text.find('\n', At);
        if (End == std::string::npos)
            End = Text.size();
        size_t Call = Text.find_first_not_of("0123456789 ", At);
        Lines.push_back(Text.substr(Call, End - Call));
    }
    return Lines;
}

std::vector<std::string> Tracing() {
    // The leak checker of a sanitizer build cannot run under strace.
    return {"strace", "-E", "ASAN_OPTIONS=detect_leaks=0",
            "-f",     "-y", "-o",
            ".trace", "-e", "trace=write,fsync,fdatasync,sync_file_range,syncfs,sync,msync"};
}

// The first (or the last) call named on the file at Path; -1 for none.
long CallOn(const std::vector<std::string> &Lines, const std::string &Call, const std::string &Path,
            bool Last = false) {
    long Found = -1;
    for (size_t At = 0; At < Lines.size(); At++) {
        if (Lines[At].compare(0, Call.size() + 1, Call + "(") != 0 ||
            Lines[At].find("<" + Path + ">") == std::string::npos)
            continue;
        Found = static_cast<long>(At);
        if (!Last)
            break;
    }
    return Found;
}

bool AnySync(const std::vector<std::string> &Lines) {
    for (const std::string &Line : Lines) {
        for (const char *Call :
             {"fsync(", "fdatasync(", "sync_file_range(", "syncfs(", "sync(", "msync("}) {
            if (Line.compare(0, strlen(Call), Call) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

// Each file written is synced after its last write and before the summary; a Destfile
// the run made has its folder synced too; and the write-back of the 20 MiB files starts
// while the run still writes them.
TEST(Sync, EachFileIsSyncedAfterItsLastWriteAndBeforeTheSummary) {
    SKIP_WITHOUT_STRACE();
    const struct {
        const char *Line;
        std::vector<const char *> Synced; // by name in the case directory
        const char *Large;                // the one of them that takes the 20 MiB
        bool NewDest;                     // dst is made by the run
    } Cases[] = {
        {"$KESTRIN src dst 10 4 32", {"dst"}, "dst", true},
        {"$KESTRIN src - 10 4 32 > out", {"out"}, "out", false},
        {"$KESTRIN src dst 0 1017 /C > rej", {"dst", "rej"}, "dst", true},
        {"$KESTRIN src dst 0 5 /C >> rej", {"dst", "rej"}, "rej", false},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Line);
        const std::string Directory = MakeDirectory();
        WriteFile(Directory + "/src", LetterRecords(0, 20 * 1024) + "3,abc\r\n");
        if (!Case.NewDest)
            WriteFile(Directory + "/dst", "old");
        ToolRun Run{Directory};
        Run.Wrapper = Tracing();
        Run.ShellLine = Case.Line;
        ToolResult Result = Collect(Directory, RunTool(Run));
        EXPECT_EQ(Result.Code, 0) << Result.Messages;
        std::vector<std::string> Lines = Traced(Directory);
        // The summary goes out in the last write to standard error, which strace shows cut.
        long Summary = -1;
        for (size_t At = 0; At < Lines.size(); At++) {
            if (Lines[At].compare(0, 8, "write(2<") == 0)
                Summary = static_cast<long>(At);
        }
        ASSERT_NE(Result.Messages.find("Completed."), std::string::npos);
        for (const std::string Name : Case.Synced) {
            SCOPED_TRACE(Name);
            const std::string Path = Directory + "/" + Name;
            long LastWrite = CallOn(Lines, "write", Path, true);
            long Sync = CallOn(Lines, "fdatasync", Path);
            ASSERT_GE(Sync, 0) << "never synced";
            EXPECT_LT(LastWrite, Sync) << "written after its sync";
            EXPECT_LT(Sync, Summary) << "synced after the summary";
            if (Name == Case.Large) {
                long Early = CallOn(Lines, "sync_file_range", Path);
                EXPECT_TRUE(Early >= 0 && Early < LastWrite) << "no write-back while written";
            }
        }
        long Folder = CallOn(Lines, "fsync", Directory);
        if (Case.NewDest) {
            EXPECT_TRUE(Folder >= 0 && Folder < Summary) << "the new Destfile's folder";
        } else {
            EXPECT_LT(Folder, 0) << "a folder synced where no name was made";
        }
        RemoveDirectory(Directory);
    }
}

// /N syncs nothing; nor does a run whose outputs are no regular files. Each completes
// with the very bytes it gave before.
TEST(Sync, NoSyncModeAndOutputsThatAreNoFilesSyncNothing) {
    SKIP_WITHOUT_STRACE();
    const struct {
        const char *Line;
        const char *Messages; // after the banner
    } Cases[] = {
        {"$KESTRIN src dst 0 2 /N > rej",
         "[No Sync Mode]\nInserting 2 Bytes at Offset 0.\r\nUsing Byte Value 0.\r\n"
         "Completed.  Updated 2 Lines.\r\n"},
        {"$KESTRIN src dst 0 3 -n /C > rej",
         "[No Sync Mode]\n[Check Length Mode]\nChecking for records that are not 3 bytes.\r\n"
         "Using Byte Value 0.\r\nRecord With Length 4 Found!\nCompleted.  Updated 0 Lines.\r\n"
         "Rejected 1 Lines due to record length.\r\n"},
        {"$KESTRIN src /dev/null 0 2 > /dev/null",
         "Inserting 2 Bytes at Offset 0.\r\nCompleted.  Updated 2 Lines.\r\n"},
        {"$KESTRIN src - 0 2 | cat > dst",
         "Inserting 2 Bytes at Offset 0.\r\nCompleted.  Updated 2 Lines.\r\n"},
        {"mkfifo f && { cat f > dst & } && $KESTRIN src f 0 2 > /dev/null; wait",
         "Inserting 2 Bytes at Offset 0.\r\nCompleted.  Updated 2 Lines.\r\n"},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Line);
        const std::string Directory = MakeDirectory();
        WriteFile(Directory + "/src", "3,abc\r\n4,wxyz\r\n");
        ToolRun Run{Directory};
        Run.Wrapper = Tracing();
        // strace follows the shell, and what it starts, into the tool.
        Run.ShellLine = Case.Line;
        ToolResult Result = Collect(Directory, RunTool(Run));
        EXPECT_EQ(Result.Code, 0);
        EXPECT_EQ(Result.Messages, "Kestrin Version 2.01: 10/09\n" + std::string(Case.Messages));
        std::string Rejected;
        ReadFile(Directory + "/rej", Rejected);
        if (std::string(Case.Line).find("/C") != std::string::npos) {
            EXPECT_EQ(Result.Dest, "3,abc\r\n");
            EXPECT_EQ(Rejected, "4,wxyz\r\n");
        } else if (std::string(Case.Line).find("/dev/null 0") == std::string::npos) {
            EXPECT_EQ(Result.Dest, "5,\0\0abc\r\n6,\0\0wxyz\r\n"s);
        }
        EXPECT_FALSE(AnySync(Traced(Directory))) << "a sync call was made";
        RemoveDirectory(Directory);
    }
}

// A network share or FUSE file system that takes every write and reports the failure only
// at sync: the run fails as for a write that failed, whichever file it was.
TEST(Sync, AFailedSyncIsAWriteError) {
    Mounts Made{MakeDirectory(), {}};
    mkdir((Made.Directory + "/real").c_str(), 0755);
    WriteFile(Made.Directory + "/src", LetterRecords(0, 64));
    // Standard output appends to files whose bytes tell them from the Sourcefile: an
    // empty file on such a mount proves nothing.
    WriteFile(Made.Directory + "/real/out", "3,old\r\n");
    WriteFile(Made.Directory + "/real/rej", "3,old\r\n");
    if (!MountFuse(Made, "real", "m", "--fail-fsync")) {
        Unmount(Made);
        GTEST_SKIP() << "no FUSE file system can be mounted here";
    }
    const struct {
        const char *Line;
        const char *Message; // none: the run completes
    } Cases[] = {
        {"$KESTRIN src m/dst 10 4 32", "Error writing Destination File <m/dst>.\r\n"},
        {"$KESTRIN src - 10 4 32 >> m/out", "Error writing Destination File <->.\r\n"},
        {"$KESTRIN src dst 0 10 /C >> m/rej", "Error writing standard output.\r\n"},
        {"$KESTRIN src m/new 10 4 32 /N", nullptr},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Line);
        ToolRun Run{Made.Directory};
        Run.ShellLine = Case.Line;
        ToolResult Result = Collect(Made.Directory, RunTool(Run));
        if (Case.Message != nullptr) {
            ExpectFatal(Result, Case.Message);
        } else {
            EXPECT_EQ(Result.Code, 0);
            EXPECT_NE(Result.Messages.find("Completed."), std::string::npos);
        }
    }
    Unmount(Made);
}

// A disk that fails when the bytes are written back: ext4 on a loop device over a file of
// the test's FUSE file system, told to fail every write once the file system is mounted.
// Every write of the run succeeds into memory; the failure shows only at write-back, for
// a small Destfile at the final sync, for one of 40 MiB at the early write-back, which
// ends the run there, long before its end. With /N the run completes, as every run did
// before it synced.
TEST(Sync, ADiskThatFailsAtWriteBackFailsTheRun) {
    const struct {
        int Records;
        const char *Options;
        int Code;
    } Cases[] = {{4, "", 1}, {40 * 1024, "", 1}, {4, " /N", 0}};
    for (const auto &Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Records) + " records" + Case.Options);
        Mounts Made{MakeDirectory(), {}};
        const std::string Control = Made.Directory + "/control";
        mkdir((Made.Directory + "/real").c_str(), 0755);
        mkdir(Control.c_str(), 0755);
        WriteFile(Made.Directory + "/src", LetterRecords(0, Case.Records));
        // No journal commit in the run: the failure must come at the run's own sync.
        if (!MountFuse(Made, "real", "m", "--fail-writes-when-told --control " + Control) ||
            system(("truncate -s 64M " + Made.Directory + "/real/disk.img && mkfs.ext4 -q " +
                    Made.Directory + "/real/disk.img 2> /dev/null")
                       .c_str()) != 0 ||
            !Mount(Made, "ext", "mount -o loop,commit=600 m/disk.img $P")) {
            Unmount(Made);
            GTEST_SKIP() << "no loop device over a FUSE file can be mounted here";
        }
        WriteFile(Control + "/fail-writes", "");
        ToolRun Run{Made.Directory};
        Run.ShellLine = std::string("$KESTRIN src ext/dst 10 4 32") + Case.Options;
        ToolResult Result = Collect(Made.Directory, RunTool(Run));
        if (Case.Code == 1) {
            ExpectFatal(Result, "Error writing Destination File <ext/dst>.\r\n");
            // 1028 bytes for each record of 1024 once 4 are inserted.
            struct stat Written;
            if (Case.Records > 1024 && stat((Made.Directory + "/ext/dst").c_str(), &Written) == 0) {
                EXPECT_LT(Written.st_size, Case.Records * 1028 * 3 / 4) << "the run went on";
            }
        } else {
            EXPECT_EQ(Result.Code, 0) << Result.Messages;
        }
        // The disk heals, so that the file systems can go.
        std::remove((Control + "/fail-writes").c_str());
        Unmount(Made);
    }
}
