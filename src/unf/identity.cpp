// Whether two open files are one, on every platform: from what the system told of each,
// and where that proves nothing, from their bytes. Kept apart from the calls that ask, so
// that every way the answers can fall is tested on any build.
#include "platform.h"

#include <cstring>

// An empty file holds nothing to lose, but only a file system that numbers its files for
// real is believed on a size: another may show any file as empty.
Sameness CompareIdentities(const FileIdentity &One, const FileIdentity &Other) {
    bool Known = One.Known && Other.Known;
    // A file whose device is not told (0) may still be one by its number.
    bool OneDevice = One.Device == Other.Device || One.Device == 0 || Other.Device == 0;
    if (Known && OneDevice && memcmp(One.Number, Other.Number, sizeof One.Number) == 0)
        return Same;
    if ((One.Size == 0 && One.NumbersReal) || (Other.Size == 0 && Other.NumbersReal))
        return NotSame;
    return Known && One.NumbersReal && Other.NumbersReal ? NotSame : Unproven;
}

// Fills Into from the file as far as it goes: the bytes read, -1 on a read error.
static long ReadBlock(int File, unsigned char *Into, size_t Count) {
    size_t Done = 0;
    while (Done < Count) {
        long Read = ReadSome(File, Into + Done, Count - Done);
        if (Read < 0)
            return -1;
        if (Read == 0)
            break;
        Done += static_cast<size_t>(Read);
    }
    return static_cast<long>(Done);
}

// Blocks of the size and alignment that reads past the cache take.
constexpr size_t CompareBlock = 1 << 16;
alignas(4096) static unsigned char First[CompareBlock];
alignas(4096) static unsigned char Second[CompareBlock];
alignas(4096) static unsigned char Again[CompareBlock];

// The block of the file at Offset, read twice from the storage, not from a cache that may
// be older than the file: the bytes read, -1 where a read fails or the two reads differ
// (a file changing under the run, or a file system that makes its bytes up).
static long ReadSteadily(int File, unsigned long long Offset, unsigned char *Into) {
    ForgetCached(File);
    long Count = SeekTo(File, Offset) ? ReadBlock(File, Into, CompareBlock) : -1;
    ForgetCached(File);
    if (Count < 0 || !SeekTo(File, Offset))
        return -1;
    long Recount = ReadBlock(File, Again, CompareBlock);
    if (Recount != Count || memcmp(Into, Again, static_cast<size_t>(Count)) != 0)
        return -1;
    return Count;
}

// Two files differ where their bytes differ within their common length. Reading stops at
// the first difference; files that agree are read to the end of the shorter. Bytes that
// cannot be read, or not twice alike, prove nothing.
static bool BytesDiffer(int One, int Other) {
    for (unsigned long long Offset = 0;; Offset += CompareBlock) {
        long FirstCount = ReadSteadily(One, Offset, First);
        long SecondCount = FirstCount < 0 ? -1 : ReadSteadily(Other, Offset, Second);
        if (SecondCount < 0)
            return false;
        long Common = FirstCount < SecondCount ? FirstCount : SecondCount;
        if (memcmp(First, Second, static_cast<size_t>(Common)) != 0)
            return true;
        if (Common < static_cast<long>(CompareBlock))
            return false;
    }
}

// Each file is read through a descriptor of its own, so that neither is moved; one that
// cannot be read proves nothing.
static bool ContentsDiffer(int One, int Other) {
    int First = OpenToCompare(One);
    int Second = First < 0 ? -1 : OpenToCompare(Other);
    bool Differ = Second >= 0 && BytesDiffer(First, Second);
    if (First >= 0)
        CloseFile(First);
    if (Second >= 0)
        CloseFile(Second);
    return Differ;
}

// Two regular files: by identity, else by their bytes.
static Sameness CompareRegular(int One, int Other) {
    Sameness Verdict = CompareIdentities(Identify(One), Identify(Other));
    if (Verdict == Unproven && ContentsDiffer(One, Other))
        return NotSame;
    return Verdict;
}

Sameness CompareRegularFiles(int One, int Other) {
    return IsRegularFile(One) && IsRegularFile(Other) ? CompareRegular(One, Other) : NotSame;
}

// A regular file is never a pipe, terminal or device.
Sameness CompareFiles(int One, int Other) {
    bool FirstRegular = IsRegularFile(One);
    if (FirstRegular != IsRegularFile(Other))
        return NotSame;
    if (FirstRegular)
        return CompareRegular(One, Other);
    return SameObject(One, Other) ? Same : NotSame;
}
