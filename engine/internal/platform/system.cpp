#include "platform/path.h"
#include "platform/system.h"

namespace trawld::platform {

namespace {
constexpr char kStateDirName[] = "osn-locator";
}  // namespace

const char* TargetOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const char* TargetArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

std::string DefaultStateDir() {
  base::Result<std::string> cache = UserCacheDir();
  const std::string dir = cache ? *cache : TempDir();
  return Join(NativePathStyle(), dir, kStateDirName);
}

}  // namespace trawld::platform
