// Messages the reader raises; the first six are the reader's fixed texts.
#pragma once

namespace wav {

inline constexpr const char* kErrorRiffHeader = "Error read RIFF header";
inline constexpr const char* kInvalidSize = "Invalid Size";
inline constexpr const char* kErrorWaveHeader = "Error read WAVE header";
inline constexpr const char* kErrorMessage = "Error Message";
inline constexpr const char* kErrorCueChunk = "Error read cue chunk";
inline constexpr const char* kInvalidBits = "Invalid SignificantBitPerSample!";

// Files that would otherwise be read past their end, split without a format or
// by zero channels, or expanded beyond what they hold.
inline constexpr const char* kUnexpectedEnd = "Unexpected end of file";
inline constexpr const char* kHeaderCutOff = "Chunk header cut off by the end of the file";
inline constexpr const char* kFormatTooShort = "Format chunk too short";
inline constexpr const char* kDataBeforeFormat = "Data chunk before format chunk";
inline constexpr const char* kNoChannels = "Data chunk with no channels";
inline constexpr const char* kSubChunkTooShort = "Wave list sub-chunk too short";
inline constexpr const char* kSilenceTooLong = "Wave list silence longer than the file";

// Printed on each silence step of a wave list.
inline constexpr const char* kWavlNotice = "In Wavl! this method is not tested completely!";

}  // namespace wav
