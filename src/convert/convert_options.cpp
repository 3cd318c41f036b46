// The option classes: copying one option tree into another and editing the
// name=value option lists.
#include <vector>

#include "convert/convert.h"

namespace convert {

// Each format maps to its short tool name; sfAuto, and any value outside the enumeration, leave
// the switch and get the empty string.
const char* SampleFormatName(TAVAudioSampleFormat format) {
  switch (format) {
    case sfU8:
      return "u8";
    case sfS16:
      return "s16";
    case sfS32:
      return "s32";
    case sfFLT:
      return "flt";
    case sfDBL:
      return "dbl";
    case sfAuto:
      break;
  }
  return "";
}

// Copies both fields only from another TRational; any other source type goes to the base Assign.
// The nested option classes below follow the same pattern.
void TRational::Assign(const platform::TPersistent& source) {
  const auto* other = dynamic_cast<const TRational*>(&source);
  if (other == nullptr) return platform::TPersistent::Assign(source);
  num = other->num;
  den = other->den;
}

void TAudioOptions::SetAudioSampleFmt(TAVAudioSampleFormat value) {
  if (value != sfAuto) FAudioSampleFmt = value;
}

void TAudioOptions::Assign(const platform::TPersistent& source) {
  const auto* other = dynamic_cast<const TAudioOptions*>(&source);
  // A source of another type is left to the base Assign, and this object's fields are not touched.
  if (other == nullptr) return platform::TPersistent::Assign(source);
  AudioDisable = other->AudioDisable;
  AudioChannels = other->AudioChannels;
  // Through the setter: a source without a format keeps ours.
  SetAudioSampleFmt(other->AudioSampleFmt());
  AudioSampleRate = other->AudioSampleRate;
  AudioStreamCopy = other->AudioStreamCopy;
  AudioCodecName = other->AudioCodecName;
  Bitrate = other->Bitrate;
}

void TVideoOptions::Assign(const platform::TPersistent& source) {
  const auto* other = dynamic_cast<const TVideoOptions*>(&source);
  if (other == nullptr) return platform::TPersistent::Assign(source);
  FrameWidth = other->FrameWidth;
  FrameHeight = other->FrameHeight;
  VideoCodecName = other->VideoCodecName;
  VideoDisable = other->VideoDisable;
  VideoStreamCopy = other->VideoStreamCopy;
  FrameAspectRatio = other->FrameAspectRatio;
  Bitrate = other->Bitrate;
  // Both rationals are copied through their own Assign, so num and den always travel together.
  FrameRate.Assign(other->FrameRate);
  InputFrameRate.Assign(other->InputFrameRate);
  // A copy carries every setting, the pixel format included.
  PixFormat = other->PixFormat;
}

void TSubtitleOptions::Assign(const platform::TPersistent& source) {
  const auto* other = dynamic_cast<const TSubtitleOptions*>(&source);
  if (other == nullptr) return platform::TPersistent::Assign(source);
  SubtitleCodecName = other->SubtitleCodecName;
  SubtitleDisable = other->SubtitleDisable;
}

void TFilterOptions::Assign(const platform::TPersistent& source) {
  const auto* other = dynamic_cast<const TFilterOptions*>(&source);
  if (other == nullptr) return platform::TPersistent::Assign(source);
  VideoFilters = other->VideoFilters;
  AudioFilters = other->AudioFilters;
  ComplexFilters.Assign(other->ComplexFilters);
  VideoBitstreamFilters = other->VideoBitstreamFilters;
  AudioBitstreamFilters = other->AudioBitstreamFilters;
}

void TAVConvertOptions::Assign(const platform::TPersistent& source) {
  const auto* other = dynamic_cast<const TAVConvertOptions*>(&source);
  if (other == nullptr) return platform::TPersistent::Assign(source);
  // Each nested group copies itself through its own Assign. As a result, an audio format of sfAuto
  // in the source leaves this tree's sample format as it was.
  AudioOptions.Assign(other->AudioOptions);
  SubtitleOptions.Assign(other->SubtitleOptions);
  VideoOptions.Assign(other->VideoOptions);
  FilterOptions.Assign(other->FilterOptions);
  OutputOptions.Assign(other->OutputOptions);
  InputOptions.Assign(other->InputOptions);
  InputFormats.Assign(other->InputFormats);
  OutputFormat = other->OutputFormat;
  StartTime = other->StartTime;
  RecordingTime = other->RecordingTime;
  ThreadCount = other->ThreadCount;
  StreamMaps.Assign(other->StreamMaps);
  // A copy carries every setting, the metadata included.
  MetaData.Assign(other->MetaData);
}

// Example: with options ["b=64k"], SetOption("B","128k") finds index 0 and puts "B=128k" in its
// place. SetOption("b","") then deletes that line. SetOption("r","") with no r line appends "r=".
void TAVConvertOptions::SetOption(const std::string& key, const std::string& value, platform::StringList& options) {
  // The line is built once, before the lookup, and serves both the append and the replacement, so
  // a replaced line takes the key's spelling as passed.
  const std::string line = key + "=" + value;
  const int index = options.IndexOfName(key);
  if (index < 0) {
    // Added even with an empty value, as "key=".
    options.Add(line);
    return;
  }
  // Deleting only on an existing name is why an empty value can still be appended as a new line
  // above.
  if (value.empty())
    options.Delete(index);
  else
    options.Put(index, line);
}

void TAVConvertOptions::SetInputOption(const std::string& key, const std::string& value) {
  SetOption(key, value, InputOptions);
}

// Advanced options are written into OutputOptions, the same list that holds the output name=value
// lines.
void TAVConvertOptions::SetAdvancedOption(const std::string& key, const std::string& value) {
  SetOption(key, value, OutputOptions);
}

}  // namespace convert
