// All or nothing: a strict run writes a new file beside a regular Destfile, which takes
// its place only once complete. A run refused part way, one whose disk fills, and one
// ended by a signal at a write each leave the Destfile as it was (its bytes, mode and
// links), or absent, and nothing else behind; a complete one keeps its mode, owner and
// links to it. On a local file system the new file is unnamed until complete; through
// the test's FUSE file system, which makes no such files, it has a name until then.
#include "tool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct FileState {
    bool There;
    std::string Bytes;
    mode_t Mode;
    nlink_t Links;
    uid_t Owner;
    gid_t Group;
};

FileState StateOf(const std::string &Path) {
    FileState State{false, "", 0, 0, 0, 0};
    struct stat Status;
    if (stat(Path.c_str(), &Status) != 0)
        return State;
    State = {true, "", Status.st_mode & 07777, Status.st_nlink, Status.st_uid, Status.st_gid};
    ReadFile(Path, State.Bytes);
    return State;
}

void ExpectSameState(const FileState &After, const FileState &Before) {
    EXPECT_EQ(After.There, Before.There);
    EXPECT_TRUE(After.Bytes == Before.Bytes) << "the Destfile's bytes changed";
    EXPECT_EQ(After.Mode, Before.Mode);
    EXPECT_EQ(After.Links, Before.Links);
}

std::vector<std::string> Entries(const std::string &Folder) {
    std::vector<std::string> Names;
    DIR *Listing = opendir(Folder.c_str());
    if (Listing == nullptr)
        return Names;
    while (struct dirent *Entry = readdir(Listing)) {
        std::string Name = Entry->d_name;
        if (Name != "." && Name != "..")
            Names.push_back(Name);
    }
    closedir(Listing);
    std::sort(Names.begin(), Names.end());
    return Names;
}

bool EndedBySigterm(int Status) {
    return (WIFEXITED(Status) && WEXITSTATUS(Status) == 128 + SIGTERM) ||
           (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGTERM);
}

} // namespace

TEST(Replace, ARunThatFailsLeavesTheDestfileAsItWas) {
    Mounts Made{MakeDirectory(), {}};
    mkdir((Made.Directory + "/here").c_str(), 0755);
    mkdir((Made.Directory + "/real").c_str(), 0755);
    // About 4 MiB of records; the damaged one is record 3001, some 3 MiB in.
    const std::string Sound = LetterRecords(0, 4096);
    const std::string Damaged = LetterRecords(0, 3000) + "+3,abc\r\n" + LetterRecords(0, 1000);
    WriteFile(Made.Directory + "/sound", Sound);
    WriteFile(Made.Directory + "/damaged", Damaged);
    std::vector<std::string> Places = {"here"};
    if (MountFuse(Made, "real", "fuse", ""))
        Places.push_back("fuse");
    if (Mount(Made, "full", "mount -t tmpfs -o size=1m none $P"))
        Places.push_back("full");
    const struct {
        const char *Way;
        const char *Source;
        long long FileSizeLimit;
        bool Killed; // by SIGTERM at the 12th write, held there by strace
    } Ways[] = {
        {"refused part way", "damaged", -1, false},
        {"past a file-size limit", "sound", 1 << 20, false},
        {"ended by SIGTERM at a write", "sound", -1, true},
    };
    for (const std::string &Place : Places) {
        for (const auto &Way : Ways) {
            for (bool OldThere : {true, false}) {
                SCOPED_TRACE(Place + ", " + Way.Way + (OldThere ? ", over a Destfile" : ""));
                // The full file system fails the run before the write the signal waits for.
                if (Way.Killed && (!HasStrace() || Place == "full"))
                    continue;
                const std::string Dest = Made.Directory + "/" + Place + "/dst";
                unlink(Dest.c_str());
                if (OldThere) {
                    WriteFile(Dest, "old records\r\n");
                    chmod(Dest.c_str(), 0640);
                }
                const FileState Before = StateOf(Dest);
                const std::vector<std::string> Listed = Entries(Made.Directory + "/" + Place);
                ToolRun Run{Made.Directory};
                Run.ShellLine =
                    "$KESTRIN " + std::string(Way.Source) + " " + Place + "/dst 10 4 32 /S";
                Run.FileSizeLimit = Way.FileSizeLimit;
                if (Way.Killed)
                    Run.Wrapper = {"strace",
                                   "-E",
                                   "ASAN_OPTIONS=detect_leaks=0",
                                   "-f",
                                   "-o",
                                   "/dev/null",
                                   "-e",
                                   "trace=write",
                                   "-e",
                                   "inject=write:signal=SIGTERM:when=12"};
                int Status = RunTool(Run);
                if (Way.Killed) {
                    EXPECT_TRUE(EndedBySigterm(Status)) << "wait status " << Status;
                } else {
                    ExpectFatal(
                        Collect(Made.Directory, Status),
                        std::string(Place == "full" || Way.FileSizeLimit >= 0
                                        ? "Error writing Destination File <" + Place + "/dst>.\r\n"
                                        : "At record 3001, byte 3072000 of the source "
                                          "file.\r\n"));
                }
                ExpectSameState(StateOf(Dest), Before);
                EXPECT_EQ(Entries(Made.Directory + "/" + Place), Listed) << "a file left behind";
            }
        }
    }
    Unmount(Made);
}

// The new file takes the old one's mode and owner; one for a new name takes the mode the
// umask gives; a Destfile that is a link stays a link to its target, which is replaced.
TEST(Replace, ACompleteRunKeepsTheDestfilesModeOwnerAndLink) {
    const std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", "3,abc\r\n");
    const std::string Expected = std::string("7,\0\0\0\0abc\r\n", 11);
    mkdir((Directory + "/real").c_str(), 0755);
    const bool Root = geteuid() == 0;
    const struct {
        const char *What;
        const char *Line;
        const char *Path; // of the file written, which may be a link's target
        mode_t Mode;
    } Cases[] = {
        {"a Destfile of mode 0640", "$KESTRIN src dst 0 4 /S", "dst", 0640},
        {"a Destfile of mode 0604 with /N", "$KESTRIN src dst 0 4 /S /N", "dst", 0604},
        {"a new name under umask 027", "umask 027; $KESTRIN src dst 0 4 /S", "dst", 0640},
        {"a link to a Destfile of mode 0600", "$KESTRIN src link 0 4 /S", "real/target", 0600},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string Path = Directory + "/" + Case.Path;
        unlink((Directory + "/dst").c_str());
        unlink((Directory + "/link").c_str());
        if (std::string(Case.What).find("new name") == std::string::npos) {
            WriteFile(Path, "old records\r\n");
            chmod(Path.c_str(), Case.Mode);
            if (Root) {
                EXPECT_EQ(chown(Path.c_str(), 1234, 5678), 0);
            }
        }
        symlink("real/target", (Directory + "/link").c_str());
        ToolRun Run{Directory};
        Run.ShellLine = Case.Line;
        ToolResult Result = Collect(Directory, RunTool(Run));
        EXPECT_EQ(Result.Code, 0) << Result.Messages;
        FileState After = StateOf(Path);
        EXPECT_TRUE(After.Bytes == Expected);
        EXPECT_EQ(After.Mode, Case.Mode);
        EXPECT_EQ(After.Links, 1u);
        if (Root && std::string(Case.What).find("new name") == std::string::npos) {
            EXPECT_EQ(After.Owner, 1234u);
            EXPECT_EQ(After.Group, 5678u);
        }
        char Target[64] = {};
        EXPECT_GT(readlink((Directory + "/link").c_str(), Target, sizeof Target - 1), 0)
            << "the link is gone";
        EXPECT_STREQ(Target, "real/target");
        EXPECT_EQ(Entries(Directory + "/real").size(), std::string(Case.Path) == "dst" ? 0u : 1u)
            << "a file left behind";
    }
    RemoveDirectory(Directory);
}

// Where no new file can be made beside the Destfile (a folder the user may not write to,
// though the Destfile itself is theirs), the run says so before writing anything. Run as
// a user who is not root, whom no folder refuses.
TEST(Replace, AFolderNoNewFileCanBeMadeInIsRefusedBeforeAnyWrite) {
    if (geteuid() != 0 || !Have("setpriv"))
        GTEST_SKIP() << "needs root, to run the tool as another user, and setpriv";
    const std::string Directory = MakeDirectory();
    chmod(Directory.c_str(), 0755);
    WriteFile(Directory + "/src", "3,abc\r\n");
    chmod((Directory + "/src").c_str(), 0644);
    const std::string Refused = "No new file can be made beside Destination File <dst>, which a "
                                "strict run needs to replace it whole: name a file in a folder "
                                "you may write to.\r\n";
    for (bool OldThere : {true, false}) {
        SCOPED_TRACE(OldThere ? "over a Destfile of the user's own" : "for a new name");
        unlink((Directory + "/dst").c_str());
        if (OldThere) {
            WriteFile(Directory + "/dst", "old records\r\n");
            ASSERT_EQ(chown((Directory + "/dst").c_str(), 65534, 65534), 0);
        }
        const FileState Before = StateOf(Directory + "/dst");
        ToolRun Run{Directory, {"src", "dst", "0", "4", "/S"}};
        Run.Wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        ToolResult Result = Collect(Directory, RunTool(Run));
        ExpectFatal(Result, Refused);
        ExpectSameState(StateOf(Directory + "/dst"), Before);
    }
    RemoveDirectory(Directory);
}
