// A host that loads tonvela.dll itself, starts a session (idle, or playing a file), frees the
// library without UninitPhoneAudModule and carries on: the library's threads still run, so their
// code must stay mapped. Exits 0 when the host outlived the unload; the unload-test script runs it.
//
// usage: unload_host TONVELA.DLL idle|playing WAV-PATH
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "tonvela.h"

namespace {

struct Library {
    HMODULE module = nullptr;
    decltype(&InitPhoneAudModule) init = nullptr;
    decltype(&PhoneSetDeviceProp) setDeviceProp = nullptr;
    decltype(&PhoneOpenSoundFile) open = nullptr;
    decltype(&PhonePlaySoundFile) play = nullptr;
    decltype(&GetCurPos) position = nullptr;

    template <typename F>
    bool Find(F& fn, const char* name) {
        fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        return fn != nullptr;
    }
    bool Load(const wchar_t* path) {
        module = LoadLibraryW(path);
        return module && Find(init, "InitPhoneAudModule") &&
               Find(setDeviceProp, "PhoneSetDeviceProp") && Find(open, "PhoneOpenSoundFile") &&
               Find(play, "PhonePlaySoundFile") && Find(position, "GetCurPos");
    }
};

// 16-bit mono PCM: a tone the handset plays for `seconds`.
bool WriteTone(const wchar_t* path, int seconds) {
    const uint32_t rate = 44100, samples = rate * static_cast<uint32_t>(seconds);
    std::vector<int16_t> pcm(samples);
    for (uint32_t i = 0; i < samples; ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    }
    auto u32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<char*>(&v), 4); };
    auto u16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    const uint32_t bytes = samples * 2;
    out.write("RIFF", 4);
    u32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(out, 16);
    u16(out, 1);  // PCM
    u16(out, 1);  // mono
    u32(out, rate);
    u32(out, rate * 2);
    u16(out, 2);
    u16(out, 16);
    out.write("data", 4);
    u32(out, bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    return static_cast<bool>(out);
}

HWND MessageWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "tonvela-unload-host";
    RegisterClassA(&wc);
    return CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
}

// Takes the window's messages for `ms`; true when MsgStreamFinished came.
bool Pump(HWND window, DWORD ms) {
    bool finished = false;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG m;
        while (PeekMessageA(&m, window, 0, 0, PM_REMOVE))
            finished |= m.message == MsgStreamFinished;
        Sleep(20);
    }
    return finished;
}

int Fail(const char* what) {
    std::printf("FAIL %s\n", what);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return Fail("usage: unload_host TONVELA.DLL idle|playing WAV-PATH");
    const bool playing = std::wcscmp(argv[2], L"playing") == 0;
    HWND window = MessageWindow();
    if (!window) return Fail("no message window");
    Library lib;
    if (!lib.Load(argv[1])) return Fail("tonvela.dll does not load with its exports");
    if (lib.init(window) != 1) return Fail("InitPhoneAudModule");
    if (lib.setDeviceProp(L"" TV_HANDSET_NAME) != TV_OK) return Fail("PhoneSetDeviceProp");
    if (playing) {
        if (!WriteTone(argv[3], 3)) return Fail("the tone file cannot be written");
        int error = 0;
        TvPlayer* player = lib.open(argv[3], 0, &error, window);
        if (!player) return Fail("PhoneOpenSoundFile");
        if (lib.play(player) == 0) return Fail("PhonePlaySoundFile");
        // Under way on the device, not only asked for.
        int64_t ms = 0;
        for (int i = 0; i < 100 && ms <= 0; ++i) {
            Sleep(20);
            lib.position(player, &ms);
        }
        if (ms <= 0) return Fail("the playback never moved");
        std::printf("playing at %lld ms\n", static_cast<long long>(ms));
    } else {
        Sleep(1200);  // an idle poll or so before the unload
    }
    if (!FreeLibrary(lib.module)) return Fail("FreeLibrary");
    std::printf("freed\n");
    std::fflush(stdout);
    // The idle polls go on; a playback runs to its end and reports it to the host's window.
    const bool finished = Pump(window, playing ? 5000 : 3000);
    if (playing && !finished) return Fail("no MsgStreamFinished after the unload");
    std::printf("alive\n");
    std::fflush(stdout);
    return 0;
}
