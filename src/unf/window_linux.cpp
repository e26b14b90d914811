// The Sourcefile mapped a window at a time, and the pages that another process takes from
// under it by cutting the file short.
#include "platform.h"

#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The window now mapped. A page of it that the file no longer holds faults; it is
// replaced by a page of zeros, so the read goes on, and the loss is remembered.
static volatile uintptr_t WindowFrom;
static volatile size_t WindowCount;
static uintptr_t PageSize;
static volatile sig_atomic_t PageLost;

// Only a fault on a page of the window is a lost page; any other SIGBUS, such as one
// another process sent, takes its default action.
static void ReplaceLostPage(int, siginfo_t *Fault, void *) {
    uintptr_t At = reinterpret_cast<uintptr_t>(Fault->si_addr);
    void *Page = reinterpret_cast<void *>(At & ~(PageSize - 1));
    if (Fault->si_code != BUS_ADRERR || At - WindowFrom >= WindowCount ||
        mmap(Page, PageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED) {
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
        return;
    }
    PageLost = 1;
}

const unsigned char *MapWindow(int File, unsigned long long Offset, size_t Count) {
    if (PageSize == 0) {
        PageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        struct sigaction Action = {};
        Action.sa_sigaction = ReplaceLostPage;
        Action.sa_flags = SA_SIGINFO;
        sigemptyset(&Action.sa_mask);
        sigaction(SIGBUS, &Action, nullptr);
    }
    void *Window = mmap(nullptr, Count, PROT_READ, MAP_SHARED, File, static_cast<off_t>(Offset));
    if (Window == MAP_FAILED)
        return nullptr;
    madvise(Window, Count, MADV_SEQUENTIAL);
    // The pages read in one go where the kernel can (Linux 5.14 on). A page that cannot be
    // read makes this call fail, not wait; its fault then comes when the page is touched.
    madvise(Window, Count, MADV_POPULATE_READ);
    WindowFrom = reinterpret_cast<uintptr_t>(Window);
    WindowCount = Count;
    return static_cast<const unsigned char *>(Window);
}

void UnmapWindow(const unsigned char *Window, size_t Count) {
    WindowCount = 0;
    munmap(const_cast<unsigned char *>(Window), Count);
}

bool WindowLost(int File, unsigned long long End) {
    struct stat Now;
    return PageLost != 0 ||
           (fstat(File, &Now) == 0 && static_cast<unsigned long long>(Now.st_size) < End);
}
