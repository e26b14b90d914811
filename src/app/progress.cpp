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
