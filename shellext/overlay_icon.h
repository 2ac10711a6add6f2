// The seven overlay-icon handlers: one implementation that differs by class
// only in the query kind, the icon index and the priority. Each asks the
// client's query server whether its overlay applies to an item of one of the
// client's drives; an item elsewhere is answered from the drive table alone.
#ifndef VESK_SHELLEXT_OVERLAY_ICON_H_
#define VESK_SHELLEXT_OVERLAY_ICON_H_

#include <atomic>

#include "platform/shell_channel_posts.h"
#include "platform/shell_interfaces.h"
#include "shellext/class_ids.h"
#include "shellext/module.h"

namespace vesk::shellext {

class CVeskOverlayIcon final : public platform::IShellIconOverlayIdentifierLite {
 public:
  // How long a query waits for the client's answer.
  static constexpr uint32_t kQueryWaitMs = 2000;

  // The creation function of class `Index` of kOverlayClasses.
  template <size_t Index>
  static platform::HRESULT Create(const platform::ComGuid& iid, void** out) {
    return CreateFor(kOverlayClasses[Index], iid, out);
  }

  platform::HRESULT QueryInterface(const platform::ComGuid& iid, void** out) override;
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;

  platform::HRESULT IsMemberOf(const char16_t* path, uint32_t attributes) override;
  platform::HRESULT GetOverlayInfo(char16_t* buffer, int32_t size, int32_t* index,
                                   uint32_t* flags) override;
  platform::HRESULT GetPriority(int32_t* priority) override;

 private:
  explicit CVeskOverlayIcon(const OverlayClass& overlay_class) : class_(overlay_class) {}
  ~CVeskOverlayIcon() override = default;
  static platform::HRESULT CreateFor(const OverlayClass& overlay_class,
                                     const platform::ComGuid& iid, void** out);

  ModuleLock module_lock_;
  std::atomic<uint32_t> refs_{0};
  const OverlayClass& class_;
  // The query channel (with the drive table), opened by the first query
  // that finds it and kept for the object's life.
  platform::OverlayQueryPoster channel_;
};

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_OVERLAY_ICON_H_
