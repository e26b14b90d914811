// A strict run's Destfile replaced whole on Linux. The new file is made unnamed
// (O_TMPFILE) where the file system can, so that a run killed or a crash leaves nothing
// behind, and is named only once complete; elsewhere it is made under a name that shows
// whose it is. rename then puts it in the Destfile's place, all at once or not at all.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The Destfile's own path, links followed, and its folder; the new file's name while it
// has one that is not the Destfile's.
static char Target[PATH_MAX];
static char Folder[PATH_MAX];
static char Unfinished[PATH_MAX + 32];
static volatile sig_atomic_t Named;
// What the new file takes of the old one, or of the umask for a new name.
static mode_t Mode;
static uid_t Owner;
static gid_t Group;
static bool OwnerKept;

// The path of Name's folder, links followed, with Name's last part; false where the
// folder is not there.
static bool PathOfNew(const char *Name) {
    const char *Slash = strrchr(Name, '/');
    const char *Base = Slash == nullptr ? Name : Slash + 1;
    char Parent[PATH_MAX];
    if (*Base == '\0' || static_cast<size_t>(Base - Name) >= sizeof Parent)
        return false;
    if (Slash == nullptr)
        strcpy(Parent, ".");
    else if (Slash == Name)
        strcpy(Parent, "/");
    else
        snprintf(Parent, sizeof Parent, "%.*s", static_cast<int>(Slash - Name), Name);
    char Resolved[PATH_MAX];
    if (realpath(Parent, Resolved) == nullptr)
        return false;
    int Length =
        snprintf(Target, sizeof Target, "%s/%s", strcmp(Resolved, "/") == 0 ? "" : Resolved, Base);
    return Length > 0 && static_cast<size_t>(Length) < sizeof Target;
}

// The Destfile's path where it leads to the file opened: another process may have moved
// it since.
static bool PathOfOld(const char *Name, const struct stat &Was) {
    struct stat There;
    return realpath(Name, Target) != nullptr && stat(Target, &There) == 0 &&
           There.st_dev == Was.st_dev && There.st_ino == Was.st_ino;
}

static void NameUnfinished() {
    snprintf(Unfinished, sizeof Unfinished, "%s/.%s.kestrin-%ld", Folder, strrchr(Target, '/') + 1,
             static_cast<long>(getpid()));
}

// Unnamed where the file system makes such a file and /proc can give it a name later.
static int OpenNewFile() {
    int File = open(Folder[0] == '\0' ? "/" : Folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (File >= 0) {
        char Self[32];
        snprintf(Self, sizeof Self, "/proc/self/fd/%d", File);
        if (access(Self, F_OK) == 0)
            return File;
        close(File);
    }
    NameUnfinished();
    File = open(Unfinished, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (File >= 0)
        Named = 1;
    return File;
}

NewFileResult MakeNewFile(const char *Name, int Old, int *Made) {
    struct stat Was;
    if (Old >= 0) {
        if (fstat(Old, &Was) != 0 || !PathOfOld(Name, Was))
            return DestUnreachable;
        if (Was.st_nlink > 1)
            return DestHasOtherNames;
        Mode = Was.st_mode & 07777;
        Owner = Was.st_uid;
        Group = Was.st_gid;
        OwnerKept = true;
    } else {
        if (!PathOfNew(Name))
            return DestUnreachable;
        mode_t Mask = umask(0);
        umask(Mask);
        Mode = 0666 & ~Mask;
    }
    strcpy(Folder, Target);
    *strrchr(Folder, '/') = '\0';
    *Made = OpenNewFile();
    return *Made >= 0 ? NewFileMade : NoNewFileThere;
}

// The owner first: a change of owner clears the set-user-ID bit that the mode then sets.
// An owner that the run may not give (not root) stays the runner's.
static bool TakeOldsPlace(int File) {
    if (OwnerKept && fchown(File, Owner, Group) != 0 && errno != EPERM)
        return false;
    if (fchmod(File, Mode) != 0)
        return false;
    if (Named)
        return true;
    char Self[32];
    snprintf(Self, sizeof Self, "/proc/self/fd/%d", File);
    NameUnfinished();
    if (linkat(AT_FDCWD, Self, AT_FDCWD, Unfinished, AT_SYMLINK_FOLLOW) != 0)
        return false;
    Named = 1;
    return true;
}

bool PutNewFileInPlace(int File) {
    bool Ready = TakeOldsPlace(File);
    if (close(File) != 0 || !Ready || rename(Unfinished, Target) != 0)
        return false;
    Named = 0;
    return true;
}

void DropNewFile() {
    if (!Named)
        return;
    Named = 0;
    unlink(Unfinished);
}
