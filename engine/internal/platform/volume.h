// The NTFS volume device: opening a volume by its device path (\\.\C:) and
// sending it file-system control codes. This is the only way the program
// reaches a volume's master file table and change journal; the usn module
// builds everything else on these three calls.
//
// Windows opens the real device (CreateFileW, DeviceIoControl resolved from
// kernel32.dll). Other systems have no NTFS volumes: opening fails. Tests
// hand the usn module a simulated volume through the same interface.
//
// A device object is shared; its calls are thread-safe. A handle is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace trawld::platform {

// Win32 error codes the volume calls answer with, the same on every system
// because the wire speaks them.
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorHandleEOF = 38;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorJournalNotActive = 1179;
inline constexpr int kErrorJournalDeleteInProgress = 1178;

// The error of opening a volume where the system has none.
inline const base::ErrorKind kErrNoVolumes{"NTFS volumes exist only on Windows"};

class VolumeDevice {
 public:
  using Handle = uintptr_t;

  virtual ~VolumeDevice() = default;

  // Opens `devicePath` for reading, sharing it with everyone. The error
  // carries the system's code.
  virtual base::Result<Handle> Open(const std::string& devicePath) = 0;
  // One control call that completes before it returns: `in` is the input
  // structure, `out` receives at most out.size() bytes and `*returned` how
  // many were written. A failure carries the system's error code.
  virtual base::Error Control(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                              uint32_t* returned) = 0;
  // Releases a handle of Open.
  virtual void Close(Handle h) = 0;
};

// The system's volume device.
std::shared_ptr<VolumeDevice> SystemVolumeDevice();

}  // namespace trawld::platform
