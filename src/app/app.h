// The command driver's own procedures.
#pragma once

void ProgressTick();
