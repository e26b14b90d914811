// The floor for a run of kestrin: what the machine takes to read a UNF file as kestrin
// reads it and to write as many bytes as kestrin writes, with none of its work a record.
//   floor SRC DST BYTES
// Maps SRC a 1 MiB window at a time, as kestrin does, copies each 256 KiB of it (kestrin's
// block) into a buffer, and writes the buffer to the new file DST until BYTES bytes are
// written; the last buffer is written again where BYTES is more than SRC holds. Unlike
// kestrin it gives no MADV_SEQUENTIAL advice: here that made the floor slower, not faster.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static char Buffer[1 << 18];

// Writes up to Count bytes of the buffer, no more than Left; false on a failed write.
static bool WriteSome(int Dest, size_t Count, unsigned long long &Left) {
    size_t Take = Count < Left ? Count : static_cast<size_t>(Left);
    for (size_t At = 0; At < Take;) {
        ssize_t Written = write(Dest, Buffer + At, Take - At);
        if (Written <= 0)
            return false;
        At += static_cast<size_t>(Written);
    }
    Left -= Take;
    return true;
}

int main(int ArgumentCount, char **Arguments) {
    if (ArgumentCount != 4) {
        fprintf(stderr, "usage: floor SRC DST BYTES\n");
        return 1;
    }
    int Source = open(Arguments[1], O_RDONLY);
    int Dest = open(Arguments[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    struct stat Status;
    if (Source < 0 || Dest < 0 || fstat(Source, &Status) != 0) {
        perror("floor");
        return 1;
    }
    unsigned long long Left = strtoull(Arguments[3], nullptr, 10);
    const unsigned long long Size = static_cast<unsigned long long>(Status.st_size);
    const size_t Window = 1 << 20;
    for (unsigned long long Offset = 0; Offset < Size; Offset += Window) {
        size_t Count = Size - Offset < Window ? static_cast<size_t>(Size - Offset) : Window;
        void *Mapped = mmap(nullptr, Count, PROT_READ, MAP_SHARED | MAP_POPULATE, Source,
                            static_cast<off_t>(Offset));
        if (Mapped == MAP_FAILED) {
            perror("floor");
            return 1;
        }
        for (size_t At = 0; At < Count; At += sizeof Buffer) {
            size_t Take = Count - At < sizeof Buffer ? Count - At : sizeof Buffer;
            memcpy(Buffer, static_cast<const char *>(Mapped) + At, Take);
            if (!WriteSome(Dest, Take, Left)) {
                perror("floor");
                return 1;
            }
        }
        munmap(Mapped, Count);
    }
    while (Left > 0) {
        if (!WriteSome(Dest, sizeof Buffer, Left)) {
            perror("floor");
            return 1;
        }
    }
    return close(Dest) == 0 ? 0 : 1;
}
