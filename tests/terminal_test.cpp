// What a person reads at a terminal: messages and echoed records in the order the tool
// wrote them, although both streams are buffered; and bytes of file names and of the
// Sourcefile shown, never obeyed as the terminal's commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::string Screen;
    int Code;
};

// Runs the tool in Directory with standard output and standard error on one terminal, in
// raw mode, so that every byte arrives as written.
Seen AtTerminal(const std::string &Directory, std::vector<std::string> Args) {
    std::vector<char *> Argv = {const_cast<char *>(KESTRIN_BINARY)};
    for (std::string &Word : Args)
        Argv.push_back(Word.data());
    Argv.push_back(nullptr);
    struct termios Raw;
    cfmakeraw(&Raw);
    int Terminal;
    pid_t Child = forkpty(&Terminal, nullptr, &Raw, nullptr);
    EXPECT_GE(Child, 0);
    if (Child == 0) {
        if (chdir(Directory.c_str()) == 0)
            execv(KESTRIN_BINARY, Argv.data());
        _exit(127);
    }
    Seen Result{"", -1};
    char Block[4096];
    for (ssize_t Count; (Count = read(Terminal, Block, sizeof Block)) > 0;)
        Result.Screen.append(Block, static_cast<size_t>(Count));
    int Status;
    waitpid(Child, &Status, 0);
    close(Terminal);
    Result.Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return Result;
}

std::string MakeDirectory() {
    std::string Directory = testing::TempDir() + "kestrin-tty-XXXXXX";
    EXPECT_NE(mkdtemp(Directory.data()), nullptr);
    return Directory;
}

void WriteSource(const std::string &Directory, const std::string &Bytes) {
    std::ofstream(Directory + "/src", std::ios::binary) << Bytes;
}

} // namespace

TEST(Terminal, MessagesAndEchoKeepTheirOrder) {
    std::string Directory = MakeDirectory();
    WriteSource(Directory, "1,a\r\n2,bb\r\n1,c\r\n3,ddd\r\n");
    Seen Result = AtTerminal(Directory, {"src", "dst", "0", "1", "/C"});
    std::filesystem::remove_all(Directory);
    EXPECT_EQ(Result.Screen, "Kestrin Version 2.01: 10/09\n"
                             "[Check Length Mode]\n"
                             "Checking for records that are not 1 bytes.\r\n"
                             "Using Byte Value 0.\r\n"
                             "Record With Length 2 Found!\n"
                             "2,bb\r\n"
                             "Record With Length 3 Found!\n"
                             "3,ddd\r\n"
                             "Completed.  Updated 0 Lines.\r\n"
                             "Rejected 2 Lines due to record length.\r\n");
    EXPECT_EQ(Result.Code, 0);
}

// Control characters in caret notation, bytes of no character and C1 controls as \xHH,
// in messages and in echoed records alike; the line ends the tool writes, and characters
// of other scripts, as they are.
TEST(Terminal, BytesOfNamesAndOfTheSourcefileAreShownNotObeyed) {
    struct Case {
        const char *What;
        std::string Source;
        std::vector<std::string> Args;
        std::string Shown;
    };
    const Case Cases[] = {
        {"a length field that clears the screen",
         "\x1b[2J\x1b[3J,",
         {"src", "dst", "0", "4"},
         "Inserting 4 Bytes at Offset 0.\r\nIncorrect data format <^[[2J^[[3J>\r\n"},
        {"a name that sets the terminal's title",
         "",
         {"no\x1b]0;owned\x07.unf", "dst", "0", "4"},
         "Inserting 4 Bytes at Offset 0.\r\nUnable to open source file <no^[]0;owned^G.unf>.\r\n"},
        {"a name with a C1 control, a byte of no character and a letter of another script",
         "",
         {"\xc2\x9b"
          "2J\xff\xce\xa9.unf",
          "dst", "0", "4"},
         "Inserting 4 Bytes at Offset 0.\r\n"
         "Unable to open source file <\\xc2\\x9b2J\\xff\xce\xa9.unf>.\r\n"},
        {"an echoed record that retitles and clears the terminal",
         "4,abcd\r\n16,\x1b]2;PWNED\x07\x1b[2JXY\r\n",
         {"src", "dst", "0", "4", "/C"},
         "[Check Length Mode]\nChecking for records that are not 4 bytes.\r\nUsing Byte Value "
         "0.\r\n"
         "Record With Length 16 Found!\n16,^[]2;PWNED^G^[[2JXY\r\n"
         "Completed.  Updated 0 Lines.\r\nRejected 1 Lines due to record length.\r\n"},
        {"the trace of debug mode",
         "\t3\x7f,abc\r\n",
         {"src", "dst", "0", "0", "0", "/D"},
         "[Full Debugger Enabled]\nInserting 0 Bytes at Offset 0.\r\nUsing Byte Value 0.\r\n"
         "Read <^I>.\r\nRead <3>.\r\nRead <^?>.\r\nRead <,>.\r\nConverted <^I3^?> to 3.\r\n"
         "Completed.  Updated 1 Lines.\r\n"},
    };
    for (const Case &Test : Cases) {
        std::string Directory = MakeDirectory();
        WriteSource(Directory, Test.Source);
        Seen Result = AtTerminal(Directory, Test.Args);
        std::filesystem::remove_all(Directory);
        EXPECT_EQ(Result.Screen, "Kestrin Version 2.01: 10/09\n" + Test.Shown) << Test.What;
    }
}

// Each spinner character is followed by how much of the Sourcefile has been read, and as
// many backspaces as characters written: 700 and 1407 of 1414 bytes here.
TEST(Terminal, TheSpinnerShowsHowMuchOfTheSourcefileWasRead) {
    std::string Directory = MakeDirectory();
    std::string Records;
    for (int Record = 0; Record < 202; Record++)
        Records += "3,abc\r\n";
    WriteSource(Directory, Records);
    Seen Result = AtTerminal(Directory, {"src", "dst", "0", "0"});
    std::filesystem::remove_all(Directory);
    EXPECT_EQ(Result.Screen, "Kestrin Version 2.01: 10/09\nInserting 0 Bytes at Offset 0.\r\n"
                             "- 49%\b\b\b\b\b\\ 99%\b\b\b\b\bCompleted.  Updated 202 Lines.\r\n");
    EXPECT_EQ(Result.Code, 0);
}
