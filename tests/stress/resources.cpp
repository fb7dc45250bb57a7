/*
 * Takes each figure afresh from the allocator or from /proc/self and keeps nothing between calls,
 * so callers compare two readings to see growth. The descriptor and thread counts share one
 * directory counter.
 */
#include "stress/resources.h"

#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes define it; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define TV_SANITIZER_HEAP 1
#endif

namespace tvstress {
namespace {
// Gives -1 when the directory cannot be opened, which OpenFds passes on as -2.
int CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
}  // namespace

size_t HeapBytes() {
#ifdef TV_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    // Large blocks that malloc maps directly are counted only in hblkhd, so uordblks alone would
    // miss them.
    return m.uordblks + m.hblkhd;
#endif
}

size_t ResidentBytes() {
    return ResidentBytesOf("RssAnon:") + ResidentBytesOf("RssShmem:");
}

size_t ResidentBytesOf(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t bytes = 0;
    while (status >> key) {
        // The key is a whole token, so field needs its colon; "RssAnon: 12 kB" gives 12288, and an
        // absent field 0.
        if (key == field) {
            size_t kb = 0;
            status >> kb;
            bytes += kb * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return bytes;
}

int OpenFds() {
    return CountEntries("/proc/self/fd") - 1;  // the listing's own descriptor
}

int ThreadCount() {
    return CountEntries("/proc/self/task");
}

std::string ThreadNames() {
    std::string out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread that ends after being listed leaves its name empty.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (!out.empty()) out += ", ";
        out += std::string(e->d_name) + " " + name;
    }
    closedir(d);
    return out;
}

}  // namespace tvstress
