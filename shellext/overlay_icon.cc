/*
 * Implements the one handler object behind all the overlay classes, with COM-style reference
 * counting and interface lookup, where only the class entry it was made with differs. IsMemberOf
 * first filters a path by its drive letter against the drive table in the query channel's mapping,
 * and only for a group or personal drive posts a query to the client. Each query is posted under
 * the module-wide overlay lock, so queries from every handler object in one process go one at a
 * time. GetOverlayInfo and GetPriority answer from the module path and the class entry alone.
 */
#include "shellext/overlay_icon.h"

#include <mutex>
#include <new>
#include <string_view>

#include "platform/shell_channel_posts.h"
#include "platform/shell_channels.h"
#include "platform/text.h"

namespace vesk::shellext {

using namespace platform;

HRESULT CVeskOverlayIcon::CreateFor(const OverlayClass& overlay_class, const ComGuid& iid,
                                    void** out) {
  // A nothrow new turns an allocation failure into E_OUTOFMEMORY rather than an exception leaving
  // through the creation function.
  auto* object = new (std::nothrow) CVeskOverlayIcon(overlay_class);
  if (object == nullptr) return E_OUTOFMEMORY;
  // The temporary reference keeps the object alive across QueryInterface; if the interface is
  // refused, the Release below takes the count back to zero and deletes the object.
  object->AddRef();
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

HRESULT CVeskOverlayIcon::QueryInterface(const ComGuid& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!(iid == kIidIUnknown) && !(iid == kIidIShellIconOverlayIdentifier) &&
      !(iid == class_.iid)) {
    return E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IShellIconOverlayIdentifierLite*>(this);
  return S_OK;
}

uint32_t CVeskOverlayIcon::Release() {
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CVeskOverlayIcon::IsMemberOf(const char16_t* path, uint32_t) try {
  if (path == nullptr) return S_FALSE;
  if (!channel_.is_open() && channel_.Open() != kVeskOk) {
    return S_FALSE;  // the client is not running; the next call looks again
  }
  std::u16string_view item(path);
  // Anything shorter than four units, such as "V:\" or "V:", is a drive root or names no item, so
  // it gets no query.
  if (item.size() < 4) return S_FALSE;  // a drive root
  char16_t letter = item[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return S_FALSE;
  DriveRecordFields drive;
  if (!LoadDriveRecord(DriveRecordsIn(channel_.view())[letter - u'A'], &drive)) return S_FALSE;
  if (drive.state != kDriveRecordGroup && drive.state != kDriveRecordPersonal) return S_FALSE;

  // The lock is taken only after the cheap checks, so an item off the client's drives never waits
  // behind another handler's query.
  std::lock_guard<std::mutex> one_at_a_time(CVeskSlExModule::Get().overlay_lock());
  int32_t answer = 0;
  ResultCode rc =
      channel_.Post(kOverlayQueryPathState, class_.query_kind, item, kQueryWaitMs, &answer);
  // A failed post or a query that times out after kQueryWaitMs reads as no.
  return rc == kVeskOk && answer != 0 ? S_OK : S_FALSE;
} catch (...) {
  return S_FALSE;
}

HRESULT CVeskOverlayIcon::GetOverlayInfo(char16_t* buffer, int32_t size, int32_t* index,
                                         uint32_t* flags) try {
  if (buffer == nullptr || index == nullptr || flags == nullptr || size <= 0) return E_INVALIDARG;
  std::u16string module = Utf8ToUtf16(CVeskSlExModule::Get().path());
  // A cut path would name another file: a buffer too small is refused.
  if (module.empty() || module.size() + 1 > static_cast<size_t>(size)) {
    return E_NOT_SUFFICIENT_BUFFER;
  }
  module.copy(buffer, module.size());
  buffer[module.size()] = u'\0';
  *index = class_.icon_index;
  *flags = kIsioiIconFile | kIsioiIconIndex;
  return S_OK;
} catch (...) {
  return E_FAIL;
}

HRESULT CVeskOverlayIcon::GetPriority(int32_t* priority) {
  if (priority == nullptr) return E_INVALIDARG;
  *priority = class_.priority;
  return S_OK;
}

}  // namespace vesk::shellext
