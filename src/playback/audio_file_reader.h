// The audio file reader: opens a sound file, picks its first audio stream and decodes it, one
// packet per call, into interleaved PCM in one of four sample formats.
//
// No thread and no lock of its own. The owner guarantees that decode, seek and close never
// overlap and that a query never overlaps a close; a query may run beside decoding.
#pragma once

#include <cstdint>

#include "media/media_file.h"

// Sample-format codes of the decoded data.
enum : int32_t {
    SampleFormatU8 = 0,
    SampleFormatS16 = 1,
    SampleFormatS32 = 2,
    SampleFormatFloat = 3,
};

constexpr int32_t kReaderBufferBytes = 192000;

// Bytes of one sample for a format code; 0 for any other code.
int32_t SampleFormatBytes(int32_t code);

// Creates a reader record in *slot and opens `path` (UTF-8). 1 open and ready; -1 failed (the
// record stays in *slot, released, for the owner to free with ReaderFree); 0 the record could not
// be allocated (*slot is null). Writes its three diagnostic lines to standard error only.
int ReaderOpen(MediaFile** slot, const char* path);

// The stream facts. Any out-parameter may be null. 1, or -1 with nothing written when the record
// is null, not a reader or closed. Before the first decoded frame the facts are the decoder's as
// opened; from then on those of the decoded data, which keeps them for the rest of the file.
int ReaderGetInfo(const MediaFile* reader, int32_t* bitRate, int32_t* sampleRate, int32_t* channels,
                  int32_t* durationMs, int32_t* sampleFormat);

// Decodes the next packet of the chosen stream into the record's buffer. 1 data delivered (maybe
// 0 bytes; always whole frames); 0 no data (end of file, read error, or the packet's first decode
// step failed); -1 not a reader. What does not fit the buffer is delivered by the next calls.
// The data stays valid until the next decode, seek or close.
int ReaderDecodePacket(MediaFile* reader, uint8_t** data, int32_t* bytes);

// Seeks to the whole second at or before `fraction` of the duration. 1, or -1 for no reader.
int ReaderSeek(MediaFile* reader, float fraction);

// Releases what an open reader holds (the record's `close`); the record stays.
void ReaderClose(MediaFile* reader);
// Closes the reader if it is open and frees the record; clears the pointer.
void ReaderFree(MediaFile*& reader);
