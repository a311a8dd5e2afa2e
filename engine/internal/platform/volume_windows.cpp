#include "platform/volume.h"
#include "platform/win32_windows.h"

namespace trawld::platform {

namespace {

static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorHandleEOF == ERROR_HANDLE_EOF);
static_assert(kErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorJournalNotActive == ERROR_JOURNAL_NOT_ACTIVE);
static_assert(kErrorJournalDeleteInProgress == ERROR_JOURNAL_DELETE_IN_PROGRESS);

using deviceIoControlFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

// DeviceIoControl, looked up in kernel32.dll on first use.
deviceIoControlFn deviceIoControl() {
  static const deviceIoControlFn fn = [] {
    const HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
    // Through void(*)(), which every function pointer type converts to and
    // from without a cast-function-type warning.
    return k == nullptr ? nullptr
                        : reinterpret_cast<deviceIoControlFn>(
                              reinterpret_cast<void (*)()>(::GetProcAddress(k, "DeviceIoControl")));
  }();
  return fn;
}

base::Error systemError(DWORD code) { return base::Error::System(ErrnoText(static_cast<int>(code)), static_cast<int>(code)); }

class win32Volumes final : public VolumeDevice {
 public:
  base::Result<Handle> Open(const std::string& devicePath) override {
    const HANDLE h = ::CreateFileW(toWide(devicePath).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemError(::GetLastError());
    return reinterpret_cast<Handle>(h);
  }

  base::Error Control(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                      uint32_t* returned) override {
    *returned = 0;
    const deviceIoControlFn call = deviceIoControl();
    if (call == nullptr) return base::Error::New("DeviceIoControl not found in kernel32.dll");
    DWORD n = 0;
    // The control codes only read their input; the call's type says otherwise.
    void* input = in.empty() ? nullptr : const_cast<uint8_t*>(in.data());
    if (!call(reinterpret_cast<HANDLE>(h), code, input, static_cast<DWORD>(in.size()), out.data(),
              static_cast<DWORD>(out.size()), &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == 0) return base::Error::New("DeviceIoControl failed");
      return systemError(err);
    }
    *returned = n;
    return base::Error();
  }

  void Close(Handle h) override { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }
};

}  // namespace

std::shared_ptr<VolumeDevice> SystemVolumeDevice() {
  static const std::shared_ptr<VolumeDevice> device = std::make_shared<win32Volumes>();
  return device;
}

}  // namespace trawld::platform
