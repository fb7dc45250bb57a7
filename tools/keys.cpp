// The keys a terminal sends, and the tool's two output streams.
#include <cstdio>

#include "cli.h"

namespace cli {

std::vector<Key> KeyDecoder::Feed(const char* bytes, size_t count) {
    std::vector<Key> keys;
    pending_.append(bytes, count);
    size_t i = 0;
    while (i < pending_.size()) {
        char c = pending_[i];
        if (c != '\x1b') {
            keys.push_back(c == ' ' ? Key::Space : c == 'q' || c == 'Q' ? Key::Quit : Key::Other);
            ++i;
            continue;
        }
        // ESC [ or ESC O, optional parameters (digits and ';'), then the final byte.
        if (i + 1 >= pending_.size()) break;
        char intro = pending_[i + 1];
        if (intro != '[' && intro != 'O') {
            keys.push_back(Key::Other);
            ++i;
            continue;
        }
        size_t k = i + 2;
        while (k < pending_.size() &&
               ((pending_[k] >= '0' && pending_[k] <= '9') || pending_[k] == ';'))
            ++k;
        if (k >= pending_.size()) break;
        switch (pending_[k]) {
            case 'A':
                keys.push_back(Key::Up);
                break;
            case 'B':
                keys.push_back(Key::Down);
                break;
            case 'C':
                keys.push_back(Key::Right);
                break;
            case 'D':
                keys.push_back(Key::Left);
                break;
            default:
                keys.push_back(Key::Other);
                break;
        }
        i = k + 1;
    }
    pending_.erase(0, i);
    // A sequence can be no longer than this; anything longer is noise.
    if (pending_.size() > 16) pending_.clear();
    return keys;
}

bool Out(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void Err(const std::string& line) {
    std::fputs(("tonvela: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace cli
