// Whether two open files are one, from what the system told of each: every way the
// answers fall on the file systems and Windows versions the tool meets. Where this says
// Unproven, the run compares the files' bytes, and refuses files that agree.
#include "platform.h"

#include <gtest/gtest.h>

namespace {

// Device and number as the system told them; Real where the file system numbers its
// files for real; a file of 7 bytes unless Size says otherwise.
FileIdentity Told(unsigned long long Device, unsigned char Number, bool Real, long long Size = 7) {
    FileIdentity Identity = {};
    Identity.Known = true;
    Identity.NumbersReal = Real;
    Identity.Device = Device;
    Identity.Number[0] = Number;
    Identity.Size = Size;
    return Identity;
}

// A handle that answered nothing but its size (under Wine, a standard stream inherited
// from the shell); -1 for none.
FileIdentity OnlySize(long long Size) {
    FileIdentity Identity = {};
    Identity.Size = Size;
    return Identity;
}

struct Decision {
    const char *What;
    FileIdentity One;
    FileIdentity Other;
    Sameness Expected;
};

} // namespace

TEST(CompareIdentities, Table) {
    const Decision Cases[] = {
        {"one inode on ext4", Told(7, 1, true), Told(7, 1, true), Same},
        {"one inode through FUSE", Told(9, 1, false), Told(9, 1, false), Same},
        {"two inodes on ext4", Told(7, 1, true), Told(7, 2, true), NotSame},
        {"two tmpfs, one inode number", Told(7, 1, true), Told(8, 1, true), NotSame},
        {"two tmpfs, two numbers", Told(7, 1, true), Told(8, 2, true), NotSame},
        {"an overlay's merged view and its upper layer", Told(9, 1, false), Told(7, 1, true),
         Unproven},
        {"a FUSE passthrough and the folder it shows", Told(9, 5, false), Told(7, 1, true),
         Unproven},
        {"two numbers on one FUSE mount", Told(9, 1, false), Told(9, 2, false), Unproven},
        {"two sshfs mounts", Told(9, 2, false), Told(10, 2, false), Unproven},
        {"a network share on Windows and a local NTFS volume", Told(5, 1, false), Told(6, 1, true),
         Unproven},
        {"no identity for one", OnlySize(7), Told(7, 1, true), Unproven},
        {"a number without a device (Wine's shell streams), the same", Told(0, 1, false),
         Told(7, 1, true), Same},
        {"a number without a device, another", Told(0, 2, false), Told(7, 1, true), Unproven},
        {"no identity for either", OnlySize(7), OnlySize(-1), Unproven},
        {"one inode, empty", Told(7, 1, true, 0), Told(7, 1, true, 0), Same},
        // A mount may show any file as empty: only a size told for real is believed.
        {"an empty file through FUSE", Told(9, 1, false, 0), Told(7, 1, true), Unproven},
        {"empty through FUSE, and on ext4", Told(9, 1, false, 0), Told(7, 1, true, 0), NotSame},
        {"empty on ext4, against FUSE", Told(9, 1, false), Told(7, 1, true, 0), NotSame},
        {"empty, and no identity told", OnlySize(0), Told(7, 1, true), Unproven},
        {"no size told", Told(9, 1, false, -1), Told(7, 1, true), Unproven},
    };
    for (const Decision &Case : Cases) {
        EXPECT_EQ(CompareIdentities(Case.One, Case.Other), Case.Expected) << Case.What;
        EXPECT_EQ(CompareIdentities(Case.Other, Case.One), Case.Expected)
            << Case.What << ", turned";
    }
}
