// Whether two open files on Windows are one, decided from what each call answered: every
// way the answers fall on the Windows versions and volumes the tool meets.
#include "platform.h"

#include <gtest/gtest.h>

namespace {

FileIdentity WithId(unsigned long long Volume, unsigned char Id) {
    FileIdentity Identity = {};
    Identity.HasId = true;
    Identity.IdVolume = Volume;
    Identity.Id[0] = Id;
    return Identity;
}

FileIdentity WithIndex(FileIdentity Identity, unsigned long Volume, unsigned long long Index) {
    Identity.HasIndex = true;
    Identity.IndexVolume = Volume;
    Identity.Index = Index;
    return Identity;
}

FileIdentity WithPath(FileIdentity Identity, const char *Path) {
    Identity.Path = Path;
    return Identity;
}

FileIdentity WithState(FileIdentity Identity, long long Size, long long WriteTime) {
    Identity.HasState = true;
    Identity.Size = Size;
    Identity.WriteTime = WriteTime;
    Identity.ChangeTime = WriteTime;
    return Identity;
}

struct Decision {
    const char *What;
    FileIdentity One;
    FileIdentity Other;
    Sameness Expected;
};

const FileIdentity None = {};

} // namespace

TEST(CompareIdentities, Table) {
    const Decision Cases[] = {
        {"file IDs on one volume", WithId(7, 1), WithId(7, 1), Same},
        {"file IDs on two volumes", WithId(7, 1), WithId(8, 1), NotSame},
        {"two file IDs", WithId(7, 1), WithId(7, 2), NotSame},
        {"two file IDs, no volume", WithId(0, 1), WithId(0, 2), NotSame},
        {"Windows 7: no file ID, the index decides", WithIndex(None, 7, 5), WithIndex(None, 7, 5),
         Same},
        {"Windows 7: two indexes", WithIndex(None, 7, 5), WithIndex(None, 7, 6), NotSame},
        {"no volume for the ID, the index's volume decides", WithIndex(WithId(0, 1), 7, 5),
         WithIndex(WithId(7, 1), 7, 5), Same},
        {"no volume for the ID, indexes on two volumes", WithIndex(WithId(0, 1), 7, 5),
         WithIndex(WithId(7, 1), 8, 5), NotSame},
        {"no volume at all, the paths decide, folded",
         WithPath(WithIndex(WithId(0, 1), 0, 5), "\\\\?\\Z:\\DATA\\SRC.UNF"),
         WithPath(WithIndex(WithId(0, 1), 0, 5), "\\\\?\\Z:\\DATA\\SRC.UNF"), Same},
        {"no volume at all, two paths", WithPath(WithId(0, 1), "\\\\?\\Z:\\A\\SRC.UNF"),
         WithPath(WithId(0, 1), "\\\\?\\Z:\\B\\SRC.UNF"), NotSame},
        {"a handle without a path: another size tells them apart", WithState(WithId(0, 1), 7, 100),
         WithState(WithPath(WithId(0, 1), "\\\\?\\Z:\\X"), 8, 100), NotSame},
        {"a handle without a path: another time tells them apart", WithState(WithId(0, 1), 7, 100),
         WithState(WithId(5, 1), 7, 101), NotSame},
        {"nothing tells them apart", WithState(WithId(0, 1), 7, 100),
         WithState(WithId(5, 1), 7, 100), Undecided},
        {"no call answered", None, None, Undecided},
        {"one side has only an ID, the other only an index", WithId(7, 1), WithIndex(None, 7, 1),
         Undecided},
    };
    for (const Decision &Case : Cases)
        EXPECT_EQ(CompareIdentities(Case.One, Case.Other), Case.Expected) << Case.What;
}
