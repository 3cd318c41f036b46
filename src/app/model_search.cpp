// Looking up model files by bare name in the program's search places.
#include "model_search.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "platform/platform.h"

// An empty XDG_CACHE_HOME counts as unset. With HOME=/home/u the result is
// "/home/u/.cache/parlivox/models"; with no HOME the base is "/.cache".
std::string ModelCacheDir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base;
  if (cache && *cache) {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.cache";
  }
  return base + "/parlivox/models";
}

TModelSearch FindModelFile(const std::string& name) {
  namespace fs = std::filesystem;
  TModelSearch result;
  // An empty name, or one with a directory part, is returned as it stands with looked left empty,
  // so the caller opens it as given.
  if (name.empty() || fs::path(name).has_parent_path()) {
    result.path = name;
    return result;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // When the working directory cannot be read, "." stands for it. The order of places decides
  // which copy wins.
  const std::string places[] = {ec ? std::string(".") : cwd.string(), platform::ProgramDir(), ModelCacheDir()};
  for (const std::string& dir : places) {
    fs::path dir_path = fs::path(dir).lexically_normal();
    // A trailing separator leaves no filename: "/opt/app/" becomes "/opt/app", so looked lists
    // folders without a trailing '/'.
    if (dir_path.has_parent_path() && !dir_path.has_filename()) dir_path = dir_path.parent_path();  // no trailing '/'
    result.looked.push_back(dir_path.string());
    const fs::path candidate = dir_path / name;
    // An error from is_regular_file counts as not found, and the loop goes on to the next place.
    if (fs::is_regular_file(candidate, ec)) {
      result.path = candidate.lexically_normal().string();
      return result;
    }
  }
  // Nothing was found: path stays empty and looked holds all three folders.
  return result;
}

namespace {

// Letters, digits and "._-/+" only, so a shell keeps the text as one word without quotes. Empty
// text is not plain.
bool IsPlainWord(const std::string& text) {
  return !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                 "0123456789._-/+") == std::string::npos;
}

// The download script: its installed copy beside the program, else the one
// of the source tree. A path a shell would split is quoted.
std::string DownloadScript() {
  const std::string installed = platform::ProgramDir() + "parlivox-download-model";
  if (::access(installed.c_str(), X_OK) != 0) return "scripts/download-model.sh";
  if (IsPlainWord(installed)) return installed;
  std::string quoted = "'";
  // Each quote becomes '\'' (close, escaped quote, reopen): /a'b becomes '/a'\''b'.
  for (char c : installed) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string MissingModelMessage(const std::string& error, const std::string& name, const TModelSearch& search) {
  std::string message = error + "\n\n" + name + " is in none of these folders:";
  for (const std::string& dir : search.looked) message += "\n" + dir;
  // ggml-NAME.bin is what the script saves for NAME.
  const std::string prefix = "ggml-", suffix = ".bin";
  // "ggml-base.en.bin" gives the model "base.en". The name must be longer than prefix plus suffix,
  // so "ggml-.bin" is not named.
  const bool named = name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                     name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  const std::string model = named ? name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()) : "";
  // An empty model, or one with '/' or other characters, gets the general usage line instead of a
  // ready command.
  if (IsPlainWord(model) && model.find('/') == std::string::npos)
    message += "\n\nTo download it: " + DownloadScript() + " " + model;
  else
    message += "\n\n" + DownloadScript() + " NAME downloads whisper.cpp's models as ggml-NAME.bin.";
  return message;
}
