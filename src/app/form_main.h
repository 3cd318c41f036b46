// TFormMain: the program's window. Its button starts and stops live
// transcription of the address in edtUrl; recognised segments are appended to
// lstSegment with their times in the stream, and the list's context menu
// copies them or saves them as subtitles or text. A live stream that breaks
// off is reopened by itself.
#pragma once

#include <QTimer>
#include <QWidget>
#include <atomic>
#include <optional>
#include <vector>

#include "app/reconnect_backoff.h"
#include "convert/convert.h"
#include "player/player.h"
#include "speech/speech.h"
#include "transcript.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

inline constexpr const char* kDefaultStreamUrl =
    "http://a.files.bbci.co.uk/media/live/manifesto/audio/simulcast/hls/nonuk/sbr_low/ak/bbc_world_service.m3u8";
inline constexpr const char* kPlayCaption = "Play BBC World Service";
inline constexpr const char* kStopCaption = "Stop";
inline constexpr const char* kFormCaption = "Main";
// The window's title while a broken live stream is being reopened.
inline constexpr const char* kReconnectingCaption = "Main \u2013 reconnecting\u2026";
// More pending samples than this (7 s at 16 kHz) make a batch.
inline constexpr size_t kBatchSamples = 112000;
// Item data of lstSegment's lines: the segment's start and end in seconds of
// the stream since the press of the button.
inline constexpr int kSegmentStartRole = Qt::UserRole;
inline constexpr int kSegmentEndRole = Qt::UserRole + 1;

class TFormMain : public QWidget {
  Q_OBJECT

 public:
  explicit TFormMain(QWidget* parent = nullptr);
  ~TFormMain() override;

  // Controls.
  QPushButton* btnPlay;
  QLineEdit* edtUrl;
  QLabel* lbl1;
  QLineEdit* edtModel;
  QListWidget* lstSegment;

 private:
  // Counts the presses and tries; an end of a conversion reported for an
  // earlier value is stale. Written on the UI thread, read by the conversion
  // thread, so declared before the converter, which waits for that thread.
  std::atomic<uint64_t> session_{0};

 public:
  // Components. The converter is declared last so it is destroyed first: its
  // buffers feed wis.
  speech::TFMXWhisper wis;
  player::TAVPlayer plyAudio;
  convert::TAVConverter converter;

  // Converted samples waiting to make a batch; UI thread only.
  std::vector<float> samples;
  // The waits between tries to reopen a live stream that broke off.
  TReconnectBackoff reconnect;

  // Samples handed to wis since the window was made, and their count at the
  // last start: segment times count from there. UI thread only.
  int64_t samplesToWhisper = 0;
  int64_t streamStartSample = 0;

  // The list's context menu, with its shortcuts.
  QAction* actCopy;
  QAction* actSelectAll;
  QAction* actSaveTranscript;

  // Handlers of the components' events; all run on the UI thread.
  void converterAudioBuffer(convert::TAVConverter* Sender, const void* AudioBuf, int DataSize);
  void converterLog(convert::TAVConverter* Sender, int level, const std::string& log);
  // A conversion that failed by itself: its message is shown and the window
  // returns to Idle through the stop sequence; a live stream that had run is
  // reopened instead.
  void converterError(convert::TAVConverter* Sender, const std::string& errorMsg, const std::string& lastErrorLog);
  void wisSegment(speech::TFMXWhisper* Sender, speech::TTime fromTime, speech::TTime toTime,
                  const std::string& lang, const std::string& text);
  void btnPlayClick();

  // The lines of lstSegment with their times, all or only the selected ones.
  TTranscript Transcript(bool selectedOnly) const;
  void CopyClick();
  // Opens the save dialog ("saveDialog", not the desktop's own, so it can be
  // driven like the rest of the window); a chosen name goes to SaveTranscript.
  void SaveTranscriptClick();
  // Writes the transcript so far to `fileName`, in the format of its
  // extension; a failure is shown and changes nothing.
  void SaveTranscript(const QString& fileName);

 private:
  void ShowError(const std::exception& error);
  // Starts the conversion of streamUrl_ into 16 kHz mono PCM for wis.
  void StartConversion();
  // The running conversion ended by itself (posted from its thread);
  // `session` is the value of session_ when it ended.
  void ConversionEnded(uint64_t session);
  // The stream of a live address broke off (`error` says how) or a try to
  // reopen it failed: the next try is timed, or the window gives up.
  void StreamBroke(const std::string& error);
  // A try opens the player first; once it plays the address, still live, the
  // conversion follows (TryOpened, with `failure` when the open failed).
  void ReconnectTry();
  void TryOpened(uint64_t session, const std::optional<std::string>& failure);
  void StopReconnecting();
  void ClosePlayerQuietly();  // its failure goes to the debug log

  // UI thread only.
  std::string streamUrl_;    // the address of the press, also for the tries
  bool streamLive_ = false;  // it had no known end when the player opened it at the press
  bool streamRan_ = false;   // the current conversion has delivered sound
  bool tryOpening_ = false;  // the player of a try is opening
  QTimer reconnectTimer_;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // A closed window stops transcribing, and with it any reconnecting.
  void closeEvent(QCloseEvent* event) override;
};
