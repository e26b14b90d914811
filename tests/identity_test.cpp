// One file seen through two mounts must be refused as one file, and two files that only
// share an inode number must never be. The mounts need root: where mounting is refused,
// or bindfs is missing, the tests are skipped.
#include "tool.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 150 records of 1 KiB: a Sourcefile that is mapped; one of 7 bytes is read instead.
const std::string Large = LetterRecords(0, 150);
const std::string Small = "3,abc\r\n";

struct Mounts {
    std::string Directory;
    std::vector<std::string> Points;
};

bool MountTmpfs(Mounts &Made, const std::string &Name) {
    std::string Point = Made.Directory + "/" + Name;
    mkdir(Point.c_str(), 0755);
    if (mount("none", Point.c_str(), "tmpfs", 0, nullptr) != 0)
        return false;
    Made.Points.push_back(Point);
    return true;
}

void Unmount(Mounts &Made) {
    for (auto Point = Made.Points.rbegin(); Point != Made.Points.rend(); ++Point)
        umount2(Point->c_str(), MNT_DETACH);
    RemoveDirectory(Made.Directory);
}

struct Outcome {
    int Code;
    std::string Messages;
};

Outcome RunLine(const std::string &Directory, const std::string &Line) {
    int Status = RunTool({Directory, {}, nullptr, ".stdout", ".stderr", -1, {}, Line});
    Outcome Result{WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, ""};
    ReadFile(Directory + "/.stderr", Result.Messages);
    return Result;
}

// Refused with this message last, and the Sourcefile as it was.
void ExpectRefused(const std::string &Directory, const std::string &Line, const std::string &Source,
                   const std::string &Bytes, const std::string &Message) {
    SCOPED_TRACE(Line);
    Outcome Result = RunLine(Directory, Line);
    EXPECT_EQ(Result.Code, 1);
    ASSERT_GE(Result.Messages.size(), Message.size()) << Result.Messages;
    EXPECT_EQ(Result.Messages.substr(Result.Messages.size() - Message.size()), Message);
    std::string After;
    ReadFile(Directory + "/" + Source, After);
    EXPECT_TRUE(After == Bytes) << "the Sourcefile changed";
}

// Both ways round, as the Sourcefile and the Destfile and through standard output, one
// file under the names One and Other.
void ExpectOneFile(const std::string &Directory, const std::string &One, const std::string &Other) {
    for (const std::string *Bytes : {&Large, &Small}) {
        WriteFile(Directory + "/" + One, *Bytes);
        ExpectRefused(Directory, "$KESTRIN " + One + " " + Other + " 0 4", One, *Bytes,
                      "Source and Destination are the same file <" + Other + ">.\r\n");
        ExpectRefused(Directory, "$KESTRIN " + Other + " " + One + " 0 4", One, *Bytes,
                      "Source and Destination are the same file <" + One + ">.\r\n");
        ExpectRefused(Directory, "$KESTRIN " + Other + " out 0 4 /C >> " + One, One, *Bytes,
                      "Standard output is the source file <" + Other + ">.\r\n");
    }
}

} // namespace

TEST(Identity, OneFileThroughAFusePassthroughIsRefused) {
    if (system("command -v bindfs > /dev/null") != 0)
        GTEST_SKIP() << "needs bindfs";
    Mounts Made{MakeDirectory(), {}};
    mkdir((Made.Directory + "/real").c_str(), 0755);
    mkdir((Made.Directory + "/bf").c_str(), 0755);
    if (system(("bindfs " + Made.Directory + "/real " + Made.Directory + "/bf").c_str()) != 0) {
        Unmount(Made);
        GTEST_SKIP() << "bindfs cannot mount here";
    }
    Made.Points.push_back(Made.Directory + "/bf");
    ExpectOneFile(Made.Directory, "real/src.unf", "bf/src.unf");
    Unmount(Made);
}

TEST(Identity, OneFileThroughAnOverlayIsRefused) {
    Mounts Made{MakeDirectory(), {}};
    if (!MountTmpfs(Made, "layers")) {
        Unmount(Made);
        GTEST_SKIP() << "mounting is not permitted here";
    }
    const std::string Layers = Made.Directory + "/layers";
    for (const char *Folder : {"lower", "upper", "work", "merged"})
        mkdir((Layers + "/" + Folder).c_str(), 0755);
    const std::string Options =
        "lowerdir=" + Layers + "/lower,upperdir=" + Layers + "/upper,workdir=" + Layers + "/work";
    ASSERT_EQ(mount("overlay", (Layers + "/merged").c_str(), "overlay", 0, Options.c_str()), 0);
    Made.Points.push_back(Layers + "/merged");
    // Only the merged view is read: a write through it would copy the file up first.
    for (const std::string *Bytes : {&Large, &Small}) {
        WriteFile(Layers + "/lower/src.unf", *Bytes);
        ExpectRefused(Layers, "$KESTRIN merged/src.unf lower/src.unf 0 4", "lower/src.unf", *Bytes,
                      "Source and Destination are the same file <lower/src.unf>.\r\n");
        ExpectRefused(Layers, "$KESTRIN merged/src.unf out 0 4 /C >> lower/src.unf",
                      "lower/src.unf", *Bytes,
                      "Standard output is the source file <merged/src.unf>.\r\n");
    }
    Unmount(Made);
}

// The first file made on a new tmpfs has the same inode number on every one; a copy made
// by cp -a has its original's size and modification time too.
TEST(Identity, FilesThatShareAnInodeNumberAreNeverRefused) {
    Mounts Made{MakeDirectory(), {}};
    if (!MountTmpfs(Made, "a") || !MountTmpfs(Made, "b") || !MountTmpfs(Made, "c")) {
        Unmount(Made);
        GTEST_SKIP() << "mounting is not permitted here";
    }
    const std::string &Here = Made.Directory;
    WriteFile(Here + "/a/src.unf", Small);
    for (const char *Copy : {"b", "c"}) {
        std::string Name = Here + "/" + Copy + "/src.unf";
        ASSERT_EQ(system(("cp -a " + Here + "/a/src.unf " + Name).c_str()), 0);
        struct stat Original;
        struct stat Copied;
        ASSERT_EQ(stat((Here + "/a/src.unf").c_str(), &Original), 0);
        ASSERT_EQ(stat(Name.c_str(), &Copied), 0);
        ASSERT_EQ(Original.st_ino, Copied.st_ino) << "the file systems number inodes otherwise";
    }
    EXPECT_EQ(RunLine(Here, "$KESTRIN a/src.unf b/src.unf 0 4").Code, 0);
    std::string Bytes;
    ReadFile(Here + "/b/src.unf", Bytes);
    EXPECT_EQ(Bytes, std::string("7,\0\0\0\0abc\r\n", 11));
    EXPECT_EQ(RunLine(Here, "$KESTRIN a/src.unf out 0 4 /C >> c/src.unf").Code, 0);
    ReadFile(Here + "/c/src.unf", Bytes);
    EXPECT_EQ(Bytes, Small + Small);
    Unmount(Made);
}
