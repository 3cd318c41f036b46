// Media files for the tests, made with the `ffmpeg` program the first time
// each is asked for in a test process, into one temporary directory, and
// returned by path. Each lasts a few seconds.
#pragma once

#include <string>

namespace testing_support::fixtures {

// The tones (Hz) of the fixtures that carry them, so a test can tell what it hears.
constexpr double kLeftTone = 440, kRightTone = 1000;                 // StereoAac
constexpr double kEnglishTone = 500, kGermanTone = 1500;             // TwoLanguagesMkv
constexpr double kFirstProgramTone = 600, kSecondProgramTone = 1300;  // TwoProgramsTs
constexpr double kRateChangeTone = 1000;                             // RateChangeTs
// ColourSegmentsMp4: the colours (0xRRGGBB) of the left and right halves of
// the pictures in each of its seconds.
constexpr int kColourSegments = 8;
constexpr unsigned kSegmentLeft[kColourSegments] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                                                    0x00FFFF, 0xFF00FF, 0xFFFFFF, 0x808080};
constexpr unsigned kSegmentRight[kColourSegments] = {0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFFFFFF,
                                                     0x808080, 0xFF0000, 0x00FF00, 0x0000FF};

// Runs the `ffmpeg` program quietly, overwriting outputs, with `arguments`;
// throws naming the command when it fails.
void Ffmpeg(const std::string& arguments);

// The test speech as a 22050 Hz mono 16-bit WAV.
std::string SpeechWav();
// 6 s of 48 kHz stereo AAC in .m4a: kLeftTone on the left, kRightTone on the right.
std::string StereoAac();
// The test speech as a 44.1 kHz stereo MP3 at 128 kb/s, with ID3 and Xing headers.
std::string SpeechMp3();
// The same speech as bare MPEG audio frames at a constant 128 kb/s (16000
// bytes a second), which loop into an endless stream.
std::string SpeechMp3Frames();
// 3 s of MKV with the title "A": a 160x120 testsrc video (MPEG-4), then two
// mono AAC streams, "eng" of kEnglishTone and "deu" of kGermanTone.
std::string TwoLanguagesMkv();
// 3 s of MPEG-TS with two programs: 1 "One" holding a kFirstProgramTone stream,
// 2 "Two" holding a kSecondProgramTone stream (MP2, mono, 44.1 kHz).
std::string TwoProgramsTs();
// A QuickTime file whose only stream is a timecode track: data, neither audio nor video.
std::string DataOnlyMov();
// 4 KiB of random bytes named .mp3, which no demuxer opens.
std::string NotMedia();
// 2 s of 160x120 testsrc video (MPEG-4) in .mp4, no audio.
std::string VideoOnlyMp4();
// MPEG-TS of stereo MP2 at kRateChangeTone whose sample rate changes mid-stream:
// about 2 s at 44100 Hz, then 2 s at 48000 Hz, with continuous timestamps.
// Stream analysis reads the whole file, so the stream's parameters say 48000
// Hz while the first frames decode at 44100.
std::string RateChangeTs();
// 8 s of 320x240 30 fps H.264 (a key frame every half second) with a 440 Hz
// AAC track in .mp4: in second k the pictures' left half is kSegmentLeft[k]
// and their right half kSegmentRight[k], solid.
std::string ColourSegmentsMp4();

}  // namespace testing_support::fixtures
