/*
 * Lists the winmm wave devices of both sides and pairs them with the audio library's device
 * indexes. Entries are built input side first, each side starting with the wave mapper, and carry
 * audioDevice -1 until AssignAudioDevices fills them in. That pairing relies on the order the
 * listing produced, so entries must not be reordered between the two steps.
 */
#include "port/win32/winmm.h"

#include <cstring>

namespace win32 {
namespace {
// szPname is not guaranteed to end within its 32 bytes.
void CopyName(const char (&pname)[MAXPNAMELEN], char (&name)[UP_WAVE_NAME_CAPACITY]) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, pname, strnlen(pname, UP_WAVE_NAME_CAPACITY - 1));
}

// On failure `name` is left all zero and `channels` keeps the caller's value.
MMRESULT RawCaps(up_direction side, UINT id, char (&name)[UP_WAVE_NAME_CAPACITY], int& channels) {
    std::memset(name, 0, sizeof name);
    if (side == up_direction::input) {
        WAVEINCAPSA caps{};
        MMRESULT rc = waveInGetDevCapsA(id, &caps, sizeof caps);
        if (rc != MMSYSERR_NOERROR) return rc;
        CopyName(caps.szPname, name);
        channels = caps.wChannels;
        return rc;
    }
    WAVEOUTCAPSA caps{};
    MMRESULT rc = waveOutGetDevCapsA(id, &caps, sizeof caps);
    if (rc != MMSYSERR_NOERROR) return rc;
    CopyName(caps.szPname, name);
    channels = caps.wChannels;
    return rc;
}

void AddSide(up_direction side, std::vector<up_wave_entry>& entries) {
    UINT count = side == up_direction::input ? waveInGetNumDevs() : waveOutGetNumDevs();
    // One pass more than there are devices, as the mapper comes first: a count of 2 queries
    // WAVE_MAPPER, 0, 1.
    for (UINT i = 0; i <= count; ++i) {
        UINT id = i == 0 ? WAVE_MAPPER : i - 1;
        up_wave_entry entry{};
        int channels = 0;
        // A skipped device leaves no gap in the list, so an entry's position can differ from its
        // hostDeviceId.
        if (WaveCaps(side, id, entry.name, channels) != MMSYSERR_NOERROR) continue;
        entry.side = side;
        (side == up_direction::input ? entry.maxInputChannels : entry.maxOutputChannels) = channels;
        entry.hostDeviceId = id == WAVE_MAPPER ? UP_WAVE_MAPPER : static_cast<int32_t>(id);
        entry.audioDevice = -1;
        entries.push_back(entry);
    }
}
}  // namespace

MMRESULT WaveCaps(up_direction side, UINT id, char (&name)[UP_WAVE_NAME_CAPACITY], int& channels) {
    MMRESULT rc = RawCaps(side, id, name, channels);
    if (rc == MMSYSERR_NOERROR && id == WAVE_MAPPER) {
        const char* suffix = side == up_direction::input ? " - Input" : " - Output";
        // The bound leaves room for the terminator strncat adds; a long name cuts the suffix
        // short.
        std::strncat(name, suffix, UP_WAVE_NAME_CAPACITY - 1 - std::strlen(name));
    }
    return rc;
}

std::vector<up_wave_entry> ListWaveEntries() {
    std::vector<up_wave_entry> entries;
    AddSide(up_direction::input, entries);
    AddSide(up_direction::output, entries);
    return entries;
}

void AssignAudioDevices(std::vector<up_wave_entry>& entries,
                        const std::vector<AudioLibraryDevice>& devices) {
    for (up_direction side : {up_direction::input, up_direction::output}) {
        // These pointers stay valid because `entries` is not resized here.
        std::vector<up_wave_entry*> mine;
        std::vector<const AudioLibraryDevice*> theirs;
        for (up_wave_entry& e : entries) {
            if (e.side == side) mine.push_back(&e);
        }
        for (const AudioLibraryDevice& d : devices) {
            if (d.direction == side) theirs.push_back(&d);
        }
        for (up_wave_entry* e : mine) e->audioDevice = -1;
        if (mine.size() == theirs.size()) {
            for (size_t k = 0; k < mine.size(); ++k) mine[k]->audioDevice = theirs[k]->index;
            continue;
        }
        // The mapper is first on both sides whatever its names; the rest go by name, in order.
        size_t next = 0;
        for (size_t k = 0; k < mine.size(); ++k) {
            up_wave_entry* e = mine[k];
            if (e->hostDeviceId == UP_WAVE_MAPPER) {
                if (k == 0 && !theirs.empty()) {
                    e->audioDevice = theirs[0]->index;
                    next = 1;
                }
                continue;
            }
            // Searching from `next` gives no library device to two entries, so equal names pair up
            // in order. A miss leaves `next` alone: with mapper, A, B, C against mapper, A, C,
            // entry B keeps -1 and C still gets the third index.
            for (size_t j = next; j < theirs.size(); ++j) {
                // Prefix test: the library's name may run on past the wave name, but a shorter one
                // does not match.
                if (theirs[j]->name.compare(0, std::strlen(e->name), e->name) == 0) {
                    e->audioDevice = theirs[j]->index;
                    next = j + 1;
                    break;
                }
            }
        }
    }
}

}  // namespace win32
