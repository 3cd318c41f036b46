// Looking up model files by bare name in the program's search places.
#include "model_search.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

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
