/*
 * Tonvela: audio of a USB telephone handset ("QUIVEK USB PHONE") for softphones.
 *
 * Call order: InitPhoneAudModule, PhoneSetDeviceProp with the handset's name, then any other
 * export, UninitPhoneAudModule last. After UninitPhoneAudModule, or after PhoneSetDeviceProp has
 * returned TV_ERR_NOT_HANDSET, start again with InitPhoneAudModule.
 *
 * Every export is a plain C function with the C calling convention. Failures are results:
 * nothing is thrown, nothing is printed but the media layer's short diagnostic lines.
 *
 * How long calls take, whatever the audio server does (stopped, killed, a device unplugged):
 * - PhoneStopPlay and PhoneStopRecord return within about 3 s. A stream whose thread is held in
 *   the audio server (a hung server) is given up then: the module is idle, MsgStreamFinished is
 *   posted (to the playback's window, or the module window for a recording) and the handle is
 *   invalid; a recording's file is finished then. The given-up thread finishes on its own when
 *   its call into the audio library returns, and touches nothing the host owns; it may stay there
 *   for good (a server killed under it) without holding back the next streams. While the server
 *   still hangs, new playbacks end at once with MsgStreamFinished and new recordings and
 *   device-opening volume calls fail with -1.
 * - Without a stop, a stream held in the audio server for about 4 s is given up the same way, and
 *   a recording whose server or device has gone ends by itself with MsgStreamFinished.
 * - UninitPhoneAudModule returns within about 13 s, at once when the server is healthy; it ends
 *   the playback and the recording still running, and waits for every thread of the module.
 *   Afterwards no thread of the library runs, except a given-up thread or monitor still held in
 *   the audio server, which ends when its call returns.
 * - PhoneOpenSoundFile, PhoneRecordFile and the volume and mute calls made while no stream runs
 *   first wait for the module's idle poll, at most 30 s. PhoneRecordFile and those volume calls
 *   open the audio devices, and ask the server first whether it answers: while it hangs
 *   (stopped, not dead) they fail within about 1 s as when no device can be reached, and so
 *   does the idle poll. A server that stops while the devices open fails the call within about
 *   3 s, and ends a playback that was opening with MsgStreamFinished as soon; until it answers or
 *   dies, every call that would open the devices fails at once.
 */
#ifndef TONVELA_H
#define TONVELA_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TONVELA_BUILD)
#define TONVELA_API __declspec(dllexport)
#else
#define TONVELA_API __declspec(dllimport)
#endif
#else
#define TONVELA_API __attribute__((visibility("default")))
#endif

/* A UTF-16 code unit: file paths and device names are null-terminated strings of them. */
#if defined(_WIN32)
#ifndef __cplusplus
#include <stddef.h> /* wchar_t is a keyword only in C++ */
#endif
typedef wchar_t TvChar16;
#elif defined(__cplusplus)
typedef char16_t TvChar16;
#else
#include <uchar.h>
typedef char16_t TvChar16;
#endif

/* A window of the host that receives notifications (an HWND on Windows; on Linux a handle made by
 * TvWindowCreate). Null means no window: nothing is posted. */
typedef void* TvWindow;

/* Opaque handles. A player is valid until its MsgStreamFinished was posted or PhoneStopPlay
 * returned; a recorder until its MsgStreamFinished was posted or PhoneStopRecord returned. */
typedef struct TvPlayer TvPlayer;
typedef struct TvRecorder TvRecorder;

/* Window messages (number, wParam, lParam). */
#define MsgVolumeChanged 2833  /* wParam playback volume, lParam session volume, 0..65535 */
#define MsgStreamFinished 2834 /* wParam 0, lParam 1: a playback or a recording has ended */
#define MsgMuted 2836          /* wParam 0, lParam 0: the playback side is muted (idle poll) */

/* Results. */
#define TV_OK 0
#define TV_ERR_FAILED (-1)       /* a null required pointer, or the operation failed */
#define TV_ERR_STATE (-2)        /* no module context, or the module's mode refuses the call */
#define TV_ERR_DURATION (-13)    /* no positive duration, or a position beyond it */
#define TV_ERR_NOT_HANDSET (-17) /* the device name is not the handset's; module uninitialised */

#define TV_HANDSET_NAME "QUIVEK USB PHONE"
#define TV_VOLUME_MAX 65535

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Module ---------------------------------------------------------------------------- */

/* Creates the module context with its notification window: 1, or 0 when out of memory. */
TONVELA_API int InitPhoneAudModule(TvWindow window);
/* Replaces the notification window; returns its argument. */
TONVELA_API TvWindow SetAudMessageHandle(TvWindow window);
/* Names the handset; only the exact text "QUIVEK USB PHONE" is accepted: 0 and the module's
 * monitor runs. Any other name: the module is uninitialised and the result is -17. -1 when the
 * monitor cannot be started. */
TONVELA_API int PhoneSetDeviceProp(const TvChar16* name);
/* Stops the monitor and frees the module context. */
TONVELA_API void UninitPhoneAudModule(void);

/* ---- Playback -------------------------------------------------------------------------- */

/* Opens a sound file for playback on the library's default output device. *error: 0, -1 the
 * file cannot be played, -2 refused (no module, or a playback or recording exists). `window`
 * receives MsgStreamFinished when the playback ends by itself or fails. */
TONVELA_API TvPlayer* PhoneOpenSoundFile(const TvChar16* path, int unused, int* error,
                                         TvWindow window);
/* Starts (thread id, non-zero; 0 when the thread cannot be made) or resumes a playback. */
TONVELA_API int PhonePlaySoundFile(TvPlayer* player);
/* Stops a playback and returns once the module is idle again; posts no message. */
TONVELA_API void PhoneStopPlay(TvPlayer* player);
TONVELA_API int PausePlay(TvPlayer* player);  /* 0, -2 */
TONVELA_API int ResumePlay(TvPlayer* player); /* 0, -2 */
/* Position in ms (0 when none is known): 0, -2, -1 for a null positionMs. */
TONVELA_API int GetCurPos(TvPlayer* player, int64_t* positionMs);
/* Seeks to a position in ms (a negative one seeks to 0): 0 (also when the request is ignored),
 * -2, -13. */
TONVELA_API int SetCurPos(TvPlayer* player, int64_t positionMs);
/* Duration in ms: 0, -2, -13 when no positive duration is known, -1 for a null durationMs. */
TONVELA_API int GetDuration(TvPlayer* player, int64_t* durationMs);

/* ---- Recording ------------------------------------------------------------------------- */

/* Records the library's default input device into `path`; the container follows the extension
 * (mp3 when it names none). channels: 1 mono, 0 or more than 2 stereo. *error (only on
 * failure): -1 set-up failed, a sample rate of 0 or below or a negative channel count; -2
 * refused. The module window receives MsgStreamFinished at the end. */
TONVELA_API TvRecorder* PhoneRecordFile(const TvChar16* path, int sampleRate, int channels,
                                        int unused, int* error);
/* Stops a recording; returns once the file is finished and the module has left recording. */
TONVELA_API void PhoneStopRecord(TvRecorder* recorder);

/* ---- Volume and mute (0..65535) -------------------------------------------------------- */

/* 0 when read (a volume of 0 included); -1 for a null playbackVolume or when no device can be
 * reached (0 is written then); -2 without a module. sessionVolume may be null. */
TONVELA_API int GetPhoneVolume(int* playbackVolume, int* sessionVolume);
TONVELA_API int SetPhoneVolume(unsigned int playbackVolume, unsigned int sessionVolume);
TONVELA_API int SetDefaultAudioVolum(unsigned int playbackVolume, unsigned int sessionVolume);
/* 0; -2 without a module; -1 for a null micVolume or when no device can be reached (0 written). */
TONVELA_API int GetMicVolume(int* micVolume);
TONVELA_API int SetMicVolume(unsigned int micVolume);
/* 1 muted, 0 not muted (also without a module), -1 no device reachable. */
TONVELA_API int GetPhoneMute(void);
TONVELA_API void MutePhone(int mute);
TONVELA_API int GetVolumeMax(void);

/* ---- Device choice (take effect at the next device initialisation; return their argument) */

/* > 0: the other device is the library's input; otherwise the handset. */
TONVELA_API int PhoneSetCurInputDevice(int flag);
/* > 0: the other device is the library's output; otherwise the handset. */
TONVELA_API int PhoneSetCurOutputDevice(int flag);
/* System default render endpoint: 1 away from the handset, 0 to it, else left alone. */
TONVELA_API int PhoneSetDefaultInputDevice(int flag);
/* System default capture endpoint: 1 away from the handset, 0 to it, else left alone. */
TONVELA_API int PhoneSetDefaultOutputDevice(int flag);

#if !defined(_WIN32)
/* ---- Host windows (Linux) -------------------------------------------------------------- */

typedef struct TvMessage {
    unsigned int message;
    uintptr_t wParam;
    intptr_t lParam;
} TvMessage;

/* A message target for the notifications; null when out of memory. */
TONVELA_API TvWindow TvWindowCreate(void);
/* Destroys it; messages still queued are dropped and later posts to it are discarded. */
TONVELA_API void TvWindowDestroy(TvWindow window);
/* Takes the oldest message, waiting up to timeoutMs (negative: no limit): 1 taken, 0 timed out,
 * -1 not a live window. */
TONVELA_API int TvWindowGetMessage(TvWindow window, int timeoutMs, TvMessage* message);
/* A descriptor that is readable while messages wait (for poll/select); -1 for no window. Owned
 * by the window. */
TONVELA_API int TvWindowEventFd(TvWindow window);

/* ---- Device report (Linux diagnostics) ------------------------------------------------- */

/* Writes a text report of the audio devices into buffer (at most capacity bytes, always
 * null-terminated when capacity > 0; buffer may be null when capacity is 0) and returns the
 * length of the whole report without its terminator, or -1 on failure. Call it with a null
 * buffer first to learn the length; the report is made afresh at every call. It initialises the
 * audio library as a playback does, so the device choice runs (and may move the system default
 * endpoints as it does then); while a playback or recording runs it reports the devices in use
 * without disturbing them.
 *
 * The report starts with lines "key: value" in this order, then free-form sections:
 *   endpoint services: reachable | unreachable | failing
 *   handset input device: INDEX "NAME" | none
 *   handset output device: INDEX "NAME" | none
 *   library input device: INDEX "NAME" | none
 *   library output device: INDEX "NAME" | none
 *   system default render endpoint: ID "FRIENDLY NAME" | none
 *   system default capture endpoint: ID "FRIENDLY NAME" | none
 *   device-choice flags: CI,CO,DI,DO
 * INDEX is the audio library's device index. */
TONVELA_API int TvDescribeDevices(char* buffer, int capacity);
#endif

#ifdef __cplusplus
}

/* Inert exports kept for hosts that import them; they do nothing. */
class TONVELA_API CTonvela {
  public:
    CTonvela();
    CTonvela& operator=(const CTonvela& other);
};
TONVELA_API int fnTonvela(void);
extern TONVELA_API int nTonvela;
#endif

#endif /* TONVELA_H */
