// The identities of the shell extension's classes, its type library and its
// server, and the table of its seven overlay classes.
#ifndef VESK_SHELLEXT_CLASS_IDS_H_
#define VESK_SHELLEXT_CLASS_IDS_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/com_lite.h"

namespace vesk::shellext {

using platform::ComGuid;
using platform::MakeGuid;

inline constexpr ComGuid kClsidVeskCtxMenuExt = MakeGuid("{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}");
inline constexpr ComGuid kIidIVeskCtxMenuExt = MakeGuid("{E6295783-89BB-411E-A696-6272856A9817}");
inline constexpr ComGuid kLibidVeskSlExLib = MakeGuid("{F5D0AC65-DA9E-4E02-834B-3A41234F85F2}");
inline constexpr ComGuid kAppidVeskSlEx = MakeGuid("{DEC039D5-06B3-4D3D-95E5-B137D94AA3CC}");

// One overlay class: what it asks the client and how the shell draws it.
struct OverlayClass {
  std::string_view name;  // coclass, e.g. "VeskOverlayIcon2"
  ComGuid clsid;
  ComGuid iid;  // its own interface of the type library
  int64_t query_kind;
  int32_t icon_index;
  int32_t priority;
  int script;  // registration script number
};

inline constexpr std::array<OverlayClass, 7> kOverlayClasses = {{
    {"VeskOverlayIcon", MakeGuid("{AB48E994-F466-4A89-B3E2-C65E228009E1}"),
     MakeGuid("{45984E92-62D7-41FC-AD17-4BBF57098EAB}"), 5, 6, 0, 105},
    {"VeskOverlayIcon2", MakeGuid("{15267473-4AB4-4BF4-A873-7ADFDD67FF23}"),
     MakeGuid("{27E945B5-4BFD-42BA-893A-3C9BF4F3E249}"), 4, 5, 0, 106},
    {"VeskOverlayIcon3", MakeGuid("{5849EB73-A486-4FE7-B1EB-112A4AE271E6}"),
     MakeGuid("{FA2D6274-FE3B-4A3E-82F9-5283F89D342A}"), 1, 3, 0, 107},
    {"VeskOverlayIcon4", MakeGuid("{C2ECF011-A8D0-4901-89ED-235064425C9F}"),
     MakeGuid("{450BB1FC-F46A-4E5A-BD9E-E30A9E4F0FA7}"), 2, 0, 0, 108},
    {"VeskOverlayIcon5", MakeGuid("{404F6DB4-D540-43E7-9E12-F70A0B44FD81}"),
     MakeGuid("{C4B5B19C-F080-422F-A021-7BBCBBC7AC4C}"), 3, 1, 0, 109},
    {"VeskOverlayIcon6", MakeGuid("{20B297B7-B918-49A8-AC14-2AFA200BDD56}"),
     MakeGuid("{FD403559-F5EC-41BB-B566-6CF276065F2C}"), 0, 2, 2, 110},
    {"VeskOverlayIcon7", MakeGuid("{1C1BEB6A-0C4B-40E3-A4BC-A1E0130E95CC}"),
     MakeGuid("{406E4FB3-07B4-4709-8FBC-426F4E3BA3C3}"), 6, 4, 2, 111},
}};

// Icon group of the menu entry's image.
inline constexpr int32_t kMenuIconGroup = 237;

}  // namespace vesk::shellext

#endif  // VESK_SHELLEXT_CLASS_IDS_H_
