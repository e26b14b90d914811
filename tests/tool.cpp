/*
 * Helpers for the tool's tests. A run's command line is built from optional wrapper words, then
 * either the tool's words with the run's arguments or a shell line that finds the tool in
 * $KESTRIN. RunTool forks it in the case directory, feeds standard input through a pipe, and
 * collects standard error, and on KESTRIN_WINDOWS the default standard output, through pipes until
 * it exits, then writes them to their files. Collect reads dst, .stdout and .stderr back into a
 * ToolResult. The other helpers make and remove directories, feed FIFOs piece by piece, mount and
 * unmount file systems, and poll /proc until a process is blocked in a chosen system call.
 */
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// KESTRIN_COMMAND is split on whitespace, so its words cannot hold spaces: "a b" gives {"a", "b"}.
// Without it the command is KESTRIN_BINARY alone.
std::vector<std::string> ToolCommand() {
    const char *Command = getenv("KESTRIN_COMMAND");
    std::istringstream Words(Command != nullptr ? Command : KESTRIN_BINARY);
    std::vector<std::string> Result;
    for (std::string Word; Words >> Word;)
        Result.push_back(Word);
    return Result;
}

// GeneralPath ignores KESTRIN_COMMAND and runs KESTRIN_GENERAL_BINARY with no other words.
static std::vector<std::string> RunCommand(const ToolRun &Run) {
    if (Run.GeneralPath)
        return {KESTRIN_GENERAL_BINARY};
    return ToolCommand();
}

// Exits with 126, not 127, so a failed redirection can be told apart from a failed exec.
static void Redirect(int Descriptor, const std::string &Path, int Flags) {
    int Opened = open(Path.c_str(), Flags, 0644);
    if (Opened < 0 || dup2(Opened, Descriptor) < 0)
        _exit(126);
    close(Opened);
}

// Only async-signal-safe calls between fork and exec.
static void StartChild(const ToolRun &Run, char **Argv, int StdinPipe, int StdoutPipe,
                       int StderrPipe) {
    // Changing directory first makes relative StdoutPath, StderrPath and file arguments resolve
    // inside the case directory.
    if (chdir(Run.Directory.c_str()) != 0)
        _exit(126);
    if (StdinPipe >= 0) {
        dup2(StdinPipe, 0);
        close(StdinPipe);
    } else {
        // Without a pipe, standard input is /dev/null, so the tool never reads the test's own
        // input.
        Redirect(0, "/dev/null", O_RDONLY);
    }
    if (StdoutPipe >= 0) {
        dup2(StdoutPipe, 1);
        close(StdoutPipe);
    } else {
        Redirect(1, Run.StdoutPath, O_WRONLY | O_CREAT | O_TRUNC);
    }
    if (StderrPipe >= 0) {
        dup2(StderrPipe, 2);
        close(StderrPipe);
    } else {
        Redirect(2, Run.StderrPath, O_WRONLY | O_CREAT | O_TRUNC);
    }
    // A negative FileSizeLimit means no limit. SIGXFSZ goes back to its default action so that an
    // inherited ignore does not hide it. Soft and hard limits are equal, so the tool cannot raise
    // its own.
    if (Run.FileSizeLimit >= 0) {
        // The tool itself must turn the signal of a write past the limit into an error.
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit Limit = {static_cast<rlim_t>(Run.FileSizeLimit),
                               static_cast<rlim_t>(Run.FileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &Limit);
    }
    execvp(Argv[0], Argv);
    _exit(127);
}

// Reads the pipes until the tool has exited and they hold no more. Processes the tool
// leaves behind (Wine's services) may keep a pipe open, so the end of file is not waited
// for; once it comes on every pipe, the tool is.
static std::vector<std::string> CollectUntilExit(const std::vector<int> &Pipes, pid_t Child,
                                                 int &Status) {
    // Each round polls for up to 50 ms while the child lives, and not at all once it has exited.
    // Empty nonblocking pipes fail their read, while a read of 0 marks a pipe ended. A round that
    // read anything always runs again, so everything already written is taken before returning.
    // Once exited, the first round that reads nothing returns even with pipes still open. A Child
    // of 0 or less counts as exited, giving a single draining round.
    std::vector<std::string> Bytes(Pipes.size());
    std::vector<bool> Ended(Pipes.size(), false);
    for (int Pipe : Pipes)
        fcntl(Pipe, F_SETFL, O_NONBLOCK);
    bool Exited = Child <= 0;
    for (;;) {
        std::vector<struct pollfd> Ready;
        for (int Pipe : Pipes)
            Ready.push_back({Pipe, POLLIN, 0});
        poll(Ready.data(), Ready.size(), Exited ? 0 : 50);
        bool Read = false;
        for (size_t At = 0; At < Pipes.size(); At++) {
            char Block[65536];
            ssize_t Count = Ended[At] ? 0 : read(Pipes[At], Block, sizeof Block);
            if (Count > 0) {
                Bytes[At].append(Block, static_cast<size_t>(Count));
                Read = true;
            }
            if (Count == 0)
                Ended[At] = true;
        }
        if (Read)
            continue;
        bool AllEnded = std::find(Ended.begin(), Ended.end(), false) == Ended.end();
        // Every pipe ended before the exit was seen: a blocking wait is then short and fills
        // Status.
        if (AllEnded && !Exited)
            waitpid(Child, &Status, 0);
        if (AllEnded || Exited)
            return Bytes;
        // The exit is checked only after a round that read nothing.
        Exited = waitpid(Child, &Status, WNOHANG) == Child;
    }
}

static std::vector<std::string> CommandLine(const ToolRun &Run) {
    // Wrapper words come first, so a tracer such as strace runs the tool or the shell under it.
    std::vector<std::string> Argv = Run.Wrapper;
    std::vector<std::string> Tool = RunCommand(Run);
    if (Run.ShellLine.empty()) {
        Argv.insert(Argv.end(), Tool.begin(), Tool.end());
        Argv.insert(Argv.end(), Run.Args.begin(), Run.Args.end());
    } else {
        std::string Command;
        for (const std::string &Word : Tool)
            Command += (Command.empty() ? "" : " ") + Word;
        // Set in the test process before the fork, so the shell inherits it; it stays set for
        // later runs.
        setenv("KESTRIN", Command.c_str(), 1);
        Argv.insert(Argv.end(), {"/bin/sh", "-c", Run.ShellLine});
    }
    return Argv;
}

// The words as execvp takes them, ending in a null pointer; they must outlive it.
static std::vector<char *> ArgumentList(std::vector<std::string> &Words) {
    // The pointers point into Words' buffers, which must not change or be freed before exec.
    std::vector<char *> Pointers;
    for (std::string &Word : Words)
        Pointers.push_back(Word.data());
    Pointers.push_back(nullptr);
    return Pointers;
}

// No pipes here: standard output and error go straight to their files and the pid is returned
// unwaited, so the caller must reap it.
pid_t StartTool(const ToolRun &Run) {
    std::vector<std::string> Argv = CommandLine(Run);
    std::vector<char *> Pointers = ArgumentList(Argv);
    pid_t Child = fork();
    if (Child == 0)
        StartChild(Run, Pointers.data(), -1, -1, -1);
    EXPECT_GT(Child, 0) << "cannot start " << Argv[0];
    return Child;
}

// Standard error comes through a pipe, which no file-size limit reaches, and is written
// to its file here. So does standard output under Wine, where a file the shell opened
// tells no volume, and cannot be read again, so that the tool cannot tell it from the
// Sourcefile; its file is then written here too, but for a case's own.
int RunTool(const ToolRun &Run) {
    std::vector<std::string> Argv = CommandLine(Run);
    std::vector<char *> Pointers = ArgumentList(Argv);

    int Input[2] = {-1, -1};
    int Messages[2] = {-1, -1};
    int Records[2] = {-1, -1};
    EXPECT_EQ(pipe(Messages), 0);
    // StdoutPath must not be empty. An absolute path is kept; a relative one is joined to
    // Directory.
    const std::string StdoutPath =
        Run.StdoutPath[0] == '/' ? Run.StdoutPath : Run.Directory + "/" + Run.StdoutPath;
    // The 8 bytes from the last slash must be exactly "/.stdout": ".../d/.stdout" is piped,
    // ".../d/out" is opened by the child as usual.
    const bool PipedOutput = getenv("KESTRIN_WINDOWS") != nullptr &&
                             StdoutPath.compare(StdoutPath.rfind('/'), 8, "/.stdout") == 0;
    if (PipedOutput) {
        EXPECT_EQ(pipe(Records), 0);
    }
    if (Run.Stdin != nullptr) {
        EXPECT_EQ(pipe(Input), 0);
    }
    pid_t Child = fork();
    if (Child == 0) {
        // The child drops the ends it does not use. An open write end of Input would keep the tool
        // from ever seeing end of file.
        close(Messages[0]);
        if (Records[0] >= 0)
            close(Records[0]);
        if (Input[1] >= 0)
            close(Input[1]);
        StartChild(Run, Pointers.data(), Input[0], Records[1], Messages[1]);
    }
    EXPECT_GT(Child, 0) << "cannot start " << Argv[0];
    // The parent must close its write ends, or reads in CollectUntilExit would never return 0.
    close(Messages[1]);
    if (Records[1] >= 0)
        close(Records[1]);
    // All of Stdin is written, then closed, before any output is collected.
    if (Run.Stdin != nullptr) {
        close(Input[0]);
        const std::string &Bytes = *Run.Stdin;
        EXPECT_EQ(write(Input[1], Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
        close(Input[1]);
    }
    int Status = -1;
    std::vector<int> Pipes = {Messages[0]};
    if (PipedOutput)
        Pipes.push_back(Records[0]);
    std::vector<std::string> Written = CollectUntilExit(Pipes, Child, Status);
    for (int Pipe : Pipes)
        close(Pipe);
    // Written[0] is always standard error, since Messages[0] is first in Pipes.
    WriteFile(Run.StderrPath[0] == '/' ? Run.StderrPath : Run.Directory + "/" + Run.StderrPath,
              Written[0]);
    if (PipedOutput)
        WriteFile(StdoutPath, Written[1]);
    return Status;
}

std::string MakeDirectory() {
    std::string Template = testing::TempDir() + "kestrin-XXXXXX";
    EXPECT_NE(mkdtemp(Template.data()), nullptr);
    // mkdtemp replaced the X's in Template in place; the directory exists once this returns.
    return Template.c_str();
}

void RemoveDirectory(const std::string &Directory) {
    std::filesystem::remove_all(Directory);
}

void WriteFile(const std::string &Path, const std::string &Bytes) {
    // The temporary stream truncates or creates Path; a failure to open is not reported.
    std::ofstream(Path, std::ios::binary) << Bytes;
}

// False when Path cannot be opened, and Bytes is then left as it was, so Collect keeps empty
// fields for missing files.
bool ReadFile(const std::string &Path, std::string &Bytes) {
    std::ifstream File(Path, std::ios::binary);
    if (!File)
        return false;
    std::ostringstream Contents;
    Contents << File.rdbuf();
    Bytes = Contents.str();
    return true;
}

ToolResult Collect(const std::string &Directory, int Status) {
    // A run ended by a signal has Code -1.
    ToolResult Result{WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, "", "", ""};
    ReadFile(Directory + "/dst", Result.Dest);
    ReadFile(Directory + "/.stdout", Result.Stdout);
    ReadFile(Directory + "/.stderr", Result.Messages);
    return Result;
}

// A fatal run exits with 1, never prints the summary, and its messages end with exactly Message.
void ExpectFatal(const ToolResult &Result, const std::string &Message) {
    EXPECT_EQ(Result.Code, 1);
    EXPECT_EQ(Result.Messages.find("Completed."), std::string::npos) << "summary after a failure";
    ASSERT_GE(Result.Messages.size(), Message.size()) << Result.Messages;
    EXPECT_EQ(Result.Messages.substr(Result.Messages.size() - Message.size()), Message);
}

// Until the pipe is empty and its reader waits in a read again; false where it ended.
static bool AwaitTaken(int Writer, pid_t Reader) {
    // FIONREAD gives the bytes still in the pipe, polled every 100 microseconds. At 0 the reader
    // must also be back in read, asking for more.
    for (int Left = 1; ioctl(Writer, FIONREAD, &Left) == 0 && Left > 0;)
        usleep(100);
    return WaitUntilBlockedIn(Reader, "read");
}

void FeedFifo(const std::string &Path, const std::string &Bytes, const std::vector<size_t> &Pieces,
              pid_t Reader, bool WidePipe) {
    // Opening for writing blocks until the FIFO has a reader.
    int Writer = open(Path.c_str(), O_WRONLY);
    ASSERT_GE(Writer, 0);
    // Asks the kernel for a 1 MiB pipe so large pieces fit at once.
    if (WidePipe)
        fcntl(Writer, F_SETPIPE_SZ, 1 << 20);
    // Ignoring SIGPIPE turns a write after the reader left into a failed write instead of the
    // death of the test process. It stays ignored afterwards.
    signal(SIGPIPE, SIG_IGN);
    size_t Turn = 0;
    for (size_t At = 0; At < Bytes.size();) {
        // Pieces must not be empty; their sizes repeat in turn. With 10 bytes and {3, 4}, the
        // writes are 3, 4 and 3.
        size_t Count = std::min(Pieces[Turn++ % Pieces.size()], Bytes.size() - At);
        if (write(Writer, Bytes.data() + At, Count) != static_cast<ssize_t>(Count))
            break; // the tool stopped reading at a fatal error
        At += Count;
        // With a Reader, each piece must be taken before the next is written.
        if (Reader > 0 && !AwaitTaken(Writer, Reader))
            break;
    }
    close(Writer);
}

bool Mount(Mounts &Made, const std::string &Point, const std::string &Command) {
    std::string Path = Made.Directory + "/" + Point;
    mkdir(Path.c_str(), 0755);
    // The command runs from Made.Directory with P naming the mount point, and its errors are
    // discarded. The point is recorded only on success.
    if (system(("cd " + Made.Directory + " && P=" + Point + " && " + Command + " 2> /dev/null")
                   .c_str()) != 0)
        return false;
    Made.Points.push_back(Path);
    return true;
}

bool MountTmpfs(Mounts &Made, const std::string &Point) {
    return Mount(Made, Point, "mount -t tmpfs none $P");
}

bool MountFuse(Mounts &Made, const std::string &Real, const std::string &Point,
               const std::string &Options) {
    return Have("/usr/bin/python3") &&
           Mount(Made, Point,
                 "/usr/bin/python3 " KESTRIN_TEST_SOURCES "/fusefs.py " + Real + " $P " + Options);
}

void Unmount(Mounts &Made) {
    // Mounts go in reverse order, so a loop mount over a FUSE file goes before the FUSE mount.
    // MNT_DETACH lets a busy mount go lazily.
    for (auto Point = Made.Points.rbegin(); Point != Made.Points.rend(); ++Point)
        umount2(Point->c_str(), MNT_DETACH);
    RemoveDirectory(Made.Directory);
}

bool Have(const char *Tool) {
    return system((std::string("command -v ") + Tool + " > /dev/null").c_str()) == 0;
}

bool WaitUntilBlockedIn(pid_t Process, const std::string &Call) {
    // Unknown names wait for open or openat.
    const std::vector<long> Numbers = Call == "write"  ? std::vector<long>{SYS_write}
                                      : Call == "read" ? std::vector<long>{SYS_read}
                                      : Call == "poll" ? std::vector<long>{SYS_poll, SYS_ppoll}
                                      : Call == "rt_sigreturn"
                                          ? std::vector<long>{SYS_rt_sigreturn}
                                          : std::vector<long>{SYS_open, SYS_openat};
    const std::string Path = "/proc/" + std::to_string(Process) + "/syscall";
    for (;;) {
        std::string Now;
        // The first field of /proc/PID/syscall is the call's number only while the process is in a
        // system call. An unreadable or empty file means the process is gone.
        if (!ReadFile(Path, Now) || Now.empty())
            return false;
        if (isdigit(static_cast<unsigned char>(Now[0])) &&
            std::find(Numbers.begin(), Numbers.end(), std::stol(Now)) != Numbers.end())
            return true;
        std::string State;
        ReadFile("/proc/" + std::to_string(Process) + "/stat", State);
        // ") Z" is the zombie state after the command name, meaning the process has exited without
        // blocking.
        if (State.find(") Z") != std::string::npos)
            return false;
        usleep(1000);
    }
}

bool HasStrace() {
    return system("strace -V > /dev/null 2>&1") == 0;
}

std::string LetterRecords(int First, int Count) {
    std::string Bytes;
    for (int Line = First; Line < First + Count; Line++)
        Bytes += "1017," + std::string(1017, static_cast<char>('a' + Line % 26)) + "\r\n";
    return Bytes;
}
