// What a person reads at a terminal: messages and echoed records in the order the tool
// wrote them, although both streams are buffered; and bytes of file names and of the
// Sourcefile shown, never obeyed as the terminal's commands.
#include "tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Terminal {
    pid_t Child;
    int Screen;
    std::string Shown;
};

// Starts the tool in Directory with standard output and standard error on one terminal,
// in raw mode, so that every byte arrives as written; or standard error into the file
// ErrorsTo, in Directory, where one is named.
Terminal StartAtTerminal(const std::string &Directory, std::vector<std::string> Args,
                         const char *ErrorsTo = nullptr) {
    std::vector<char *> Argv = {const_cast<char *>(KESTRIN_BINARY)};
    for (std::string &Word : Args)
        Argv.push_back(Word.data());
    Argv.push_back(nullptr);
    struct termios Raw;
    cfmakeraw(&Raw);
    Terminal At{-1, -1, ""};
    At.Child = forkpty(&At.Screen, nullptr, &Raw, nullptr);
    EXPECT_GE(At.Child, 0);
    if (At.Child == 0) {
        if (chdir(Directory.c_str()) != 0)
            _exit(127);
        int Errors = ErrorsTo == nullptr ? 2 : open(ErrorsTo, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (Errors >= 0 && dup2(Errors, 2) == 2)
            execv(KESTRIN_BINARY, Argv.data());
        _exit(127);
    }
    return At;
}

// Takes what the terminal shows until Text has arrived, or the tool has ended.
bool ReadUntil(Terminal &At, const std::string &Text) {
    char Block[4096];
    while (At.Shown.find(Text) == std::string::npos) {
        ssize_t Count = read(At.Screen, Block, sizeof Block);
        if (Count <= 0)
            return false;
        At.Shown.append(Block, static_cast<size_t>(Count));
    }
    return true;
}

// Takes the rest of what the terminal shows, and gives the tool's wait status.
int Finish(Terminal &At) {
    char Block[4096];
    for (ssize_t Count; (Count = read(At.Screen, Block, sizeof Block)) > 0;)
        At.Shown.append(Block, static_cast<size_t>(Count));
    int Status = -1;
    waitpid(At.Child, &Status, 0);
    close(At.Screen);
    return Status;
}

struct Seen {
    std::string Screen;
    int Code;
};

Seen AtTerminal(const std::string &Directory, std::vector<std::string> Args) {
    Terminal At = StartAtTerminal(Directory, Args);
    int Status = Finish(At);
    return {At.Shown, WIFEXITED(Status) ? WEXITSTATUS(Status) : -1};
}

std::string Repeated(const std::string &Line, int Count) {
    std::string Bytes;
    for (int At = 0; At < Count; At++)
        Bytes += Line;
    return Bytes;
}

void WriteSource(const std::string &Directory, const std::string &Bytes) {
    WriteFile(Directory + "/src", Bytes);
}

} // namespace

// What a run shows at a terminal, where standard output and standard error are one:
// messages and echoed records in the order written; the spinner with the share of the
// Sourcefile read (700 and 1407 of 1414 bytes, then 100% once all is read), and as many
// backspaces as characters; control characters in caret notation, bytes of no character
// and C1 controls as \xHH, in messages and in echoed records alike; the line ends the
// tool writes, and characters of other scripts, as they are.
TEST(Terminal, RunsShowWhatTheyWroteInOrderAndNoCommand) {
    struct Case {
        const char *What;
        std::string Source;
        std::vector<std::string> Args;
        std::string Shown; // after the banner
        int Code;
    };
    const Case Cases[] = {
        {"messages and echoed records keep their order",
         "1,a\r\n2,bb\r\n1,c\r\n3,ddd\r\n",
         {"src", "dst", "0", "1", "/C"},
         "[Check Length Mode]\nChecking for records that are not 1 bytes.\r\n"
         "Using Byte Value 0.\r\nRecord With Length 2 Found!\n2,bb\r\n"
         "Record With Length 3 Found!\n3,ddd\r\nCompleted.  Updated 0 Lines.\r\n"
         "Rejected 2 Lines due to record length.\r\n",
         0},
        {"the spinner shows how much of the Sourcefile was read",
         Repeated("3,abc\r\n", 202),
         {"src", "dst", "0", "0"},
         "Inserting 0 Bytes at Offset 0.\r\n"
         "- 49%\b\b\b\b\b\\ 99%\b\b\b\b\b| 100%\b\b\b\b\b\bCompleted.  Updated 202 Lines.\r\n",
         0},
        {"a length field that clears the screen",
         "\x1b[2J\x1b[3J,",
         {"src", "dst", "0", "4"},
         "Inserting 4 Bytes at Offset 0.\r\nIncorrect data format <^[[2J^[[3J>\r\n",
         1},
        {"a name that sets the terminal's title",
         "",
         {"no\x1b]0;owned\x07.unf", "dst", "0", "4"},
         "Inserting 4 Bytes at Offset 0.\r\nUnable to open source file <no^[]0;owned^G.unf>.\r\n",
         1},
        {"a name with a C1 control, a byte of no character and a letter of another script",
         "",
         {"\xc2\x9b"
          "2J\xff\xce\xa9.unf",
          "dst", "0", "4"},
         "Inserting 4 Bytes at Offset 0.\r\n"
         "Unable to open source file <\\xc2\\x9b2J\\xff\xce\xa9.unf>.\r\n",
         1},
        {"an echoed record that retitles and clears the terminal",
         "4,abcd\r\n16,\x1b]2;PWNED\x07\x1b[2JXY\r\n",
         {"src", "dst", "0", "4", "/C"},
         "[Check Length Mode]\nChecking for records that are not 4 bytes.\r\nUsing Byte Value "
         "0.\r\n"
         "Record With Length 16 Found!\n16,^[]2;PWNED^G^[[2JXY\r\n"
         "Completed.  Updated 0 Lines.\r\nRejected 1 Lines due to record length.\r\n",
         0},
        {"a name that holds an encoded surrogate, which is no character",
         "",
         {"\xed\xa0\x80.unf", "dst", "0", "4"},
         "Inserting 4 Bytes at Offset 0.\r\n"
         "Unable to open source file <\\xed\\xa0\\x80.unf>.\r\n",
         1},
        {"the trace of debug mode",
         "\t3\x7f,abc\r\n",
         {"src", "dst", "0", "0", "0", "/D"},
         "[Full Debugger Enabled]\nInserting 0 Bytes at Offset 0.\r\nUsing Byte Value 0.\r\n"
         "Read <^I>.\r\nRead <3>.\r\nRead <^?>.\r\nRead <,>.\r\nConverted <^I3^?> to 3.\r\n"
         "Completed.  Updated 1 Lines.\r\n",
         0},
    };
    for (const Case &Test : Cases) {
        std::string Directory = MakeDirectory();
        WriteSource(Directory, Test.Source);
        Seen Result = AtTerminal(Directory, Test.Args);
        RemoveDirectory(Directory);
        EXPECT_EQ(Result.Screen, "Kestrin Version 2.01: 10/09\n" + Test.Shown) << Test.What;
        EXPECT_EQ(Result.Code, Test.Code) << Test.What;
    }
}

// Records reach a terminal shown, never raw, whichever stream takes them there: the
// Destfile, by "-" or by name, and the records left out, where standard output is the
// terminal and standard error is not.
TEST(Terminal, RecordsReachATerminalShownAsMessagesShowBytes) {
    const struct {
        const char *What;
        std::vector<std::string> Args;
        std::string Shown;
        std::string Messages; // after the banner
    } Cases[] = {
        {"a Destfile of -",
         {"src", "-", "0", "0"},
         "4,abcd\r\n16,^[]2;PWNED^G^[[2JXY\r\n",
         "Inserting 0 Bytes at Offset 0.\r\nCompleted.  Updated 2 Lines.\r\n"},
        {"a Destfile of /dev/tty, with a control byte inserted",
         {"src", "/dev/tty", "2", "1", "27"},
         "5,ab^[cd\r\n17,^[]^[2;PWNED^G^[[2JXY\r\n",
         "Inserting 1 Bytes at Offset 2.\r\nUsing Byte Value 27.\r\n"
         "Completed.  Updated 2 Lines.\r\n"},
        {"records left out",
         {"src", "dst", "0", "4", "/C"},
         "16,^[]2;PWNED^G^[[2JXY\r\n",
         "[Check Length Mode]\nChecking for records that are not 4 bytes.\r\nUsing Byte Value "
         "0.\r\nRecord With Length 16 Found!\nCompleted.  Updated 0 Lines.\r\n"
         "Rejected 1 Lines due to record length.\r\n"},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.What);
        std::string Directory = MakeDirectory();
        WriteSource(Directory, "4,abcd\r\n16,\x1b]2;PWNED\x07\x1b[2JXY\r\n");
        Terminal At = StartAtTerminal(Directory, Case.Args, "log");
        int Status = Finish(At);
        std::string Messages;
        ReadFile(Directory + "/log", Messages);
        RemoveDirectory(Directory);
        EXPECT_EQ(At.Shown, Case.Shown);
        EXPECT_EQ(Messages, "Kestrin Version 2.01: 10/09\n" + Case.Messages);
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "wait status " << Status;
    }
}

// An interrupt, while the run waits for a FIFO's writer, first ends the line the cursor
// is on, so that the shell's prompt starts a line of its own; the signal then ends the
// run as it ends any process.
TEST(Terminal, AnInterruptEndsTheLineFirst) {
    for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(Signal));
        std::string Directory = MakeDirectory();
        ASSERT_EQ(mkfifo((Directory + "/fifo").c_str(), 0600), 0);
        Terminal At = StartAtTerminal(Directory, {"fifo", "dst", "0", "4"});
        const std::string Waiting =
            "Kestrin Version 2.01: 10/09\nInserting 4 Bytes at Offset 0.\r\n";
        ASSERT_TRUE(ReadUntil(At, Waiting));
        kill(At.Child, Signal);
        int Status = Finish(At);
        RemoveDirectory(Directory);
        EXPECT_EQ(At.Shown, Waiting + "\n");
        EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == Signal) << "wait status " << Status;
    }
}

// A Sourcefile that another process extends while the run is held by a Destfile FIFO
// nobody reads yet: the run reads on to its new end, and the share read never shows
// more than 100%.
TEST(Terminal, ThePerCentReadStopsAt100) {
    std::string Directory = MakeDirectory();
    WriteSource(Directory, LetterRecords(0, 1024));
    ASSERT_EQ(mkfifo((Directory + "/dst").c_str(), 0600), 0);
    Terminal At = StartAtTerminal(Directory, {"src", "dst", "0", "0"});
    int Reader = open((Directory + "/dst").c_str(), O_RDONLY);
    ASSERT_GE(Reader, 0);
    ASSERT_TRUE(ReadUntil(At, "- ")) << "no progress shown";
    ASSERT_TRUE(WaitUntilBlockedIn(At.Child, "write"));
    int Source = open((Directory + "/src").c_str(), O_WRONLY | O_APPEND);
    const std::string More = LetterRecords(1024, 1024);
    ASSERT_EQ(write(Source, More.data(), More.size()), static_cast<ssize_t>(More.size()));
    close(Source);
    char Block[65536];
    size_t Taken = 0;
    for (ssize_t Count; (Count = read(Reader, Block, sizeof Block)) > 0;)
        Taken += static_cast<size_t>(Count);
    close(Reader);
    int Status = Finish(At);
    RemoveDirectory(Directory);
    EXPECT_EQ(Taken, 2048u * 1024);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "wait status " << Status;
    EXPECT_NE(At.Shown.find("100%"), std::string::npos) << At.Shown;
    for (size_t At100 = At.Shown.find("%"); At100 != std::string::npos;
         At100 = At.Shown.find("%", At100 + 1)) {
        size_t Digits = At.Shown.find_last_not_of("0123456789", At100 - 1) + 1;
        EXPECT_LE(std::stoi(At.Shown.substr(Digits, At100 - Digits)), 100) << At.Shown;
    }
}
