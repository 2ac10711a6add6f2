// The class factory of one class of the library: makes objects through a
// creation function. Every reference to a factory, and every LockServer,
// keeps the module loaded.
#ifndef VESK_SHELLEXT_CLASS_FACTORY_H_
#define VESK_SHELLEXT_CLASS_FACTORY_H_

#include <atomic>

#include "platform/com_lite.h"

namespace vesk::shellext {

using platform::ComGuid;
using platform::HRESULT;

// Makes one object and hands out its `iid` interface.
using CreateFunction = HRESULT (*)(const ComGuid& iid, void** out);

class ClassFactory final : public platform::IClassFactoryLite {
 public:
  // Returns the factory's `iid` interface with one reference.
  static HRESULT Make(CreateFunction create, const ComGuid& iid, void** out);

  HRESULT QueryInterface(const ComGuid& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT CreateInstance(platform::IUnknownLite* outer, const ComGuid& iid, void** out) override;
  HRESULT LockServer(bool lock) override;

 private:
  explicit ClassFactory(CreateFunction create) : create_(create) {}
  ~ClassFactory() override = default;

  CreateFunction create_;
  std::atomic<uint32_t> refs_{0};
};

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_CLASS_FACTORY_H_
