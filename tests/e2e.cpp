// Runs the cases of a table file against the real binary. Each case runs in a fresh
// directory holding its files; the Destfile, standard output, standard error and the
// exit status are compared byte for byte, and the Sourcefile must come out unchanged.
//
// The format of a case is described at the head of the table.
#include <gtest/gtest.h>

#include "tool.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// One case of the table: Name is the value of its "case" key, Line the table line where that key
// stands, and Fields holds each key's value, the values of a key given on several lines joined end
// to end.
struct Case {
    std::string Name;
    int Line;
    std::map<std::string, std::string> Fields;
};

// Declared ahead because ParseUnit and ParseValue call each other when a repetition takes a
// bracketed group.
static size_t ParseValue(const std::string &Text, size_t At, std::string &Into, bool InGroup);

// Appends the bytes of one unit at At to Into and returns the index just past it. A byte other
// than a backslash stands for itself; a backslash starts an escape, so "\x0a" appends the byte
// 0x0a and returns At + 4.
static size_t ParseUnit(const std::string &Text, size_t At, std::string &Into) {
    if (Text[At] != '\\') {
        Into += Text[At];
        return At + 1;
    }
    // Text.at throws std::out_of_range for a backslash that ends the text, instead of reading past
    // it.
    char Kind = Text.at(At + 1);
    switch (Kind) {
    case 'r':
        Into += '\r';
        return At + 2;
    case 'n':
        Into += '\n';
        return At + 2;
    case 't':
        Into += '\t';
        return At + 2;
    case 'b':
        Into += '\b';
        return At + 2;
    case '0':
        Into += '\0';
        return At + 2;
    case 'x':
        // Exactly two hex digits are read, whatever follows them.
        Into += static_cast<char>(std::stoi(Text.substr(At + 2, 2), nullptr, 16));
        return At + 4;
    // A repetition "\(N)" is followed either by one unit or by a "[...]" group, which is parsed
    // once and appended N times. "\(3)ab" appends "aaa" and leaves 'b' as the next unit, and
    // "\(2)[ab]" appends "abab". A count of 0 appends nothing but still consumes what it repeats.
    case '(': {
        // The search starts at the backslash, so the first ')' after it closes the count.
        size_t Close = Text.find(')', At);
        long Count = std::stol(Text.substr(At + 2, Close - At - 2));
        std::string Once;
        size_t Next = Text.at(Close + 1) == '[' ? ParseValue(Text, Close + 2, Once, true)
                                                : ParseUnit(Text, Close + 1, Once);
        for (long Time = 0; Time < Count; Time++)
            Into += Once;
        return Next;
    }
    // Any other escaped character stands for itself, so "\\" gives a backslash and "\]" a bracket
    // that does not close a group.
    default:
        Into += Kind;
        return At + 2;
    }
}

// Reads units up to the end of the text, or up to the "]" that closes a group.
static size_t ParseValue(const std::string &Text, size_t At, std::string &Into, bool InGroup) {
    while (At < Text.size()) {
        // Only an unescaped "]" closes a group, because ParseUnit consumes escaped ones. Outside a
        // group a "]" is an ordinary byte.
        if (InGroup && Text[At] == ']')
            return At + 1;
        At = ParseUnit(Text, At, Into);
    }
    return At;
}

static std::string Unescape(const std::string &Text) {
    std::string Bytes;
    ParseValue(Text, 0, Bytes, false);
    return Bytes;
}

// Makes byte strings readable in a failed comparison. Each newline becomes "\n" followed by a real
// line break, so the report breaks where the bytes do. Other control bytes and non-ASCII bytes
// become "\xHH", so a tab shows as "\x09".
static std::string Escape(const std::string &Bytes) {
    std::string Text;
    for (unsigned char Byte : Bytes) {
        if (Byte == '\r')
            Text += "\\r";
        else if (Byte == '\n')
            Text += "\\n\n";
        else if (Byte == '\\')
            Text += "\\\\";
        else if (Byte < 0x20 || Byte >= 0x7f) {
            char Hex[8];
            snprintf(Hex, sizeof Hex, "\\x%02x", Byte);
            Text += Hex;
        } else
            Text += static_cast<char>(Byte);
    }
    return Text;
}

// Maps each byte that is not a letter or digit to '_', so "a-b" and "a b" give the same name. That
// is why Collect compares names after this mapping.
static std::string CaseName(const std::string &Words) {
    std::string Name;
    for (char Letter : Words)
        Name += isalnum(static_cast<unsigned char>(Letter)) ? Letter : '_';
    return Name;
}

// Every case must have a name of its own, or one would hide another.
static void Collect(std::vector<Case> &Cases, const Case &Current) {
    for (const Case &Before : Cases) {
        if (CaseName(Before.Name) == CaseName(Current.Name)) {
            fprintf(stderr, "%s:%d: case name already taken at line %d: %s\n", KESTRIN_CASES,
                    Current.Line, Before.Line, Current.Name.c_str());
            // Exit status 2 stops the test binary before any case runs, since the table is read
            // while tests are registered.
            exit(2);
        }
    }
    Cases.push_back(Current);
}

// The keys the table's head describes; any other is a slip that would drop a check.
static bool KnownKey(const std::string &Key) {
    static const char *const Keys[] = {
        "case",          "args",      "shell",          "cd",
        "names",         "source",    "dest-before",    "bystander",
        "stdin",         "link",      "hardlink",       "stdout-file",
        "dest",          "messages",  "stderr",         "stdout",
        "status",        "unix-only", "windows-stdout", "windows-messages",
        "windows-status"};
    for (const char *Known : Keys) {
        if (Key == Known)
            return true;
    }
    return false;
}

static std::vector<Case> ReadCases(const char *Path) {
    std::vector<Case> Cases;
    std::ifstream File(Path);
    std::string Line;
    Case Current{"", 0, {}};
    // Number counts every line from 1, comment lines and blank lines included, so Line and the
    // messages point into the file as it stands.
    for (int Number = 1; std::getline(File, Line); Number++) {
        // A blank line ends a case. Fields gathered without a "case" key are dropped.
        if (Line.empty()) {
            if (!Current.Name.empty())
                Collect(Cases, Current);
            Current = Case{"", 0, {}};
            continue;
        }
        if (Line[0] == '#')
            continue;
        size_t Colon = Line.find(':');
        std::string Key = Line.substr(0, Colon);
        // The value begins two bytes after the colon, past the colon and one space. "args: a b"
        // gives Key "args" and Value "a b", and "args:" alone gives an empty value.
        std::string Value = Colon + 1 < Line.size() ? Line.substr(Colon + 2) : "";
        if (!KnownKey(Key)) {
            fprintf(stderr, "%s:%d: no such key: %s\n", KESTRIN_CASES, Number, Key.c_str());
            exit(2);
        }
        if (Key == "case") {
            Current.Name = Value;
            Current.Line = Number;
        }
        // Appending lets a long value span several lines with the same key; "case" is stored here
        // too.
        Current.Fields[Key] += Value;
    }
    // The last case needs no blank line after it.
    if (!Current.Name.empty())
        Collect(Cases, Current);
    return Cases;
}

static std::vector<std::string> Words(const std::string &Text) {
    std::vector<std::string> Result;
    std::istringstream Stream(Text);
    // Text is split on whitespace before it is unescaped, so a space inside a word must be written
    // "\x20".
    for (std::string Word; Stream >> Word;)
        Result.push_back(Unescape(Word));
    return Result;
}

// With KESTRIN_WINDOWS set the tool is the Windows build, whose standard error is a
// text stream that turns each LF into CR LF.
static bool WindowsBuild() {
    return getenv("KESTRIN_WINDOWS") != nullptr;
}

static std::string AsTextStream(const std::string &Bytes) {
    std::string Text;
    for (char Byte : Bytes) {
        if (Byte == '\n')
            Text += '\r';
        Text += Byte;
    }
    return Text;
}

// The value of Key, or for the Windows build that of windows-Key where the case has one.
static std::string Expected(const std::map<std::string, std::string> &Fields,
                            const std::string &Key) {
    if (WindowsBuild() && Fields.count("windows-" + Key))
        return Unescape(Fields.at("windows-" + Key));
    // A key the case lacks expects empty bytes, so an absent "stdout" requires empty output.
    return Fields.count(Key) ? Unescape(Fields.at(Key)) : "";
}

static void ExpectFile(const std::string &Path, const std::string &Expected, const char *What) {
    std::string Actual;
    // An ASSERT inside a helper returns only from the helper, so the test still goes on to its
    // other checks.
    ASSERT_TRUE(ReadFile(Path, Actual)) << What << " is missing";
    EXPECT_EQ(Escape(Actual), Escape(Expected)) << What << " differs";
}

// Names the case, not its bytes, in the report of a failed test.
static void PrintTo(const Case &Test, std::ostream *Stream) {
    *Stream << Test.Name;
}

// The first line of standard error, written before anything else.
static const std::string Banner = "Kestrin Version 2.01: 10/09\n";

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, Case) {
    const Case &Test = GetParam();
    SCOPED_TRACE(std::string(KESTRIN_CASES) + ":" + std::to_string(Test.Line) + ": " + Test.Name);
    if (WindowsBuild() && Test.Fields.count("unix-only"))
        GTEST_SKIP() << "unix-only: " << Test.Fields.at("unix-only");
    const std::string Directory = MakeDirectory();
    const std::map<std::string, std::string> &Fields = Test.Fields;
    std::string Here = Directory;
    if (Fields.count("cd")) {
        Here += "/" + Fields.at("cd");
        // mkdir is not recursive, so "cd" names a single new folder. The tool runs there while
        // .stdout and .stderr stay in Directory.
        ASSERT_EQ(mkdir(Here.c_str(), 0755), 0);
    }
    // A "names" value must hold at least two words: the Sourcefile, then the Destfile.
    std::vector<std::string> Names =
        Fields.count("names") ? Words(Fields.at("names")) : std::vector<std::string>{"src", "dst"};
    const std::string SourcePath = Here + "/" + Names[0];
    const std::string DestPath = Here + "/" + Names[1];
    // Names may lie in folders of their own.
    std::filesystem::create_directories(std::filesystem::path(SourcePath).parent_path());
    std::filesystem::create_directories(std::filesystem::path(DestPath).parent_path());
    if (Fields.count("source"))
        WriteFile(SourcePath, Unescape(Fields.at("source")));
    if (Fields.count("dest-before"))
        WriteFile(DestPath, Unescape(Fields.at("dest-before")));
    std::vector<std::string> Bystander;
    if (Fields.count("bystander")) {
        Bystander = Words(Fields.at("bystander"));
        // First word is the file name, second its contents, already unescaped by Words; it is
        // checked unchanged after the run.
        WriteFile(Here + "/" + Bystander[0], Bystander[1]);
    }
    if (Fields.count("link")) {
        std::vector<std::string> Link = Words(Fields.at("link"));
        // The link target is written as given, so it resolves relative to the link's folder. For
        // "hardlink" the second word must already exist.
        ASSERT_EQ(symlink(Link[1].c_str(), (Here + "/" + Link[0]).c_str()), 0);
    }
    if (Fields.count("hardlink")) {
        std::vector<std::string> Link = Words(Fields.at("hardlink"));
        ASSERT_EQ(link((Here + "/" + Link[1]).c_str(), (Here + "/" + Link[0]).c_str()), 0);
    }

    std::string Stdin = Fields.count("stdin") ? Unescape(Fields.at("stdin")) : "";
    std::string StdoutPath =
        Fields.count("stdout-file") ? Fields.at("stdout-file") : Directory + "/.stdout";
    ToolRun Run{Here};
    // A null pointer tells "no stdin key" apart from an empty one.
    Run.Stdin = Fields.count("stdin") ? &Stdin : nullptr;
    Run.StdoutPath = StdoutPath;
    Run.StderrPath = Directory + "/.stderr";
    // "shell" wins over "args"; a case with neither throws from Fields.at.
    if (Fields.count("shell"))
        Run.ShellLine = Fields.at("shell");
    else
        Run.Args = Words(Fields.at("args"));
    int Status = RunTool(Run);

    // Asserted, because a tool ended by a signal has no exit status to compare.
    ASSERT_TRUE(WIFEXITED(Status)) << "the tool did not exit normally: wait status " << Status;
    // Each case needs "status", or "windows-status" on the Windows build, since std::stoi throws
    // on the empty string Expected returns for a missing key.
    EXPECT_EQ(WEXITSTATUS(Status), std::stoi(Expected(Fields, "status")));
    if (Fields.count("source"))
        ExpectFile(SourcePath, Unescape(Fields.at("source")), "the Sourcefile");
    if (Fields.count("dest")) {
        ExpectFile(DestPath, Expected(Fields, "dest"), "the Destfile");
    } else {
        struct stat Ignored;
        // lstat, so even a dangling link left at the Destfile name counts as created.
        EXPECT_NE(lstat(DestPath.c_str(), &Ignored), 0) << "a Destfile was created";
    }
    if (!Bystander.empty())
        ExpectFile(Here + "/" + Bystander[0], Bystander[1], "the bystander");
    if (!Fields.count("stdout-file"))
        ExpectFile(Directory + "/.stdout", Expected(Fields, "stdout"), "standard output");
    // "messages" lists what follows the banner; without it "stderr" must give the whole of
    // standard error.
    std::string Messages = Fields.count("messages") ? Banner + Expected(Fields, "messages")
                                                    : Unescape(Fields.at("stderr"));
    ExpectFile(Directory + "/.stderr", WindowsBuild() ? AsTextStream(Messages) : Messages,
               "standard error");
    // Reached only when no ASSERT has ended the test, so a case that stops early keeps its
    // directory.
    RemoveDirectory(Directory);
}

static std::string ParamName(const testing::TestParamInfo<Case> &Info) {
    // Collect has already made these names unique, so no two cases share a test name.
    return CaseName(Info.param.Name);
}

// ReadCases runs when the suite is registered, before any test starts.
INSTANTIATE_TEST_SUITE_P(Kestrin, Table, testing::ValuesIn(ReadCases(KESTRIN_CASES)), ParamName);
