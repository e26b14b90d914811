// What a neighbouring process or a slow pipe does to a run: a Destfile name swapped for
// a link to the Sourcefile while runs go on, and input or output that stalls. Nothing may
// reach the Sourcefile, and what has arrived must be shown while the run waits. Each test
// holds the tool where it needs it, and looks once the tool is there: blocked in a call,
// as /proc tells, or held by a file system of the test's own.
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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

int ExitCode(pid_t Child) {
    int Status = -1;
    waitpid(Child, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status)) << "wait status " << Status;
    return WEXITSTATUS(Status);
}

std::string Drain(int Reader) {
    std::string Bytes;
    char Block[65536];
    for (ssize_t Count; (Count = read(Reader, Block, sizeof Block)) > 0;)
        Bytes.append(Block, static_cast<size_t>(Count));
    close(Reader);
    return Bytes;
}

void WaitForFile(const std::string &Path) {
    struct stat Ignored;
    while (stat(Path.c_str(), &Ignored) != 0)
        usleep(1000);
}

const std::string Banner = "Kestrin Version 2.01: 10/09\n";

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
    int Runs = 0;
    int Status = 0;
    bool Intact = true;
    for (; Intact && Runs < 300; Runs++) {
        Status = RunTool({Directory, {"src", "dst", "0", "0"}});
        Intact =
            WIFEXITED(Status) && WEXITSTATUS(Status) <= 1 && Contents(Directory + "/src") == Source;
    }
    Done = true;
    Swapper.join();
    RemoveDirectory(Directory);
    EXPECT_TRUE(Intact) << "run " << Runs << " hit the Sourcefile; wait status " << Status;
}

// Records written into a FIFO, and then nothing for a while: the banner and the settings
// must show while the run waits for a writer to come, and the messages, the echo and the
// Destfile everything that has arrived while it waits for more.
TEST(Environment, AStalledFifoShowsWhatHasArrived) {
    const std::string Directory = MakeDirectory();
    ASSERT_EQ(mkfifo((Directory + "/fifo").c_str(), 0600), 0);
    pid_t Child = StartTool({Directory, {"fifo", "dst", "0", "3", "/C"}});
    const std::string Announced = Banner + "[Check Length Mode]\n"
                                           "Checking for records that are not 3 bytes.\r\n"
                                           "Using Byte Value 0.\r\n";
    ASSERT_TRUE(WaitUntilBlockedIn(Child, "poll"));
    EXPECT_EQ(Contents(Directory + "/.stderr"), Announced) << "waiting for a writer";
    int Writer = open((Directory + "/fifo").c_str(), O_WRONLY);
    ASSERT_GE(Writer, 0);
    const std::string First = "3,abc\r\n4,wxyz\r\n3,def\r\n";
    ASSERT_EQ(write(Writer, First.data(), First.size()), static_cast<ssize_t>(First.size()));
    ASSERT_TRUE(WaitUntilBlockedIn(Child, "read"));
    EXPECT_EQ(Contents(Directory + "/.stderr"), Announced + "Record With Length 4 Found!\n");
    EXPECT_EQ(Contents(Directory + "/.stdout"), "4,wxyz\r\n");
    EXPECT_EQ(Contents(Directory + "/dst"), "3,abc\r\n3,def\r\n");
    ASSERT_EQ(write(Writer, "3,ghi\r\n", 7), 7);
    close(Writer);
    EXPECT_EQ(ExitCode(Child), 0);
    EXPECT_EQ(Contents(Directory + "/dst"), "3,abc\r\n3,def\r\n3,ghi\r\n");
    EXPECT_EQ(Contents(Directory + "/.stderr"),
              Announced + "Record With Length 4 Found!\nCompleted.  Updated 0 Lines.\r\n"
                          "Rejected 1 Lines due to record length.\r\n");
    RemoveDirectory(Directory);
}

// Where nothing waits, the clock pushes messages out: a Sourcefile read through a file
// system that holds the run twice, at reads of its 3rd and 6th megabyte, until the test
// lets it go. After the first hold has lasted longer than the tool's interval, the next
// read of the run must take the message of the first record out, before the second hold.
TEST(Environment, MessagesGoOutOnTheClock) {
    Mounts Made{MakeDirectory(), {}};
    const std::string Control = Made.Directory + "/control";
    mkdir((Made.Directory + "/real").c_str(), 0755);
    mkdir(Control.c_str(), 0755);
    WriteFile(Made.Directory + "/real/src.unf",
              "60000," + std::string(60000, 'x') + "\r\n" + LetterRecords(0, 8192));
    if (!MountFuse(Made, "real", "m", "--hold-reads-at 3000000,6000000 --control " + Control)) {
        Unmount(Made);
        GTEST_SKIP() << "no FUSE file system can be mounted here";
    }
    pid_t Child = StartTool({Made.Directory, {"m/src.unf", "dst", "10", "4", "32"}});
    WaitForFile(Control + "/held-1");
    // At least the tool's interval, a tenth of a second; a slower machine waits longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WriteFile(Control + "/release-1", "");
    WaitForFile(Control + "/held-2");
    EXPECT_NE(Contents(Made.Directory + "/.stderr").find("Record Over 57000 Found!\n"),
              std::string::npos)
        << "the message waited for the end of the run";
    EXPECT_EQ(Contents(Made.Directory + "/.stdout").size(), 57021u) << "the echo waited";
    WriteFile(Control + "/release-2", "");
    EXPECT_EQ(ExitCode(Child), 0);
    Unmount(Made);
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
    EXPECT_TRUE(WaitUntilBlockedIn(Run.Child, "write"));
    return Run;
}

int FinishHeld(HeldRun &Run) {
    Run.Dest += Drain(Run.Reader);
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
    Drain(Run.Reader);
    int Status = -1;
    waitpid(Run.Child, &Status, 0);
    EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGBUS) << "wait status " << Status;
    RemoveDirectory(Run.Directory);
}

// A Sourcefile cut short and written back to its full size, as cp does, while the run is
// held: the run faults on a page the file no longer held, and strace, attached to it,
// holds it at the return from the fault's handler until the file is whole again and
// strace lets go. The page read as zeros must still make the run a read error. Record
// data is copied into the buffer, so the write the run waits in never reads the file.
TEST(Environment, APageLostAndWrittenBackIsStillAReadError) {
    SKIP_WITHOUT_STRACE();
    std::string Source;
    std::string Whole;
    for (int Line = 0; Line < 16000; Line++) {
        char Letter = static_cast<char>('a' + Line % 26);
        Source += "300," + std::string(300, Letter) + "\r\n";
        Whole += "304," + std::string(10, Letter) + "    " + std::string(290, Letter) + "\r\n";
    }
    HeldRun Run = StartHeld(Source);
    ToolRun Tracer{Run.Directory};
    Tracer.StdoutPath = "/dev/null";
    Tracer.StderrPath = "/dev/null";
    Tracer.ShellLine = "exec strace -p " + std::to_string(Run.Child) +
                       " -o /dev/null -e trace=rt_sigreturn"
                       " -e inject=rt_sigreturn:delay_enter=600000000:when=1";
    pid_t Strace = StartTool(Tracer);
    std::string Status;
    while (ReadFile("/proc/" + std::to_string(Run.Child) + "/status", Status) &&
           Status.find("TracerPid:\t0\n") != std::string::npos)
        usleep(1000);
    ASSERT_EQ(truncate((Run.Directory + "/src").c_str(), 0), 0);
    std::thread Drainer([&] { Run.Dest += Drain(Run.Reader); });
    ASSERT_TRUE(WaitUntilBlockedIn(Run.Child, "rt_sigreturn"));
    int Writer = open((Run.Directory + "/src").c_str(), O_WRONLY);
    ASSERT_EQ(write(Writer, Source.data(), Source.size()), static_cast<ssize_t>(Source.size()));
    close(Writer);
    kill(Strace, SIGTERM);
    waitpid(Strace, nullptr, 0);
    Drainer.join();
    ExpectFatal({ExitCode(Run.Child), Run.Dest, "", Contents(Run.Directory + "/.stderr")},
                "Error reading data file.\r\n");
    EXPECT_TRUE(Whole.compare(0, Run.Dest.size(), Run.Dest) == 0) << "the Destfile holds zeros";
    RemoveDirectory(Run.Directory);
}

// A Sourcefile that another process holds a write lease on, as file servers do: the run
// waits until the lease is broken, and reads it. The notice of the break tells the holder
// that the run has tried to open the file; what was said goes out before the run waits.
TEST(Environment, ASourcefileUnderALeaseIsReadOnceTheLeaseIsBroken) {
    const std::string Directory = MakeDirectory();
    WriteFile(Directory + "/src", "3,abc\r\n");
    ASSERT_EQ(mkfifo((Directory + "/errors").c_str(), 0600), 0);
    sigset_t Notice;
    sigemptyset(&Notice);
    sigaddset(&Notice, SIGIO);
    sigset_t Before;
    pthread_sigmask(SIG_BLOCK, &Notice, &Before);
    int Holder = open((Directory + "/src").c_str(), O_RDWR);
    if (fcntl(Holder, F_SETLEASE, F_WRLCK) != 0) {
        close(Holder);
        pthread_sigmask(SIG_SETMASK, &Before, nullptr);
        RemoveDirectory(Directory);
        GTEST_SKIP() << "no lease on this file system";
    }
    ToolRun Run{Directory, {"src", "dst", "0", "1", "65"}};
    Run.StderrPath = "errors";
    pid_t Child = StartTool(Run);
    int Errors = open((Directory + "/errors").c_str(), O_RDONLY);
    ASSERT_GE(Errors, 0);
    int Signal = 0;
    sigwait(&Notice, &Signal);
    ASSERT_TRUE(WaitUntilBlockedIn(Child, "openat"));
    char Said[64] = {};
    fcntl(Errors, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(std::string(
                  Said, static_cast<size_t>(std::max<ssize_t>(0, read(Errors, Said, sizeof Said)))),
              Banner)
        << "the banner waited for the lease";
    fcntl(Holder, F_SETLEASE, F_UNLCK);
    close(Holder);
    pthread_sigmask(SIG_SETMASK, &Before, nullptr);
    fcntl(Errors, F_SETFL, 0);
    Drain(Errors);
    EXPECT_EQ(ExitCode(Child), 0);
    EXPECT_EQ(Contents(Directory + "/dst"), "4,Aabc\r\n");
    RemoveDirectory(Directory);
}

// Messages and the echo go out before each write that may stall, not only when the run
// next reads: while a Destfile FIFO nobody reads holds the run at its first write, a few
// dozen records in, too few for the spinner (the run then goes on to the end as the FIFO
// is read); and while the run is busy with a long insertion into a device or a FIFO (it
// is ended then), where by 64 MiB written into the device it has long gone on.
TEST(Environment, MessagesGoOutBeforeAWriteThatMayStall) {
    const std::string Insertion =
        "60000," + std::string(60000, 'x') + "\r\n" + Records(600, "3,abc\r\n");
    const struct {
        const char *What;
        std::string Source;
        std::vector<std::string> Args;
        const char *Message;
        std::string Echo;
        bool ToEnd; // the FIFO read to its end, and the run with it
    } Cases[] = {
        {"a Destfile FIFO read only once the run waits",
         "5,abcde\r\n" + Records(30, "50000," + std::string(50000, 'x') + "\r\n"),
         {"src", "dst", "0", "50000", "/C"},
         "Record With Length 5 Found!\n",
         "5,abcde\r\n",
         true},
        {"a long insertion into a device",
         Insertion,
         {"src", "/dev/null", "0", "1000000000", "65"},
         "Record Over 57000 Found!\n",
         "60000," + std::string(57000, 'x') + "**TRUNCATED**\r\n",
         false},
        {"a long insertion into a Destfile FIFO read no further",
         Insertion,
         {"src", "dst", "0", "1000000000", "65"},
         "Record Over 57000 Found!\n",
         "60000," + std::string(57000, 'x') + "**TRUNCATED**\r\n",
         false},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string Directory = MakeDirectory();
        WriteFile(Directory + "/src", Case.Source);
        const bool Fifo = Case.Args[1] == "dst";
        if (Fifo) {
            ASSERT_EQ(mkfifo((Directory + "/dst").c_str(), 0600), 0);
        }
        pid_t Child = StartTool({Directory, Case.Args});
        int Reader = Fifo ? open((Directory + "/dst").c_str(), O_RDONLY) : -1;
        if (Fifo) {
            ASSERT_TRUE(WaitUntilBlockedIn(Child, "write"));
        } else {
            const std::string Io = "/proc/" + std::to_string(Child) + "/io";
            for (std::string Written;
                 ReadFile(Io, Written) &&
                 std::stoll(Written.substr(Written.find("wchar: ") + 7)) < (64ll << 20);)
                usleep(1000);
        }
        EXPECT_NE(Contents(Directory + "/.stderr").find(Case.Message), std::string::npos)
            << "the message waited";
        EXPECT_EQ(Contents(Directory + "/.stdout"), Case.Echo);
        if (Case.ToEnd) {
            EXPECT_EQ(Drain(Reader).size(), 30u * 50008);
            EXPECT_EQ(ExitCode(Child), 0);
        } else {
            kill(Child, SIGKILL);
            waitpid(Child, nullptr, 0);
            if (Reader >= 0)
                close(Reader);
        }
        RemoveDirectory(Directory);
    }
}

// A Destfile named that is no regular file is told apart from the standard streams as "-"
// is: standard error's pipe or FIFO is refused before anything is written, standard
// output's carries the Destfile alone, and a name of standard output is standard output
// whatever it is, a socket (a service manager's) included.
TEST(Environment, ADestfileThatIsAStandardStreamIsTakenAsDashIs) {
    const std::string Directory = MakeDirectory();
    const std::string Records = "3,abc\r\n57001," + std::string(57001, 'x') + "\r\n";
    WriteFile(Directory + "/src", Records);
    const std::string Refused = Banner + "Inserting 2 Bytes at Offset 0.\r\n"
                                         "Standard error is the Destination File <";
    const struct {
        const char *Line;
        std::string Got; // what the pipe or FIFO carried
        int Code;
    } Cases[] = {
        {"{ $KESTRIN src /dev/stderr 0 2 2>&1 > /dev/null; echo $? > status; } | cat > got",
         Refused + "/dev/stderr>.\r\n", 1},
        {"mkfifo ff && { cat ff > got & } && { $KESTRIN src ff 0 2 2> ff; echo $? > status; }; "
         "wait",
         Refused + "ff>.\r\n", 1},
        {"mkfifo ff && { cat ff > got & } && { $KESTRIN src ff 0 2 > ff; echo $? > status; }; "
         "wait",
         std::string("5,\0\0abc\r\n", 9), 0},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Line);
        unlink((Directory + "/ff").c_str());
        ToolRun Run{Directory};
        Run.ShellLine = Case.Line;
        RunTool(Run);
        EXPECT_EQ(Contents(Directory + "/got"), Case.Got);
        EXPECT_EQ(Contents(Directory + "/status"), std::to_string(Case.Code) + "\n");
    }
    // /dev/stdout where standard output is a socket.
    int Ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Ends), 0);
    ToolRun Run{Directory};
    Run.ShellLine = "$KESTRIN src /dev/stdout 0 2 >&" + std::to_string(Ends[1]);
    int Status = RunTool(Run);
    close(Ends[1]);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Contents(Directory + "/.stderr");
    EXPECT_EQ(Drain(Ends[0]), std::string("5,\0\0abc\r\n", 9));
    RemoveDirectory(Directory);
}

// A signal that the caller has the run ignore (nohup, a shell's background job) stays
// ignored: the run, held while it waits for a FIFO's writer, goes on to complete.
TEST(Environment, ASignalTheCallerIgnoresStaysIgnored) {
    const std::string Directory = MakeDirectory();
    ASSERT_EQ(mkfifo((Directory + "/fifo").c_str(), 0600), 0);
    for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(Signal));
        struct sigaction Ignore = {};
        struct sigaction Before = {};
        Ignore.sa_handler = SIG_IGN;
        sigaction(Signal, &Ignore, &Before);
        pid_t Child = StartTool({Directory, {"fifo", "dst", "0", "0"}});
        sigaction(Signal, &Before, nullptr);
        ASSERT_TRUE(WaitUntilBlockedIn(Child, "poll"));
        kill(Child, Signal);
        int Writer = open((Directory + "/fifo").c_str(), O_WRONLY);
        ASSERT_EQ(write(Writer, "3,abc\r\n", 7), 7);
        close(Writer);
        EXPECT_EQ(ExitCode(Child), 0);
        EXPECT_EQ(Contents(Directory + "/dst"), "3,abc\r\n");
    }
    RemoveDirectory(Directory);
}
