// Which way sound goes, one idea for every layer: a device side, a stream side, an endpoint's flow,
// a media file's role. Input comes from a device (capture, recording); output goes to one (render,
// playback).
#pragma once

enum class up_direction { input, output };
