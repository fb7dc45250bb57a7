// The audio file writer: interleaved signed 16-bit PCM into a file whose container follows the
// file name (mp3 when it names none), in the container's default audio codec at 64000 bit/s.
//
// Calling order: WriterCreate, WriterOpenFormat, WriterAddAudioStream, any number of
// WriterWritePcm, MediaFileRelease(writer, up_direction::input), WriterFree. After a failed
// set-up step the owner still releases and frees.
#pragma once

#include <cstdint>

#include "media/media_file.h"

// A zero-filled writer record (direction input, open), or null when memory is exhausted. Registers
// the media library once per process.
MediaFile* WriterCreate();
// Frees the record itself (releasing first what it may still hold). Null is fine.
void WriterFree(MediaFile* writer);
// Finishes the file and releases what an open writer holds (the record's `close`, which
// MediaFileRelease calls); the record stays.
void WriterClose(MediaFile* writer);

// Chooses the container from the file name. 1 success, 0 failure (message on standard error).
int WriterOpenFormat(MediaFile* writer, const char* fileName);
// Adds the one audio stream, opens its encoder, creates the file and writes the header.
// 1 success, 0 failure. A sample rate below 1 or a channel count below 1 fails at once and
// creates nothing.
int WriterAddAudioStream(MediaFile* writer, int32_t sampleRate, int32_t channels);
// Appends PCM to the frame being filled and encodes at most one full frame. The bytes at the end
// of `data` that were not consumed (0 when all were taken), or -1 on failure.
int WriterWritePcm(MediaFile* writer, const void* data, uint32_t byteCount);

// The sample rate of the writer's encoder (0 before the stream is added).
int32_t WriterSampleRate(const MediaFile* writer);
