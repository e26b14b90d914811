// The entry point where the arguments come as the bytes of their names.
#include "unf.h"

int main(int ArgumentCount, char **Arguments) {
    return Run(ArgumentCount, Arguments);
}
