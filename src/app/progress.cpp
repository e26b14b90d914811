// The spinner on standard error: one more character every 101 records.
#include "app.h"
#include "unf.h"

static int32_t TickCount;
static int Position;

void ProgressTick() {
    if (++TickCount <= 100)
        return;
    TickCount = 0;
    const char Shown[2] = {"-\\|/"[Position], '\b'};
    SayBytes(Shown, sizeof Shown);
    if (++Position > 3)
        Position = 0;
}

size_t QuietTicks() {
    return static_cast<size_t>(100 - TickCount);
}

void SkipTicks(size_t Count) {
    TickCount += static_cast<int32_t>(Count);
}
