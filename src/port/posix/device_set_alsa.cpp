// The device set on Linux: ALSA's cards, the ALSA configuration's files, and the sound server's
// device events and reconnections.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "port/common/os_device_set.h"
#include "port/posix/device_set_alsa.h"
#include "port/posix/pulse_streams.h"

namespace {
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

void Mix(uint64_t* hash, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        *hash ^= (value >> (8 * i)) & 0xff;
        *hash *= kFnvPrime;
    }
}

// A file's or folder's identity and last change; a folder changes when an entry is added or
// removed. A missing one mixes in as such, so its appearance counts.
void MixFile(uint64_t* hash, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        Mix(hash, 0);
        return;
    }
    Mix(hash, static_cast<uint64_t>(st.st_ino));
    Mix(hash, static_cast<uint64_t>(st.st_size));
    Mix(hash, static_cast<uint64_t>(st.st_mtim.tv_sec));
    Mix(hash, static_cast<uint64_t>(st.st_mtim.tv_nsec));
}

void MixConfigFiles(uint64_t* hash) {
    // ALSA reads these files (or the path list that replaces the first) and the folders its
    // hooks load.
    const char* path = getenv("ALSA_CONFIG_PATH");
    std::string list = path && *path ? path : "/usr/share/alsa/alsa.conf";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) MixFile(hash, list.substr(start, end - start));
        start = end + 1;
    }
    for (const char* fixed :
         {"/etc/asound.conf", "/etc/alsa/conf.d", "/usr/share/alsa/alsa.conf.d"})
        MixFile(hash, fixed);
    if (const char* home = getenv("HOME")) {
        MixFile(hash, std::string(home) + "/.asoundrc");
        MixFile(hash, std::string(home) + "/.asoundrc.asoundconf");
    }
    if (const char* config = getenv("XDG_CONFIG_HOME")) {
        MixFile(hash, std::string(config) + "/alsa/asoundrc");
    } else if (const char* home = getenv("HOME")) {
        MixFile(hash, std::string(home) + "/.config/alsa/asoundrc");
    }
}
}  // namespace

// ALSA's cards are the control nodes in its device folder. Reading the folder costs a few system
// calls; asking ALSA for its next card tries to open (and autoload) each of the 32 possible
// indexes in turn. A card replaced under the same index comes back as a new node.
uint64_t up_alsa_cards_signature(const char* folder) {
    uint64_t hash = kFnvOffset;
    DIR* dir = opendir(folder);
    if (!dir) return hash;
    uint64_t cards = 0;  // summed: the folder's order is not stable
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "controlC", 8) != 0) continue;
        uint64_t one = kFnvOffset;
        for (const char* c = entry->d_name; *c; ++c) Mix(&one, static_cast<unsigned char>(*c));
        Mix(&one, static_cast<uint64_t>(entry->d_ino));
        cards += one;
    }
    closedir(dir);
    Mix(&hash, cards + 1);
    return hash;
}

uint64_t up_os_device_set_signature(up_device_look look) {
    uint64_t hash = kFnvOffset;
    Mix(&hash, up_alsa_cards_signature("/dev/snd"));
    try {
        MixConfigFiles(&hash);
    } catch (...) {
        Mix(&hash, 1);  // out of memory for a path: the files unknown, the rest still counts
    }
    Mix(&hash, up_pulse_device_generation(look == up_device_look::settled));
    return hash;
}
