// Running the tool under test as a separate process, with its files in a directory of
// the test's own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ToolRun {
    std::string Directory;         // the tool runs here; names in Args are relative to it
    std::vector<std::string> Args; // after the command that starts the tool
    const std::string *Stdin;      // fed through a pipe; null for /dev/null
    std::string StdoutPath;        // relative to Directory, or absolute
    std::string StderrPath;
    long long FileSizeLimit; // for every file the tool writes; negative for none
    std::vector<std::string> Wrapper; // a command that runs the tool, such as strace
    // When set, run by /bin/sh in place of Args, with the tool's command in $KESTRIN.
    std::string ShellLine;
};

// The command that starts the tool: KESTRIN_COMMAND (such as "wine64 kestrin.exe") when
// set, otherwise the binary of this build.
std::vector<std::string> ToolCommand();

// Runs the tool and gives its wait status.
int RunTool(const ToolRun &Run);
// Starts the tool with standard error going to its file, and gives its process ID;
// Stdin must be null.
pid_t StartTool(const ToolRun &Run);

std::string MakeDirectory();
void RemoveDirectory(const std::string &Directory);
void WriteFile(const std::string &Path, const std::string &Bytes);
bool ReadFile(const std::string &Path, std::string &Bytes);

// Record lines of 1 KiB, each of one letter, the letters in turn from the Line-th: zeros
// or stale bytes cannot pass for them.
std::string LetterRecords(int First, int Count);
