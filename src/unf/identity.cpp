// Whether two open files on Windows are one, from what the system told of each. Kept
// apart from the calls that ask, so that every way the answers can fall is tested on
// any build: an older Windows without file IDs, a volume that gives no serial, a handle
// that has no path.
#include "platform.h"

#include <cstring>

// A file ID or index is unique on its volume: equal numbers decide only where both
// volumes are known, but differing numbers always tell two files apart.
static Sameness CompareOnVolume(bool Equal, unsigned long long One, unsigned long long Other) {
    if (!Equal)
        return NotSame;
    if (One == 0 || Other == 0)
        return Undecided;
    return One == Other ? Same : NotSame;
}

Sameness CompareIdentities(const FileIdentity &One, const FileIdentity &Other) {
    if (One.HasId && Other.HasId) {
        Sameness Verdict = CompareOnVolume(memcmp(One.Id, Other.Id, sizeof One.Id) == 0,
                                           One.IdVolume, Other.IdVolume);
        if (Verdict != Undecided)
            return Verdict;
    }
    if (One.HasIndex && Other.HasIndex) {
        Sameness Verdict =
            CompareOnVolume(One.Index == Other.Index, One.IndexVolume, Other.IndexVolume);
        if (Verdict != Undecided)
            return Verdict;
    }
    if (One.Path != nullptr && Other.Path != nullptr)
        return strcmp(One.Path, Other.Path) == 0 ? Same : NotSame;
    if (One.HasState && Other.HasState &&
        (One.Size != Other.Size || One.WriteTime != Other.WriteTime ||
         One.ChangeTime != Other.ChangeTime))
        return NotSame;
    return Undecided;
}
