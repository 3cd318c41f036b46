// Where the window finds model files (speech and voice-activity models) that
// the user names by their bare file name.
#pragma once

#include <string>
#include <vector>

struct TModelSearch {
  std::string path;                 // the file found; empty when none
  std::vector<std::string> looked;  // the directories tried, in order
};

// The directory the model download script saves to:
// $XDG_CACHE_HOME/parlivox/models, or ~/.cache/parlivox/models.
std::string ModelCacheDir();

// A name with a directory part is taken as it stands (looked stays empty). A
// bare file name is looked up in the working directory, beside the program,
// then in ModelCacheDir(); the first regular file found wins.
TModelSearch FindModelFile(const std::string& name);

// What the window says after a bare model name was found nowhere: `error`
// (the speech component's refusal), the folders looked in, and the command
// that downloads the model when `name` is one of whisper.cpp's ggml-NAME.bin.
std::string MissingModelMessage(const std::string& error, const std::string& name, const TModelSearch& search);
