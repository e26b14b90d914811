// Running the tool under test as a separate process, with its files in a directory of
// the test's own, and what the tests share to look at a run.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ToolRun {
    std::string Directory;              // the tool runs here; names in Args are relative to it
    std::vector<std::string> Args{};    // after the command that starts the tool
    const std::string *Stdin = nullptr; // fed through a pipe; null for /dev/null
    std::string StdoutPath = ".stdout"; // relative to Directory, or absolute
    std::string StderrPath = ".stderr";
    long long FileSizeLimit = -1;       // for every file the tool writes; negative for none
    std::vector<std::string> Wrapper{}; // a command that runs the tool, such as strace
    // When set, run by /bin/sh in place of Args, with the tool's command in $KESTRIN.
    std::string ShellLine{};
    // The build of the tool whose fast path is switched off, which states each rule.
    bool GeneralPath = false;
};

// The command that starts the tool: KESTRIN_COMMAND (such as "wine64 kestrin.exe") when
// set, otherwise the binary of this build.
std::vector<std::string> ToolCommand();

// Runs the tool and gives its wait status.
int RunTool(const ToolRun &Run);
// Starts the tool with standard error going to its file, and gives its process ID;
// Stdin must be null.
pid_t StartTool(const ToolRun &Run);

// What a run left in its directory: its exit status (-1 where a signal ended it), and the
// bytes of dst, standard output and standard error.
struct ToolResult {
    int Code;
    std::string Dest;
    std::string Stdout;
    std::string Messages;
};
ToolResult Collect(const std::string &Directory, int Status);

// A fatal error: status 1, the message last, and no summary.
void ExpectFatal(const ToolResult &Result, const std::string &Message);

// Writes Bytes into the FIFO at Path, in pieces of the sizes given in turn, and closes it;
// stops where the reader has gone. Where the Reader's process is given, each piece is
// written only once the last was taken and the reader waits in a read again, so that no
// two pieces arrive in one read. A FIFO widened to hold more than a block lets one read
// fill the tool's whole block.
void FeedFifo(const std::string &Path, const std::string &Bytes, const std::vector<size_t> &Pieces,
              pid_t Reader = 0, bool WidePipe = false);

// Mount points made below Directory, unmounted last first.
struct Mounts {
    std::string Directory;
    std::vector<std::string> Points;
};
// Mounts at Point (made below the directory, where the shell command runs and names it
// $P); false where it cannot.
bool Mount(Mounts &Made, const std::string &Point, const std::string &Command);
bool MountTmpfs(Mounts &Made, const std::string &Point);
// The folder Real seen at Point through tests/fusefs.py, with its Options.
bool MountFuse(Mounts &Made, const std::string &Real, const std::string &Point,
               const std::string &Options);
// Unmounts them and removes the directory.
void Unmount(Mounts &Made);
bool Have(const char *Tool);

// Waits until the process is blocked in the system call named ("write", "read", "poll",
// "rt_sigreturn", "openat"), as /proc tells: the event a test holds the tool at. False
// where the process ended first.
bool WaitUntilBlockedIn(pid_t Process, const std::string &Call);

bool HasStrace();
#define SKIP_WITHOUT_STRACE()                                                                      \
    do {                                                                                           \
        if (!HasStrace())                                                                          \
            GTEST_SKIP() << "needs strace";                                                        \
    } while (0)

std::string MakeDirectory();
void RemoveDirectory(const std::string &Directory);
void WriteFile(const std::string &Path, const std::string &Bytes);
bool ReadFile(const std::string &Path, std::string &Bytes);

// Record lines of 1 KiB, each of one letter, the letters in turn from the Line-th: zeros
// or stale bytes cannot pass for them.
std::string LetterRecords(int First, int Count);
