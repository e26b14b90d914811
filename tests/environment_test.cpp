// What a neighbouring process or a slow pipe does to a run: a Destfile name swapped for
// a link to the Sourcefile while runs go on, and input or output that stalls. Nothing may
// reach the Sourcefile, and what has arrived must be shown while the run waits.
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Records(int Count, const std::string &Line) {
    std::string Bytes;
    for (int At = 0; At < Count; At++)
        Bytes += Line;
    return Bytes;
}

std::string Contents(const std::string &Path) {
    std::string Bytes;
    ReadFile(Path, Bytes);
    return Bytes;
}

void Pause(int Milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

int ExitCode(pid_t Child) {
    int Status = -1;
    waitpid(Child, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status)) << "wait status " << Status;
    return WEXITSTATUS(Status);
}

} // namespace

TEST(Environment, ANameSwappedForALinkToTheSourcefileNeverEmptiesIt) {
    const std::string Directory = MakeDirectory();
    const std::string Source = Records(2000, "10,0123456789\r\n");
    WriteFile(Directory + "/src", Source);
    std::atomic<bool> Done{false};
    // Turns dst into a link to src and back into a file of its own, as fast as it can.
    std::thread Swapper([&] {
        const std::string Dest = Directory + "/dst";
        while (!Done) {
            symlink("src", (Directory + "/link").c_str());
            rename((Directory + "/link").c_str(), Dest.c_str());
            WriteFile(Directory + "/plain", "");
            rename((Directory + "/plain").c_str(), Dest.c_str());
        }
    });
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int Runs = 0;
    int Status = 0;
    bool Intact = true;
    for (; Intact && Runs < 2000 && std::chrono::steady_clock::now() < Until; Runs++) {
        Status = RunTool({Directory, {"src", "dst", "0", "0"}});
        Intact =
            WIFEXITED(Status) && WEXITSTATUS(Status) <= 1 && Contents(Directory + "/src") == Source;
    }
    Done = true;
    Swapper.join();
    RemoveDirectory(Directory);
    EXPECT_TRUE(Intact) << "run " << Runs << " hit the Sourcefile; wait status " << Status;
    EXPECT_GT(Runs, 10);
}

// Records written into a FIFO, and then nothing for a while: the banner, the messages,
// the echo and the Destfile must show them all while the tool waits for more.
TEST(Environment, AStalledFifoShowsWhatHasArrived) {
    const std::string Directory = MakeDirectory();
    ASSERT_EQ(mkfifo((Directory + "/fifo").c_str(), 0600), 0);
    pid_t Child = StartTool({Directory, {"fifo", "dst", "0", "3", "/C"}});
    // The first three records, a second's stall, the last one, and another before the end.
    const std::string First = "3,abc\r\n4,wxyz\r\n3,def\r\n";
    std::thread Feeder(FeedFifo, Directory + "/fifo", First + "3,ghi\r\n",
                       std::vector<size_t>{First.size(), 7}, 1000000, false);
    Pause(500);
    const std::string Announced = "Kestrin Version 2.01: 10/09\n[Check Length Mode]\n"
                                  "Checking for records that are not 3 bytes.\r\n"
                                  "Using Byte Value 0.\r\n";
    EXPECT_EQ(Contents(Directory + "/.stderr"), Announced + "Record With Length 4 Found!\n");
    EXPECT_EQ(Contents(Directory + "/.stdout"), "4,wxyz\r\n");
    EXPECT_EQ(Contents(Directory + "/dst"), "3,abc\r\n3,def\r\n");
    Feeder.join();
    EXPECT_EQ(ExitCode(Child), 0);
    EXPECT_EQ(Contents(Directory + "/dst"), "3,abc\r\n3,def\r\n3,ghi\r\n");
    EXPECT_EQ(Contents(Directory + "/.stderr"),
              Announced + "Record With Length 4 Found!\nCompleted.  Updated 0 Lines.\r\n"
                          "Rejected 1 Lines due to record length.\r\n");
    RemoveDirectory(Directory);
}

// A Destfile that takes its records slowly keeps the run going for a second over a few
// dozen records, too few for the spinner: the clock alone must push out the message and
// the echo of the first record.
TEST(Environment, MessagesGoOutWhileASlowDestfileHoldsTheRun) {
    const std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src",
              "5,abcde\r\n" + Records(30, "50000," + std::string(50000, 'x') + "\r\n"));
    ASSERT_EQ(mkfifo((Directory + "/dst").c_str(), 0600), 0);
    pid_t Child = StartTool({Directory, {"src", "dst", "0", "50000", "/C"}});
    int Reader = open((Directory + "/dst").c_str(), O_RDONLY);
    ASSERT_GE(Reader, 0);
    char Block[65536];
    size_t Taken = 0;
    for (int Step = 0; Step < 16; Step++) {
        ssize_t Count = read(Reader, Block, sizeof Block);
        ASSERT_GT(Count, 0);
        Taken += static_cast<size_t>(Count);
        Pause(50);
    }
    EXPECT_NE(Contents(Directory + "/.stderr").find("Record With Length 5 Found!\n"),
              std::string::npos)
        << "the message waited for the end of the run";
    EXPECT_EQ(Contents(Directory + "/.stdout"), "5,abcde\r\n");
    for (ssize_t Count; (Count = read(Reader, Block, sizeof Block)) > 0;)
        Taken += static_cast<size_t>(Count);
    close(Reader);
    EXPECT_EQ(ExitCode(Child), 0);
    EXPECT_EQ(Taken, 30u * 50008);
    RemoveDirectory(Directory);
}

// A Sourcefile of some megabytes that another process cuts short or extends while the
// run is held by a Destfile FIFO nobody reads yet.
namespace {

// What insert mode with 10 4 32 makes of LetterRecords.
std::string Inserted(int First, int Count) {
    std::string Bytes;
    for (int Line = First; Line < First + Count; Line++) {
        char Letter = static_cast<char>('a' + Line % 26);
        Bytes += "1021," + std::string(10, Letter) + "    " + std::string(1007, Letter) + "\r\n";
    }
    return Bytes;
}

struct HeldRun {
    std::string Directory;
    pid_t Child;
    int Reader;
    std::string Dest;
};

// Starts the run and takes the first 64 KiB of its Destfile; the run then waits to write.
HeldRun StartHeld(const std::string &Source) {
    HeldRun Run{MakeDirectory(), -1, -1, ""};
    WriteFile(Run.Directory + "/src", Source);
    EXPECT_EQ(mkfifo((Run.Directory + "/dst").c_str(), 0600), 0);
    Run.Child = StartTool({Run.Directory, {"src", "dst", "10", "4", "32"}});
    Run.Reader = open((Run.Directory + "/dst").c_str(), O_RDONLY);
    char Block[65536];
    for (ssize_t Count; Run.Dest.size() < sizeof Block &&
                        (Count = read(Run.Reader, Block, sizeof Block - Run.Dest.size())) > 0;)
        Run.Dest.append(Block, static_cast<size_t>(Count));
    Pause(100);
    return Run;
}

int FinishHeld(HeldRun &Run) {
    char Block[65536];
    for (ssize_t Count; (Count = read(Run.Reader, Block, sizeof Block)) > 0;)
        Run.Dest.append(Block, static_cast<size_t>(Count));
    close(Run.Reader);
    return ExitCode(Run.Child);
}

} // namespace

TEST(Environment, ASourcefileCutShortUnderTheRunIsAReadError) {
    // Cut inside the records of the write the run waits in, inside those it takes next,
    // and far beyond.
    for (off_t Cut : {off_t{100000}, off_t{200000}, off_t{3000000}}) {
        HeldRun Run = StartHeld(LetterRecords(0, 4096));
        ASSERT_EQ(truncate((Run.Directory + "/src").c_str(), Cut), 0);
        SCOPED_TRACE("cut at " + std::to_string(Cut));
        int Code = FinishHeld(Run);
        ExpectFatal({Code, Run.Dest, "", Contents(Run.Directory + "/.stderr")},
                    "Error reading data file.\r\n");
        EXPECT_TRUE(Inserted(0, 4096).compare(0, Run.Dest.size(), Run.Dest) == 0)
            << "the Destfile holds what the Sourcefile never had, cut at " << Cut;
        RemoveDirectory(Run.Directory);
    }
}

TEST(Environment, ASourcefileThatGrowsUnderTheRunIsReadToItsNewEnd) {
    HeldRun Run = StartHeld(LetterRecords(0, 4096));
    int Source = open((Run.Directory + "/src").c_str(), O_WRONLY | O_APPEND);
    const std::string More = LetterRecords(4096, 100);
    ASSERT_EQ(write(Source, More.data(), More.size()), static_cast<ssize_t>(More.size()));
    close(Source);
    EXPECT_EQ(FinishHeld(Run), 0);
    EXPECT_TRUE(Run.Dest == Inserted(0, 4196)) << "the Destfile differs";
    EXPECT_NE(Contents(Run.Directory + "/.stderr").find("Updated 4196 Lines."), std::string::npos);
    RemoveDirectory(Run.Directory);
}

// A SIGBUS that another process sends is no lost page: it takes its default action.
TEST(Environment, ASigbusSentByAnotherProcessIsNoLostPage) {
    HeldRun Run = StartHeld(LetterRecords(0, 4096));
    ASSERT_EQ(kill(Run.Child, SIGBUS), 0);
    char Block[65536];
    while (read(Run.Reader, Block, sizeof Block) > 0) {
    }
    close(Run.Reader);
    int Status = -1;
    waitpid(Run.Child, &Status, 0);
    EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGBUS) << "wait status " << Status;
    RemoveDirectory(Run.Directory);
}

// A Sourcefile cut short and written back to its full size, as cp does, while the run is
// held: the run faults on a page the file no longer held, and strace holds it there (at
// the return from the fault's handler) until the file is whole again. The page read as
// zeros must still make the run a read error. Record data is copied into the buffer, so
// the write the run waits in never reads the file.
TEST(Environment, APageLostAndWrittenBackIsStillAReadError) {
    SKIP_WITHOUT_STRACE();
    std::string Source;
    std::string Whole;
    for (int Line = 0; Line < 16000; Line++) {
        char Letter = static_cast<char>('a' + Line % 26);
        Source += "300," + std::string(300, Letter) + "\r\n";
        Whole += "304," + std::string(10, Letter) + "    " + std::string(290, Letter) + "\r\n";
    }
    const std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", Source);
    ASSERT_EQ(mkfifo((Directory + "/dst").c_str(), 0600), 0);
    ToolRun Held{Directory, {"src", "dst", "10", "4", "32"}};
    Held.Wrapper = {"strace",
                    "-E",
                    "ASAN_OPTIONS=detect_leaks=0",
                    "-o",
                    "/dev/null",
                    "-e",
                    "trace=rt_sigreturn",
                    "-e",
                    "inject=rt_sigreturn:delay_enter=2000000:when=1"};
    pid_t Child = StartTool(Held);
    int Reader = open((Directory + "/dst").c_str(), O_RDONLY);
    ASSERT_GE(Reader, 0);
    std::string Dest(65536, '\0');
    ASSERT_EQ(read(Reader, Dest.data(), Dest.size()), static_cast<ssize_t>(Dest.size()));
    Pause(300);
    ASSERT_EQ(truncate((Directory + "/src").c_str(), 0), 0);
    std::thread Drain([&] {
        char Block[65536];
        for (ssize_t Count; (Count = read(Reader, Block, sizeof Block)) > 0;)
            Dest.append(Block, static_cast<size_t>(Count));
    });
    Pause(700);
    int Writer = open((Directory + "/src").c_str(), O_WRONLY);
    ASSERT_EQ(write(Writer, Source.data(), Source.size()), static_cast<ssize_t>(Source.size()));
    close(Writer);
    Drain.join();
    close(Reader);
    ExpectFatal({ExitCode(Child), Dest, "", Contents(Directory + "/.stderr")},
                "Error reading data file.\r\n");
    EXPECT_TRUE(Whole.compare(0, Dest.size(), Dest) == 0) << "the Destfile holds zeros";
    RemoveDirectory(Directory);
}

// A Sourcefile that another process holds a write lease on, as file servers do: the run
// waits until the lease is broken, and reads it.
TEST(Environment, ASourcefileUnderALeaseIsReadOnceTheLeaseIsBroken) {
    const std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", "3,abc\r\n");
    signal(SIGIO, SIG_IGN); // the notice that the lease is to be broken
    int Holder = open((Directory + "/src").c_str(), O_RDWR);
    if (fcntl(Holder, F_SETLEASE, F_WRLCK) != 0) {
        close(Holder);
        RemoveDirectory(Directory);
        GTEST_SKIP() << "no lease on this file system";
    }
    pid_t Child = StartTool({Directory, {"src", "dst", "0", "1", "65"}});
    Pause(300);
    int Status = -1;
    EXPECT_EQ(waitpid(Child, &Status, WNOHANG), 0) << "the run did not wait for the lease";
    fcntl(Holder, F_SETLEASE, F_UNLCK);
    close(Holder);
    EXPECT_EQ(ExitCode(Child), 0);
    EXPECT_EQ(Contents(Directory + "/dst"), "4,Aabc\r\n");
    RemoveDirectory(Directory);
}

// Messages and the echo go out while the run is busy with a long insertion, and while a
// slow Destfile holds it, not only when it next reads.
TEST(Environment, MessagesGoOutWhileTheRunIsBusy) {
    const std::string Source =
        "60000," + std::string(60000, 'x') + "\r\n" + Records(600, "3,abc\r\n");
    const std::string Echo = "60000," + std::string(57000, 'x') + "**TRUNCATED**\r\n";
    for (bool SlowDestfile : {false, true}) {
        SCOPED_TRACE(SlowDestfile ? "a Destfile FIFO read no further" : "a long insertion");
        const std::string Directory = MakeDirectory();
        WriteFile(Directory + "/src", Source);
        if (SlowDestfile) {
            ASSERT_EQ(mkfifo((Directory + "/dst").c_str(), 0600), 0);
        }
        pid_t Child = StartTool(
            {Directory, {"src", SlowDestfile ? "dst" : "/dev/null", "0", "1000000000", "65"}});
        int Reader = SlowDestfile ? open((Directory + "/dst").c_str(), O_RDONLY) : -1;
        Pause(600);
        EXPECT_NE(Contents(Directory + "/.stderr").find("Record Over 57000 Found!\n"),
                  std::string::npos)
            << "the message waits";
        EXPECT_EQ(Contents(Directory + "/.stdout"), Echo);
        kill(Child, SIGKILL);
        waitpid(Child, nullptr, 0);
        if (Reader >= 0)
            close(Reader);
        RemoveDirectory(Directory);
    }
}
