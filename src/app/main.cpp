// kestrin: inserts NumBytes bytes of Value at Offset of every record of a UNF file,
// removes them (/R), or keeps only the records of NumBytes bytes (/C).
#include "platform.h"
#include "unf.h"

#include <cstring>

static void Usage() {
    Say("\nUsage: KESTRIN <Sourcefile> <Destfile> <Offset> <NumBytes> [<Value>|/R] "
        "[/C]\n\n");
    Say("    This utility adds bytes to a UNF file at the stated position.\n");
    Say("    <Sourcefile> is the source UNF filename.\n");
    Say("    <Destfile> is the destination file to be created.\n");
    Say("    <Offset> is the Byte Offset within the Btrieve Record.\n");
    Say("    <NumBytes> is the number of bytes to insert.\n");
    Say("    <Value> is the byte value to insert in decimal. (Default=0)\n");
    Say("            Use /R to remove the specified bytes.\n");
    Say("    Use /C to Check Only a UNF for non-NumBytes records.\n");
    ExitRun(1);
}

static bool IsOption(const char *Argument, char Letter) {
    return (Argument[0] == '/' || Argument[0] == '-') && (Argument[1] | 0x20) == Letter &&
           Argument[2] == '\0';
}

static int ArgumentCount;
static char **Arguments;

// Options stand from the fifth argument on; /R counts only in the fifth place, the
// place of Value, and is announced once for every option seen while it stands there.
// Walked twice, to the same settings: silently first, since the checks of the files need
// the settings, and aloud once the files are checked, since the announcements are
// messages, which may not go out before.
static void ReadOptions(bool Aloud) {
    bool Remove = ArgumentCount > 5 && Arguments[5][0] == '/' && IsOption(Arguments[5], 'r');
    for (int At = 5; At < ArgumentCount; At++) {
        if (Arguments[At][0] != '/' && Arguments[At][0] != '-')
            continue;
        if (IsOption(Arguments[At], 'd')) {
            Settings.DebugMode = true;
            if (Aloud)
                Say("[Full Debugger Enabled]\n");
        }
        if (IsOption(Arguments[At], 'c')) {
            Settings.CheckMode = true;
            if (Aloud)
                Say("[Check Length Mode]\n");
        }
        if (IsOption(Arguments[At], 's')) {
            Settings.StrictMode = true;
            if (Aloud)
                Say("[Strict Mode]\n");
        }
        if (IsOption(Arguments[At], 'n')) {
            Settings.NoSyncMode = true;
            if (Aloud)
                Say("[No Sync Mode]\n");
        }
        if (Remove) {
            Settings.RemoveMode = true;
            if (Aloud)
                Say("[Removing Bytes Mode]\n");
        }
    }
}

static void ReadSettings() {
    ReadOptions(false);
    Settings.Offset = ConvertDecimal(Arguments[3]);
    Settings.NumBytes = ConvertDecimal(Arguments[4]);
    if (ArgumentCount > 5)
        Settings.Value = static_cast<uint8_t>(ConvertDecimal(Arguments[5]));
}

// The settings are announced only once the files are open and proved to be none of the
// standard streams' own, so that no message can land in them, however many options
// there are.
static void Announce() {
    ReadOptions(true);
    if (Settings.CheckMode)
        Say("Checking for records that are not %d bytes.\r\n", Settings.NumBytes);
    else
        Say("Inserting %d Bytes at Offset %d.\r\n", Settings.NumBytes, Settings.Offset);
    if (ArgumentCount > 5)
        Say("Using Byte Value %d.\r\n", Settings.Value);
}

// A run refused before its settings were announced says them first, in their order.
[[noreturn]] static void Refuse(const char *Format, const char *Name) {
    Announce();
    Fail(Format, Name);
}

[[noreturn]] static void RefuseDest() {
    Refuse("Unable to open Destination File <%s>.\r\n", DestName);
}

// Refuses the run where two files are one, or where nothing proves them two, each with
// its message about Name.
static void RefuseUnlessApart(Sameness Verdict, const char *OneFile, const char *NotToldApart,
                              const char *Name) {
    if (Verdict == Same)
        Refuse(OneFile, Name);
    if (Verdict == Unproven)
        Refuse(NotToldApart, Name);
}

// The Destfile against the Sourcefile: a regular file by identity or bytes, a pipe,
// terminal or device by device and inode. Standard output as the Destfile that is a
// regular file was refused already with the standard streams.
static void CheckDestAgainstSource(int File) {
    RefuseUnlessApart(CompareFiles(File, Source),
                      "Source and Destination are the same file <%s>.\r\n",
                      "Destination File <%s> cannot be told apart from the source file: name "
                      "another file, or remove it first.\r\n",
                      DestName);
}

// Nothing is ever written into the file being read, through any stream: where standard
// error may be that file, even the messages are dropped. So nothing is said before this.
static void CheckStandardStreams(const char *SourceName) {
    if (CompareRegularFiles(2, Source) != NotSame)
        FailUnheard();
    RefuseUnlessApart(CompareRegularFiles(1, Source),
                      "Standard output is the source file <%s>.\r\n",
                      "Standard output cannot be told apart from the source file <%s>: send "
                      "it to another file, or remove that file first.\r\n",
                      SourceName);
}

// "-" is standard input; a file of that name is named "./-". The Sourcefile is only
// read, so it is opened before the settings are refused: the refusal is a message too.
static void OpenSource(const char *SourceName) {
    bool Opened = OpenSourceFile(SourceName);
    if (Opened)
        CheckStandardStreams(SourceName);
    if (!Settings.CheckMode && (Settings.Offset < 0 || Settings.NumBytes < 0))
        Refuse("Offset and NumBytes must not be negative.\r\n", SourceName);
    if (!Opened)
        Refuse("Unable to open source file <%s>.\r\n", SourceName);
    PrepareSource();
}

// A pipe, FIFO, socket or terminal: what it carries is the Destfile's alone where it is
// one. A device such as /dev/null is no such stream: what it takes is shared harmlessly.
static bool IsStream(int File) {
    return IsPipe(File) || IsTerminal(File);
}

// Strict mode leaves a regular Destfile as it is until the run is complete, and makes
// none until then: a new file takes its place at the end.
static void ReplaceDestAtEnd() {
    switch (ReplaceDestinationAtEnd()) {
    case NewFileMade:
        return;
    case DestHasOtherNames:
        Refuse("Destination File <%s> has other names (hard links), which a strict run would "
               "leave with the old records: name another file, or run without /S.\r\n",
               DestName);
    case NoNewFileThere:
        Refuse("No new file can be made beside Destination File <%s>, which a strict run needs "
               "to replace it whole: name a file in a folder you may write to.\r\n",
               DestName);
    case DestUnreachable:
        RefuseDest();
    }
}

// The Destfile is opened only once the Sourcefile is open, and truncated only once the
// opened file itself proved to be neither the Sourcefile nor where standard output or
// standard error go: a refused run changes no file, even if its name is swapped meanwhile.
// Where standard error may go into it, the run ends without a word, as for the Sourcefile.
// A pipe, FIFO, socket or terminal that standard error goes to is refused as for "-". A
// file the run made itself is no other file, and empty; in strict mode a name no file
// has yet is no file to check.
static void CheckDestFile() {
    int File = DestinationFile();
    if (File >= 0 && !DestinationCreated()) {
        Sameness Errors = IsRegularFile(File) || IsStream(File) ? CompareFiles(File, 2) : NotSame;
        if (Errors != NotSame && IsRegularFile(File))
            FailUnheard();
        if (Errors != NotSame)
            Refuse("Standard error is the Destination File <%s>.\r\n", DestName);
        CheckDestAgainstSource(File);
        RefuseUnlessApart(CompareRegularFiles(File, 1),
                          "Standard output is the Destination File <%s>.\r\n",
                          "Standard output cannot be told apart from the Destination File <%s>: "
                          "send it to another file, or name another Destfile.\r\n",
                          DestName);
    }
    if (Settings.StrictMode && (File < 0 || IsRegularFile(File)))
        ReplaceDestAtEnd();
    else if (IsRegularFile(File) && !DestinationCreated() && !TruncateFile(File))
        RefuseDest();
}

// Standard output as it stands, never truncated, carries the Destfile.
static void CheckDestStandardOutput() {
    int File = DestinationFile();
    if (IsDirectory(File))
        RefuseDest();
    if (CompareFiles(File, 2) != NotSame)
        Refuse("Standard error is the Destination File <%s>.\r\n", DestName);
    CheckDestAgainstSource(File);
}

// "-", and the names by which a process reaches its own standard output, whatever that
// is (a socket cannot be opened by name).
static bool NamesStandardOutput(const char *Name) {
    return strcmp(Name, "-") == 0 || strcmp(Name, "/dev/stdout") == 0 ||
           strcmp(Name, "/dev/fd/1") == 0 || strcmp(Name, "/proc/self/fd/1") == 0;
}

// Standard output is the Destfile where it is named, and where a pipe, FIFO, socket or
// terminal named is where standard output goes: it then carries the Destfile alone.
static void OpenDest() {
    FlushBeforeWaiting();
    bool Standard = NamesStandardOutput(DestName);
    if (!Standard) {
        if (!OpenDestination(DestName))
            RefuseDest();
        int File = DestinationFile();
        Standard = File >= 0 && IsStream(File) && SameObject(File, 1);
    }
    if (Standard) {
        DestinationIsStandardOutput();
        CheckDestStandardOutput();
    } else {
        CheckDestFile();
    }
}

void ConvertRecords() {
    while (!SourceAtEnd()) {
        ProgressTick();
        // The passes after this one tick without a spinner character up to the next.
        size_t Taken = TakeUsualRecords(1 + QuietTicks());
        if (Taken > 0) {
            SkipRecords(Taken);
            SkipTicks(Taken - 1);
            continue;
        }
        BeginRecord();
        LengthResult Result = ReadLengthText();
        if (Result == EndOfInput)
            break;
        if (Result == FormatError) {
            Say("Incorrect data format <%s>\r\n", LengthText);
            FailAtRecord();
        }
        HandleRecord();
        ConsumeLineEnd();
    }
}

// The Destfile and standard output are flushed, put on the disk and checked before the
// summary, so a summary is printed only for output that was really written and kept.
static void CloseFiles() {
    CloseSource();
    CloseOutput(ProgressTurn);
}

static void Summarize() {
    Say("Completed.  Updated %lu Lines.\r\n", UpdatedCount);
    if (RejectedCount > 0)
        Say("Rejected %lu Lines due to record length.\r\n", RejectedCount);
}

int Run(int Count, char **Words) {
    ArgumentCount = Count;
    Arguments = Words;
    PrepareMessages();
    Say("Kestrin Version 2.01: 10/09\n");
    if (ArgumentCount < 5)
        Usage();
    ReadSettings();
    DestName = Arguments[2];
    OpenSource(Arguments[1]);
    OpenDest();
    ReleaseStandardStreams();
    ChooseWhatIsSynced();
    Announce();
    // What was said goes out before the run may wait for a FIFO's writer.
    FlushBeforeWaiting();
    AwaitWriter(Source);
    PrepareUsualRecords();
    ConvertRecords();
    FinishRun();
}

void FinishRun() {
    ProgressDone();
    CloseFiles();
    Summarize();
    // A strict check that left records out says so in its status.
    ExitRun(Settings.StrictMode && Settings.CheckMode && RejectedCount > 0 ? 2 : 0);
}
