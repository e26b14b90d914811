// The entry point of Windows, which gives the arguments in UTF-16 (wmain, linked with
// -municode); the run takes them in UTF-8.
#include "platform.h"
#include "unf.h"

int wmain(int ArgumentCount, wchar_t **Arguments) {
    return Run(ArgumentCount, NarrowArguments(ArgumentCount, Arguments));
}
