// The command driver's own procedures.
#pragma once

#include <cstddef>

void ProgressTick();
// How many ticks may come before the next one that shows a character, and those ticks
// made at once.
size_t QuietTicks();
void SkipTicks(size_t Count);
