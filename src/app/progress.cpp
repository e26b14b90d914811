// The spinner on standard error: one more character every 101 passes of the run loop (a
// pass a record, and one more that finds the end), each followed by
// a backspace so that the next output overwrites it. At a terminal, a Sourcefile of
// known size also shows how much of it has been read, and as many backspaces follow, 100%
// once it has all been read; and the spinner turns on while the run waits for the disk
// at its end.
#include "unf.h"

#include <charconv>
#include <cstring>

static int32_t TickCount;
static int Position;
// How much of the Sourcefile was read has been shown.
static bool ShareShown;

static void ShowNext() {
    char Shown[16] = {"-\\|/"[Position], ' '};
    size_t Count = 1;
    int Percent = MessagesAtTerminal() ? SourcePercentRead() : -1;
    if (Percent >= 0) {
        ShareShown = true;
        char *End = std::to_chars(Shown + 2, Shown + 5, Percent).ptr;
        *End++ = '%';
        Count = static_cast<size_t>(End - Shown);
    }
    memset(Shown + Count, '\b', Count);
    SayBytes(Shown, 2 * Count);
    if (++Position > 3)
        Position = 0;
}

void ProgressTick() {
    if (++TickCount <= 100)
        return;
    TickCount = 0;
    ShowNext();
}

// Shown as it turns: messages otherwise wait up to a tenth of a second.
void ProgressTurn() {
    if (!MessagesAtTerminal())
        return;
    ShowNext();
    FlushIfDue();
}

void ProgressDone() {
    if (ShareShown)
        ShowNext();
}

#ifdef KESTRIN_FUZZ
void ResetProgress() {
    TickCount = 0;
    Position = 0;
    ShareShown = false;
}
#endif

size_t QuietTicks() {
    return static_cast<size_t>(100 - TickCount);
}

void SkipTicks(size_t Count) {
    TickCount += static_cast<int32_t>(Count);
}
