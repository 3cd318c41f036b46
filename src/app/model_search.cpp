// Looking up model files by bare name in the program's search places.
#include "model_search.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "platform/platform.h"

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
  if (name.empty() || fs::path(name).has_parent_path()) {
    result.path = name;
    return result;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const std::string places[] = {ec ? std::string(".") : cwd.string(), platform::ProgramDir(), ModelCacheDir()};
  for (const std::string& dir : places) {
    fs::path dir_path = fs::path(dir).lexically_normal();
    if (dir_path.has_parent_path() && !dir_path.has_filename()) dir_path = dir_path.parent_path();  // no trailing '/'
    result.looked.push_back(dir_path.string());
    const fs::path candidate = dir_path / name;
    if (fs::is_regular_file(candidate, ec)) {
      result.path = candidate.lexically_normal().string();
      return result;
    }
  }
  return result;
}

namespace {

// The download command for ggml-NAME.bin: the installed copy of the script
// beside the program, else the script of the source tree.
std::string DownloadCommand(const std::string& name) {
  const std::string prefix = "ggml-", suffix = ".bin";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  const std::string model = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::string installed = platform::ProgramDir() + "parlivox-download-model";
  if (::access(installed.c_str(), X_OK) == 0) return installed + " " + model;
  return "scripts/download-model.sh " + model;
}

}  // namespace

std::string MissingModelMessage(const std::string& error, const std::string& name, const TModelSearch& search) {
  std::string message = error + "\n\n" + name + " is in none of these folders:";
  for (const std::string& dir : search.looked) message += "\n" + dir;
  const std::string command = DownloadCommand(name);
  if (command.empty())
    message += "\n\nscripts/download-model.sh NAME downloads whisper.cpp's models as ggml-NAME.bin.";
  else
    message += "\n\nTo download it: " + command;
  return message;
}
