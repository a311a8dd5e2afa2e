#include "platform/volume.h"

namespace trawld::platform {

namespace {

// Linux has no NTFS volume device: every open fails, so nothing else is
// ever called.
class noVolumes final : public VolumeDevice {
 public:
  base::Result<Handle> Open(const std::string&) override { return base::Error::Of(kErrNoVolumes); }
  base::Error Control(Handle, uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t* returned) override {
    *returned = 0;
    return base::Error::Of(kErrNoVolumes);
  }
  void Close(Handle) override {}
};

}  // namespace

std::shared_ptr<VolumeDevice> SystemVolumeDevice() {
  static const std::shared_ptr<VolumeDevice> device = std::make_shared<noVolumes>();
  return device;
}

}  // namespace trawld::platform
