#include "client/volume/volume_services.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vesk::client {
namespace {

std::mutex g_lock;
// Never null; replaced whole, so a copy taken under the lock stays valid.
std::shared_ptr<const VolumeServices>& Current() {
  static auto* current =
      new std::shared_ptr<const VolumeServices>(std::make_shared<const VolumeServices>());
  return *current;
}

}  // namespace

void SetVolumeServices(VolumeServices services) {
  auto next = std::make_shared<const VolumeServices>(std::move(services));
  std::lock_guard<std::mutex> guard(g_lock);
  Current() = std::move(next);
}

VolumeServices GetVolumeServices() {
  std::shared_ptr<const VolumeServices> snapshot;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    snapshot = Current();
  }
  return *snapshot;
}

}  // namespace vesk::client
