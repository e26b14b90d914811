// One file seen through two mounts that tell different numbers or times for it must be
// refused, and two different files never. The mounts need root: where mounting is
// refused, or a file system's tool is missing, the test is skipped.
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// 150 records of 1 KiB: a Sourcefile that is mapped; one of 7 bytes is read instead.
const std::string Large = LetterRecords(0, 150);
const std::string Small = "3,abc\r\n";

// The folder's files seen through sshfs, from an sftp server run on this machine, with no
// network between: sshfs numbers the files in the order it first meets them.
const char *const Sshfs = "printf '#!/bin/sh\\nexec /usr/lib/openssh/sftp-server\\n' > sftp && "
                          "chmod +x sftp && sshfs -o ssh_command=$PWD/sftp localhost:$PWD/real $P";

struct Outcome {
    int Code;
    std::string Messages;
};

Outcome RunLine(const std::string &Directory, const std::string &Line) {
    ToolRun Run{Directory};
    Run.ShellLine = Line;
    int Status = RunTool(Run);
    Outcome Result{WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, ""};
    ReadFile(Directory + "/.stderr", Result.Messages);
    return Result;
}

std::string Contents(const std::string &Path) {
    std::string Bytes;
    ReadFile(Path, Bytes);
    return Bytes;
}

// Refused with this message last (none where it is empty), and the file as it was.
void ExpectRefused(const std::string &Directory, const std::string &Line, const std::string &File,
                   const std::string &Bytes, const std::string &Message) {
    SCOPED_TRACE(Line);
    Outcome Result = RunLine(Directory, Line);
    if (Message.empty()) {
        EXPECT_EQ(Result.Code, 1);
        EXPECT_EQ(Result.Messages, "");
    } else {
        ExpectFatal({Result.Code, "", "", Result.Messages}, Message);
    }
    EXPECT_TRUE(Contents(Directory + "/" + File) == Bytes) << "the file changed";
}

std::string NotToldApart(const std::string &Dest) {
    return "Destination File <" + Dest +
           "> cannot be told apart from the source file: name another file, or remove it "
           "first.\r\n";
}

std::string OutputNotToldApart(const std::string &Source) {
    return "Standard output cannot be told apart from the source file <" + Source +
           ">: send it to another file, or remove that file first.\r\n";
}

// One file holding Bytes under the names Real and Seen, which tell different numbers or
// times for it: as the Sourcefile and the Destfile both ways round, as standard output
// with a Destfile and as one of -, and as standard error. Seen is written only where
// Written is true: a write through an overlay would copy the file up.
void ExpectOneFile(const std::string &Directory, const std::string &Real, const std::string &Seen,
                   const std::string &Bytes, bool Written = true) {
    {
        ExpectRefused(Directory, "$KESTRIN " + Seen + " " + Real + " 0 4", Real, Bytes,
                      NotToldApart(Real));
        ExpectRefused(Directory, "$KESTRIN " + Seen + " out 0 1000 /C >> " + Real, Real, Bytes,
                      OutputNotToldApart(Seen));
        ExpectRefused(Directory, "$KESTRIN " + Seen + " - 0 4 >> " + Real, Real, Bytes,
                      OutputNotToldApart(Seen));
        ExpectRefused(Directory, "$KESTRIN " + Seen + " new 0 4 2>> " + Real, Real, Bytes, "");
        if (!Written)
            return;
        ExpectRefused(Directory, "$KESTRIN " + Real + " " + Seen + " 0 4", Real, Bytes,
                      NotToldApart(Seen));
        ExpectRefused(Directory, "$KESTRIN " + Real + " - 0 4 1<> " + Seen, Real, Bytes,
                      OutputNotToldApart(Real));
        ExpectRefused(Directory, "$KESTRIN " + Real + " new 0 4 2>> " + Seen, Real, Bytes, "");
    }
}

} // namespace

// The merged view reports the lower file's inode number with the upper file's times once
// the file was copied up; with xino=on, and through fuse-overlayfs, other numbers again.
TEST(Identity, OneFileThroughAnOverlayIsRefused) {
    struct Overlay {
        const char *What;
        std::vector<std::string> Layers; // the tmpfs mounts, lower first
        const char *Command;
        const char *Upper;
    };
    const Overlay Kinds[] = {
        {"kernel overlay",
         {"layers"},
         "mkdir layers/lower layers/upper layers/work && cp src.unf layers/lower && mount -t "
         "overlay overlay -o lowerdir=layers/lower,upperdir=layers/upper,workdir=layers/work $P",
         "layers/upper/src.unf"},
        {"kernel overlay with xino=on, layers on two tmpfs",
         {"lower", "rw"},
         "mkdir rw/upper rw/work && cp src.unf lower && mount -t overlay overlay -o "
         "lowerdir=lower,upperdir=rw/upper,workdir=rw/work,xino=on $P",
         "rw/upper/src.unf"},
        {"fuse-overlayfs",
         {"layers"},
         "mkdir layers/lower layers/upper layers/work && cp src.unf layers/lower && "
         "fuse-overlayfs -o lowerdir=layers/lower,upperdir=layers/upper,workdir=layers/work $P",
         "layers/upper/src.unf"},
    };
    for (const Overlay &Kind : Kinds) {
        for (const std::string *Bytes : {&Large, &Small}) {
            SCOPED_TRACE(Kind.What);
            Mounts Made{MakeDirectory(), {}};
            WriteFile(Made.Directory + "/src.unf", *Bytes);
            bool Mounted = true;
            for (const std::string &Layer : Kind.Layers)
                Mounted = Mounted && MountTmpfs(Made, Layer);
            if (!Mounted) {
                Unmount(Made);
                GTEST_SKIP() << "mounting is not permitted here";
            }
            if (!Mount(Made, "merged", Kind.Command)) {
                Unmount(Made);
                continue; // no fuse-overlayfs, or no xino on this kernel
            }
            // Copied up: the merged view is now the upper file.
            ASSERT_EQ(chmod((Made.Directory + "/merged/src.unf").c_str(), 0600), 0);
            ASSERT_TRUE(Contents(Made.Directory + "/" + Kind.Upper) == *Bytes) << "no copy-up";
            ExpectOneFile(Made.Directory, Kind.Upper, "merged/src.unf", *Bytes, false);
            Unmount(Made);
        }
    }
}

TEST(Identity, OneFileThroughFuseIsRefused) {
    struct Fuse {
        const char *What;
        const char *Tool;
        std::string Command;
    };
    const Fuse Kinds[] = {
        {"bindfs", "bindfs", "bindfs real $P"},
        {"bindfs --ctime-from-mtime, old times", "bindfs",
         "touch -d 2020-01-01 real/* && bindfs --ctime-from-mtime real $P"},
        {"a passthrough that numbers the files its own way", "/usr/bin/python3",
         "/usr/bin/python3 " KESTRIN_TEST_SOURCES "/fusefs.py real $P"},
        {"sshfs", "sshfs", Sshfs},
    };
    for (const Fuse &Kind : Kinds) {
        SCOPED_TRACE(Kind.What);
        if (!Have(Kind.Tool))
            continue;
        Mounts Made{MakeDirectory(), {}};
        mkdir((Made.Directory + "/real").c_str(), 0755);
        WriteFile(Made.Directory + "/real/src.unf", Small);
        if (!Mount(Made, "seen", Kind.Command)) {
            Unmount(Made);
            GTEST_SKIP() << Kind.What << " cannot mount here";
        }
        for (const std::string *Bytes : {&Large, &Small}) {
            WriteFile(Made.Directory + "/real/src.unf", *Bytes);
            ExpectOneFile(Made.Directory, "real/src.unf", "seen/src.unf", *Bytes);
        }
        Unmount(Made);
    }
}

TEST(Identity, OneFileThroughTwoSshfsMountsIsRefused) {
    if (!Have("sshfs"))
        GTEST_SKIP() << "needs sshfs";
    Mounts Made{MakeDirectory(), {}};
    mkdir((Made.Directory + "/real").c_str(), 0755);
    WriteFile(Made.Directory + "/real/src.unf", Small);
    if (!Mount(Made, "one", Sshfs) || !Mount(Made, "other", Sshfs)) {
        Unmount(Made);
        GTEST_SKIP() << "sshfs cannot mount here";
    }
    for (const std::string *Bytes : {&Large, &Small}) {
        WriteFile(Made.Directory + "/real/src.unf", *Bytes);
        ExpectOneFile(Made.Directory, "real/src.unf", "one/src.unf", *Bytes);
        ExpectOneFile(Made.Directory, "other/src.unf", "one/src.unf", *Bytes);
    }
    Unmount(Made);
}

// Mounts that lie: one that shows every file as empty, one whose reads change, one whose
// reads fail, and sshfs whose kernel cache still holds a file's old bytes after it was
// rewritten on the server, keeping its size and times. An empty look proves nothing
// there, nor does a read that fails, may be stale or is made up: one file is never taken
// for two, and a Destfile that is written is emptied whatever its size reads.
TEST(Identity, MountsThatLieProveNothing) {
    const std::string Sound = LetterRecords(0, 2000);
    const std::string Other = LetterRecords(5, 2930);
    const struct {
        const char *What;
        const char *Tool;
        std::string Command;
    } Kinds[] = {
        {"sizes of 0", "/usr/bin/python3",
         "/usr/bin/python3 " KESTRIN_TEST_SOURCES "/fusefs.py real $P --size-zero"},
        {"reads that change", "/usr/bin/python3",
         "/usr/bin/python3 " KESTRIN_TEST_SOURCES "/fusefs.py real $P --changing-reads"},
        {"reads that fail", "/usr/bin/python3",
         "/usr/bin/python3 " KESTRIN_TEST_SOURCES "/fusefs.py real $P --fail-reads-from 0"},
        {"a stale kernel cache", "sshfs", std::string(Sshfs) + " -o kernel_cache"},
    };
    for (const auto &Kind : Kinds) {
        SCOPED_TRACE(Kind.What);
        if (!Have(Kind.Tool))
            continue;
        Mounts Made{MakeDirectory(), {}};
        const std::string &Here = Made.Directory;
        mkdir((Here + "/real").c_str(), 0755);
        WriteFile(Here + "/real/src.unf", Sound);
        if (!Mount(Made, "lie", Kind.Command)) {
            Unmount(Made);
            GTEST_SKIP() << Kind.What << " cannot mount here";
        }
        if (std::string(Kind.What) == "a stale kernel cache") {
            // The cache takes the old bytes; the server's file gets new ones of the same
            // size, and its old times back.
            Contents(Here + "/lie/src.unf");
            WriteFile(Here + "/new.unf", Other.substr(0, Sound.size()));
            ASSERT_EQ(system(("cd " + Here + " && touch -r real/src.unf new.unf && " +
                              "dd if=new.unf of=real/src.unf conv=notrunc status=none && " +
                              "touch -r new.unf real/src.unf")
                                 .c_str()),
                      0);
        }
        const std::string Bytes = Contents(Here + "/real/src.unf");
        ExpectRefused(Here, "$KESTRIN real/src.unf lie/src.unf 4 2 42", "real/src.unf", Bytes,
                      NotToldApart("lie/src.unf"));
        ExpectRefused(Here, "$KESTRIN lie/src.unf real/src.unf 4 2 42", "real/src.unf", Bytes,
                      NotToldApart("real/src.unf"));
        ExpectRefused(Here, "$KESTRIN real/src.unf - 4 2 42 >> lie/src.unf", "real/src.unf", Bytes,
                      OutputNotToldApart("real/src.unf"));
        if (std::string(Kind.What) == "sizes of 0") {
            // Another file there, of 3 MB: it cannot be told from the Sourcefile, which
            // it may be; against a Sourcefile that is truly empty it is emptied whole.
            WriteFile(Here + "/real/old.unf", std::string(3000000, 'o'));
            WriteFile(Here + "/keep.unf", Sound);
            ExpectRefused(Here, "$KESTRIN keep.unf lie/old.unf 4 2 42", "real/old.unf",
                          std::string(3000000, 'o'), NotToldApart("lie/old.unf"));
            WriteFile(Here + "/empty.unf", "");
            EXPECT_EQ(RunLine(Here, "$KESTRIN empty.unf lie/old.unf 4 2 42").Code, 0);
            EXPECT_EQ(Contents(Here + "/real/old.unf"), "") << "the old bytes stayed";
        }
        Unmount(Made);
    }
}

// A log being exported while the run starts: its size and times change between any two
// looks at it, but never its bytes so far.
TEST(Identity, AFileAppendedToUnderTheRunIsNeverEmptied) {
    if (!Have("bindfs"))
        GTEST_SKIP() << "needs bindfs";
    Mounts Made{MakeDirectory(), {}};
    mkdir((Made.Directory + "/real").c_str(), 0755);
    const std::string Grow = Made.Directory + "/real/grow.unf";
    std::string Start;
    for (int Line = 0; Line < 1000; Line++)
        Start += Small;
    WriteFile(Grow, Start);
    if (!Mount(Made, "bf", "bindfs real $P")) {
        Unmount(Made);
        GTEST_SKIP() << "bindfs cannot mount here";
    }
    std::atomic<bool> Done{false};
    std::thread Appender([&] {
        int File = open(Grow.c_str(), O_WRONLY | O_APPEND);
        // A pause between appends keeps the file small: each run reads it whole, twice.
        while (!Done) {
            EXPECT_EQ(write(File, Small.data(), Small.size()), 7);
            usleep(20);
        }
        close(File);
    });
    for (int Run = 0; Run < 30 && !HasFailure(); Run++) {
        struct stat Before;
        ASSERT_EQ(stat(Grow.c_str(), &Before), 0);
        Outcome Result = RunLine(Made.Directory, "$KESTRIN bf/grow.unf real/grow.unf 0 4");
        struct stat After;
        ASSERT_EQ(stat(Grow.c_str(), &After), 0);
        EXPECT_EQ(Result.Code, 1) << "run " << Run;
        EXPECT_GE(After.st_size, Before.st_size) << "run " << Run << " cut the Sourcefile";
    }
    Done = true;
    Appender.join();
    std::string Bytes = Contents(Grow);
    EXPECT_EQ(Bytes.size() % Small.size(), 0u);
    EXPECT_EQ(Bytes.find_first_not_of(Small), std::string::npos) << "the Sourcefile was rewritten";
    Unmount(Made);
}

// Different files that share an inode number, a size and times, or that are numbered for
// real on two file systems, are never refused nor taken for one; nor is a Destfile whose
// bytes show it is another file, nor an empty one.
TEST(Identity, DifferentFilesAreNeverRefused) {
    Mounts Made{MakeDirectory(), {}};
    const std::string &Here = Made.Directory;
    if (!MountTmpfs(Made, "a") || !MountTmpfs(Made, "b") || !MountTmpfs(Made, "c")) {
        Unmount(Made);
        GTEST_SKIP() << "mounting is not permitted here";
    }
    // The first file made on a new tmpfs has the same number on every one; a cp -a copy
    // has its original's size and modification time too, and a touch the same times.
    WriteFile(Here + "/a/src.unf", Small);
    WriteFile(Here + "/c/log.txt", "");
    ASSERT_EQ(system(("cp -a " + Here + "/a/src.unf " + Here + "/b/src.unf").c_str()), 0);
    struct stat Original;
    struct stat Copied;
    ASSERT_EQ(stat((Here + "/a/src.unf").c_str(), &Original), 0);
    ASSERT_EQ(stat((Here + "/b/src.unf").c_str(), &Copied), 0);
    ASSERT_EQ(Original.st_ino, Copied.st_ino) << "the file systems number files otherwise";
    EXPECT_EQ(RunLine(Here, "$KESTRIN a/src.unf b/src.unf 0 4").Code, 0);
    EXPECT_EQ(Contents(Here + "/b/src.unf"), std::string("7,\0\0\0\0abc\r\n", 11));
    // Standard output and standard error on two new tmpfs are two files.
    Outcome Apart = RunLine(Here, "$KESTRIN a/src.unf out 0 4 /C > b/rej.unf 2> c/log.txt");
    EXPECT_EQ(Apart.Code, 0);
    EXPECT_EQ(Contents(Here + "/b/rej.unf"), Small);
    EXPECT_EQ(Contents(Here + "/c/log.txt"),
              "Kestrin Version 2.01: 10/09\n[Check Length Mode]\n"
              "Checking for records that are not 4 bytes.\r\nUsing Byte Value 0.\r\n"
              "Record With Length 3 Found!\nCompleted.  Updated 0 Lines.\r\n"
              "Rejected 1 Lines due to record length.\r\n");
    // Through FUSE: a Destfile the run makes, and then the same one again, which holds
    // other bytes. An empty one there proves nothing, since a mount may show any file as
    // empty: it is refused, and stays as it was.
    if (Have("bindfs") && Mount(Made, "seen", "bindfs a $P")) {
        EXPECT_EQ(
            RunLine(Here, "$KESTRIN a/src.unf seen/out 0 4 && $KESTRIN a/src.unf seen/out 0 4")
                .Code,
            0);
        WriteFile(Here + "/a/empty.unf", "");
        EXPECT_EQ(RunLine(Here, "$KESTRIN a/src.unf seen/empty.unf 0 4").Code, 1);
        EXPECT_EQ(Contents(Here + "/a/empty.unf"), "");
    }
    // Two sshfs mounts number their first files alike, with the same size and times.
    if (Have("sshfs")) {
        mkdir((Here + "/real").c_str(), 0755);
        WriteFile(Here + "/real/src.unf", Small);
        WriteFile(Here + "/real/other.unf", "3,xyz\r\n");
        ASSERT_EQ(system(("touch -d 2020-01-01 " + Here + "/real/*").c_str()), 0);
        if (Mount(Made, "one", Sshfs) && Mount(Made, "other", Sshfs)) {
            EXPECT_EQ(RunLine(Here, "$KESTRIN one/src.unf other/other.unf 0 4").Code, 0);
            EXPECT_EQ(Contents(Here + "/real/other.unf"), std::string("7,\0\0\0\0abc\r\n", 11));
        }
    }
    Unmount(Made);
}

// Where the kernel or a container's filter refuses statx, two names of one file are still
// one file.
TEST(Identity, OneFileIsOneWithoutStatx) {
    SKIP_WITHOUT_STRACE();
    const std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", Small);
    ExpectRefused(Directory,
                  "strace -f -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e trace=statx -e "
                  "inject=statx:error=ENOSYS $KESTRIN src src 0 1 65",
                  "src", Small, "Source and Destination are the same file <src>.\r\n");
    RemoveDirectory(Directory);
}
