/*
 * Implements the class factory's reference counting and its COM methods. Make creates a factory
 * around a creation function and hands out the requested interface; the reference it holds around
 * QueryInterface leaves only the caller's reference on success and frees the factory on refusal.
 * Each AddRef and Release also locks and unlocks the module's COM count, so a held factory keeps
 * the module loaded.
 */
#include "shellext/class_factory.h"

#include <new>

#include "shellext/module.h"

namespace vesk::shellext {

using namespace platform;

HRESULT ClassFactory::Make(CreateFunction create, const ComGuid& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  auto* factory = new (std::nothrow) ClassFactory(create);
  if (factory == nullptr) return E_OUTOFMEMORY;
  factory->AddRef();
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

HRESULT ClassFactory::QueryInterface(const ComGuid& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Only IUnknown and IClassFactory are answered, both through the single IClassFactoryLite base.
  if (!(iid == kIidIUnknown) && !(iid == kIidIClassFactory)) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IClassFactoryLite*>(this);
  return S_OK;
}

uint32_t ClassFactory::AddRef() {
  CVeskSlExModule::Get().com().Lock();
  return ++refs_;
}

uint32_t ClassFactory::Release() {
  uint32_t left = --refs_;
  // The module unlock comes before the delete, matching the lock that AddRef took.
  CVeskSlExModule::Get().com().Unlock();
  if (left == 0) delete this;
  return left;
}

HRESULT ClassFactory::CreateInstance(IUnknownLite* outer, const ComGuid& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return create_(iid, out);
}

HRESULT ClassFactory::LockServer(bool lock) {
  if (lock) {
    CVeskSlExModule::Get().com().Lock();
  } else {
    CVeskSlExModule::Get().com().Unlock();
  }
  return S_OK;
}

}  // namespace vesk::shellext
