// TAVPlayer: plays one media address at a time (a file, or any URL the media
// library opens) through the process's shared sound device. It owns a read
// thread that demuxes into packet queues, a decoding thread per selected
// stream, three clocks and a channel of the mixer. Its public methods are
// meant for the UI thread; which thread raises each event is said below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avlib/avlib.h"
#include "platform/platform.h"

struct AVCodecContext;
struct AVFrame;
struct AVStream;

namespace player {

enum TAVClock { clAudio, clVideo, clExternal };
enum TAVAudioChannel { Stero, Left, Right };
enum TAVSeekMode { smKeyFrame, smAnyFrame };
enum TAVSeekPositionMode { spDefault, spForwardRequest, spBackwardRequest };

// The width views are told and pictures' rows hold: rounded to the nearest
// multiple of 16, never below 16.
int AlignVideoWidth(int width);

// Opaque black, the colour views are cleared with (alpha-red-green-blue).
constexpr uint32_t kViewClearColor = 0xFF000000u;

// A place the host shows pictures in. The player calls it on the UI thread
// only; register and unregister views on the UI thread, and unregister a view
// before destroying it.
class IAVView {
 public:
  virtual ~IAVView() = default;
  // A picture is ready: BGRA in RGB mode (rows of AlignVideoWidth(width)
  // pixels), planar YUV 4:2:0 otherwise. Valid only during the call.
  virtual void ShowFrame(AVFrame* AFrame) = 0;
  // The size of the pictures that follow; (0, 0) when the movie is closed.
  virtual void SetFrameSize(int32_t AWidth, int32_t AHeight) = 0;
  // Paint the whole view with `AColor` (0xAARRGGBB).
  virtual void Clear(uint32_t AColor) = 0;
};

class TAVPlayer;
using TNotifyEvent = std::function<void(TAVPlayer* Sender)>;
using TAVLogEvent = std::function<void(TAVPlayer* Sender, int level, const std::string& Log)>;
using TAVErrorEvent = std::function<void(TAVPlayer* Sender, const std::string& Error)>;
using TAVOnAudioBufferEvent = std::function<void(TAVPlayer* Sender, void* AudioBuf, int DataSize)>;
using TVideoDisplayEvent = std::function<void(TAVPlayer* Sender, AVFrame* AFrame)>;
using TOnSubtitleEvent = std::function<void(TAVPlayer* Sender, const std::string& text, const std::string& ass)>;

// One stream of the open container: its metadata lines and the short name of
// the decoder the media library would use (empty, without metadata, when none).
class TAVStreamProperties {
 public:
  explicit TAVStreamProperties(AVStream* AStream);
  AVStream* Stream() const { return FStream; }
  const platform::StringList& Metas() const { return FMetas; }
  void SetMetas(const platform::StringList& metas) { FMetas.Assign(metas); }
  const std::string& CodecName() const { return FCodecName; }

 private:
  AVStream* FStream;
  platform::StringList FMetas;
  std::string FCodecName;
};
using TAVStreamPropertiesList = std::vector<std::unique_ptr<TAVStreamProperties>>;

struct PlayerEngine;

class TAVPlayer : public avlib::IAVLogger {
 public:
  // Loads SDL2 and SDL2_mixer (and the media libraries) and lists the output
  // devices. Raises the loader's messages or "Could not init SDL ...".
  TAVPlayer();
  // Closes the movie (waiting for every thread, serving the UI calls they make).
  ~TAVPlayer() override;
  TAVPlayer(const TAVPlayer&) = delete;
  TAVPlayer& operator=(const TAVPlayer&) = delete;

  // ---- Settings. Most take effect at the next open; Volume and AudioChannel
  // at once; AudioFilters while playing (the audio thread rebuilds its graph).
  std::string InputFormat() const;
  void SetInputFormat(const std::string& value);
  int32_t ThreadCount() const;
  void SetThreadCount(int32_t value);
  std::string VideoFilters() const;
  void SetVideoFilters(const std::string& value);
  std::string AudioFilters() const;
  void SetAudioFilters(const std::string& value);
  bool FrameDrop() const;
  void SetFrameDrop(bool value);
  double Volume() const;
  void SetVolume(double value);  // clamped to 0..1
  avlib::TAVLogLevel LogLevel() const;
  void SetLogLevel(avlib::TAVLogLevel value);
  platform::StringList& Options();  // name=value codec and format options; set while closed
  void SetOptions(const platform::StringList& lines);
  platform::Bitmap& CoverImage();
  // Copies `value` as the picture shown for movies without video, and tells
  // the views its size.
  void SetCoverImage(const platform::Bitmap& value);
  TAVClock ClockType() const;
  void SetClockType(TAVClock value);
  bool DisableVideo() const;
  void SetDisableVideo(bool value);
  bool DisableAudio() const;
  void SetDisableAudio(bool value);
  bool DisableSubtitle() const;
  void SetDisableSubtitle(bool value);
  bool RGBMode() const;
  void SetRGBMode(bool value);
  bool HardwareAccelerated() const;
  void SetHardwareAccelerated(bool value);
  bool Loop() const;
  void SetLoop(bool value);
  int32_t Timeout() const;  // seconds one blocking open or read may take
  void SetTimeout(int32_t value);
  std::string VideoDecoderName() const;
  void SetVideoDecoderName(const std::string& value);
  bool ForceYv12() const;  // stored only
  void SetForceYv12(bool value);
  int32_t AudioDevice() const;  // index into AudioDevices; -1 for the default
  void SetAudioDevice(int32_t value);
  TAVAudioChannel AudioChannel() const;
  void SetAudioChannel(TAVAudioChannel value);
  int64_t StartTime() const;  // microseconds; AV_NOPTS_VALUE: from the start
  void SetStartTime(int64_t value);
  int64_t EndTime() const;  // microseconds; AV_NOPTS_VALUE: to the end
  void SetEndTime(int64_t value);
  TAVSeekMode SeekMode() const;
  void SetSeekMode(TAVSeekMode value);
  TAVSeekPositionMode SeekPositionMode() const;
  void SetSeekPositionMode(TAVSeekPositionMode value);

  // ---- Events; assign them while nothing is playing.
  TNotifyEvent OnPlaybackFinished;       // UI thread, once per end of playback
  TAVLogEvent OnLog;                     // the thread that logged
  TAVErrorEvent OnConnectionError;       // UI thread: an asynchronous open failed
  TAVOnAudioBufferEvent OnAudioBuffer;   // the mixer's thread: decoded audio going out
  TVideoDisplayEvent OnVideoDisplay;    // UI thread, after the views, with the same picture
  TNotifyEvent OnStart;                  // UI thread: the open succeeded
  TOnSubtitleEvent OnSubtitle;          // the refresh thread, on every display while a text subtitle is due

  // ---- State.
  AVCodecContext* VideoCodecCtx() const;
  AVCodecContext* AudioCodecCtx() const;
  int32_t VideoStreamCount() const;
  int32_t AudioStreamCount() const;
  int32_t SubtitleStreamCount() const;
  double Duration() const;  // seconds of the playable range; negative when unbounded
  void SetDuration(double value);
  double Position() const;          // seconds from the start of the playable range
  void SetPosition(double value);   // posts a seek
  int32_t VideoWidth() const;
  int32_t VideoHeight() const;
  bool Paused() const;
  bool Playing() const;
  int32_t VideoStreamIndex() const;
  void SetVideoStreamIndex(int32_t value);  // raises "Invalid Video Stream Index"
  int32_t AudioStreamIndex() const;
  void SetAudioStreamIndex(int32_t value);  // raises "Invalid Audio Stream Index"
  int32_t SubtitleStreamIndex() const;
  void SetSubtitleStreamIndex(int32_t value);  // raises "Invalid Subtitle Stream Index"
  const platform::StringList& Metadatas() const;  // copy it while streams may change
  platform::StringList MetadatasSnapshot() const;
  bool Infinite() const;
  double VideoFrameRate() const;
  const TAVStreamPropertiesList& VideoStreamProperties() const;
  const TAVStreamPropertiesList& AudioStreamProperties() const;
  const TAVStreamPropertiesList& SubtitleStreamProperties() const;
  bool FilterChanged() const;
  double FPS() const;
  bool IsStreamed() const;
  int64_t AudioCallbackTime() const;  // microseconds, monotonic
  int32_t AudioWriteBufSize() const;
  int32_t ProgramCount() const;
  const platform::StringList& AudioDevices() const;
  AVRational SAR() const;

  // ---- Methods.
  // Opens `AMovie` and starts playing (or paused, after the first frame).
  // Block: the whole open runs here and raises "Failed to open the file:...";
  // otherwise it runs on a thread of its own and a failure raises
  // OnConnectionError. Closes a playing movie first. Not from inside a view's
  // or OnVideoDisplay's call (raises the assertion error).
  void OpenMovie(const std::string& AMovie, bool Paused, bool Block);
  // Stops and releases everything of the current movie; waits for its threads
  // while serving their UI calls. Nothing when not playing or closed already.
  // From inside a view's or OnVideoDisplay's call (which the refresh thread
  // waits for) it stops the pictures at once and finishes once that call has
  // returned and the UI thread is back in its event loop.
  void CloseMovie();
  void Pause();
  void Play();
  void StepForward();
  void* GetProtocol() const;  // the input's URLContext, or nullptr
  void SetProgramIndex(int32_t Value);
  std::string GetProgramName(int32_t index) const;
  std::string GetShoutcastMeta() const;
  std::string GetShoutcastMetaHeader() const;

  // Views (UI thread). A view registered while a picture size is known is
  // told the size at once.
  void RegisterView(IAVView* AView);
  void UnRegisterView(IAVView* AView);  // removes the first occurrence
  // Paints a BGRA picture (as given to ShowFrame) onto `Surface`, sizing the
  // surface to it. Raises "TAVView only support RGB Mode" when RGBMode is off.
  void DrawVideo(platform::Bitmap& Surface, AVFrame* AFrame);

  // Sets the playback-finished flag that the 50 ms state timer reports.
  virtual void MarkPlaybackFinished();

  // As the logger of the player's threads.
  void DoLog(int level, const std::string& text) override;
  int GetAVLogLevel() override;

 private:
  friend struct PlayerEngine;
  std::unique_ptr<PlayerEngine> e_;
};

}  // namespace player
