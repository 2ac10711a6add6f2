// A small COM-like object layer for the shell extension and its host: result
// values with COM's numbers, GUIDs, reference-counted interfaces found by
// interface id, class factories and the module's lock count.
//
// Interfaces are C++ abstract classes; an object and its caller agree on the
// layout because both are built from these headers by one compiler. An
// object lives until its last Release.
#ifndef VESK_PLATFORM_COM_LITE_H_
#define VESK_PLATFORM_COM_LITE_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007A);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

// A success code carrying a count (what QueryContextMenu returns).
constexpr HRESULT MakeSuccess(uint16_t code) { return static_cast<HRESULT>(code); }

struct ComGuid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  // Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (any case).
  static std::optional<ComGuid> Parse(std::string_view text);
  // The braced upper-case form.
  std::string ToString() const;
  bool operator==(const ComGuid& other) const = default;
};
static_assert(sizeof(ComGuid) == 16);

// Only for constants written in the code; a bad text stops the build.
consteval ComGuid MakeGuid(const char (&text)[39]) {
  auto hex = [&](int at, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
      char c = text[at + i];
      int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : throw "not a GUID";
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
  };
  if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' ||
      text[37] != '}') {
    throw "not a GUID";
  }
  ComGuid g;
  g.data1 = hex(1, 8);
  g.data2 = static_cast<uint16_t>(hex(10, 4));
  g.data3 = static_cast<uint16_t>(hex(15, 4));
  g.data4[0] = static_cast<uint8_t>(hex(20, 2));
  g.data4[1] = static_cast<uint8_t>(hex(22, 2));
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
  return g;
}

inline constexpr ComGuid kIidIUnknown = MakeGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr ComGuid kIidIClassFactory = MakeGuid("{00000001-0000-0000-C000-000000000046}");

class IUnknownLite {
 public:
  // Stores the object's `iid` interface (with a reference) or fails with
  // E_NOINTERFACE and stores null.
  virtual HRESULT QueryInterface(const ComGuid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknownLite() = default;
};

class IClassFactoryLite : public IUnknownLite {
 public:
  virtual HRESULT CreateInstance(IUnknownLite* outer, const ComGuid& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

// The lock count of a server module: objects and factory locks alive.
class ComModule {
 public:
  void Lock() { locks_.fetch_add(1, std::memory_order_acq_rel); }
  void Unlock() { locks_.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t LockCount() const { return locks_.load(std::memory_order_acquire); }
  HRESULT CanUnloadNow() const { return LockCount() == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<int32_t> locks_{0};
};

// Holds one reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For a call that stores a referenced interface.
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_COM_LITE_H_
