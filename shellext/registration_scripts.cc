/*
 * Builds the registration scripts the library carries and the replacement values they need. The
 * AppID, menu and type-library scripts are fixed text. The overlay classes share one template,
 * whose @…@ placeholders are filled here from each entry of kOverlayClasses. The %…% placeholders
 * stay in the text, to be filled from the name/value pairs that ScriptReplacementsFor returns.
 * RegistrationScripts gives the order the scripts are applied in.
 */
#include "shellext/registration_scripts.h"

#include <filesystem>

#include "shellext/class_ids.h"

namespace vesk::shellext {
namespace {

constexpr char kAppIdScript[] = R"(HKCR
{
  NoRemove AppID
  {
    '%APPID%' = s 'VeskSlEx'
    'VeskSlEx.DLL'
    {
      val AppID = s '%APPID%'
    }
  }
}
)";

// The handler entry is written under the three shell roots "*", Directory and Drive, so the menu
// is offered for files, folders and drives. Each of those parents is NoRemove, because other
// programs' handlers live beside it.
constexpr char kMenuScript[] = R"(HKCR
{
  VeskSlEx.VeskCtxMenuExt.1 = s 'VeskCtxMenuExt Class'
  {
    CLSID = s '{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}'
  }
  VeskSlEx.VeskCtxMenuExt = s 'VeskCtxMenuExt Class'
  {
    CLSID = s '{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}'
    CurVer = s 'VeskSlEx.VeskCtxMenuExt.1'
  }
  NoRemove CLSID
  {
    ForceRemove {6D55D5BB-D23D-4322-BCF6-ACA23FCC1896} = s 'VeskCtxMenuExt Class'
    {
      ProgID = s 'VeskSlEx.VeskCtxMenuExt.1'
      VersionIndependentProgID = s 'VeskSlEx.VeskCtxMenuExt'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      TypeLib = s '{F5D0AC65-DA9E-4E02-834B-3A41234F85F2}'
    }
  }
  NoRemove '*'
  {
    NoRemove shellex
    {
      NoRemove ContextMenuHandlers
      {
        ForceRemove VeskSlEx = s '{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}'
      }
    }
  }
  NoRemove Directory
  {
    NoRemove shellex
    {
      NoRemove ContextMenuHandlers
      {
        ForceRemove VeskSlEx = s '{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}'
      }
    }
  }
  NoRemove Drive
  {
    NoRemove shellex
    {
      NoRemove ContextMenuHandlers
      {
        ForceRemove VeskSlEx = s '{6D55D5BB-D23D-4322-BCF6-ACA23FCC1896}'
      }
    }
  }
}
)";

// Scripts 105 to 111 differ only in the class; the class's name and CLSID
// stand in for @CLASS@ and @CLSID@, and 106 adds its Programmable key at
// @PROGRAMMABLE@.
constexpr char kOverlayScript[] = R"(HKCR
{
  VeskSlEx.@CLASS@.1 = s '@CLASS@ Class'
  {
    CLSID = s '@CLSID@'
  }
  VeskSlEx.@CLASS@ = s '@CLASS@ Class'
  {
    CLSID = s '@CLSID@'
    CurVer = s 'VeskSlEx.@CLASS@.1'
  }
  NoRemove CLSID
  {
    ForceRemove @CLSID@ = s '@CLASS@ Class'
    {
      ProgID = s 'VeskSlEx.@CLASS@.1'
      VersionIndependentProgID = s 'VeskSlEx.@CLASS@'
      @PROGRAMMABLE@
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      TypeLib = s '{F5D0AC65-DA9E-4E02-834B-3A41234F85F2}'
    }
  }
}
HKLM
{
  NoRemove SOFTWARE
  {
    NoRemove Microsoft
    {
      NoRemove Windows
      {
        NoRemove CurrentVersion
        {
          NoRemove Explorer
          {
            NoRemove ShellIconOverlayIdentifiers
            {
              ForceRemove @CLASS@ = s '@CLSID@'
            }
          }
        }
      }
    }
  }
}
)";

// The type library: its version key names the library file, and the one
// dual interface is registered for marshalling through the type library.
constexpr char kTypeLibScript[] = R"(HKCR
{
  NoRemove TypeLib
  {
    ForceRemove {F5D0AC65-DA9E-4E02-834B-3A41234F85F2}
    {
      '1.0' = s 'VeskSlExLib'
      {
        '0'
        {
          linux = s '%MODULE%'
        }
        FLAGS = s '0'
        HELPDIR = s '%MODULEDIR%'
      }
    }
  }
  NoRemove Interface
  {
    ForceRemove {27E945B5-4BFD-42BA-893A-3C9BF4F3E249} = s 'IVeskOverlayIcon2'
    {
      ProxyStubClsid = s '{00020424-0000-0000-C000-000000000046}'
      ProxyStubClsid32 = s '{00020424-0000-0000-C000-000000000046}'
      TypeLib = s '{F5D0AC65-DA9E-4E02-834B-3A41234F85F2}'
      {
        val Version = s '1.0'
      }
    }
  }
}
)";

// Scanning resumes after the inserted text, so a replacement that contains `from` is not
// rescanned. For example, replacing "@X@" with "a@X@b" makes one pass, not an endless loop. The
// callers only pass non-empty placeholders.
void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  for (size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

}  // namespace

std::vector<NamedScript> RegistrationScripts() {
  // Fixed scripts come first, then one per overlay class in kOverlayClasses order, and the type
  // library's script last with number 0.
  std::vector<NamedScript> scripts = {{101, kAppIdScript}, {102, kMenuScript}};
  for (const OverlayClass& overlay : kOverlayClasses) {
    std::string text = kOverlayScript;
    // Only the class with script 106 gets a Programmable key. Every other class gets an empty line
    // in its place, and the test checks that the key exists exactly for 106.
    ReplaceAll(&text, "@PROGRAMMABLE@", overlay.script == 106 ? "ForceRemove Programmable" : "");
    ReplaceAll(&text, "@CLASS@", overlay.name);
    ReplaceAll(&text, "@CLSID@", overlay.clsid.ToString());
    scripts.push_back({overlay.script, std::move(text)});
  }
  scripts.push_back({0, kTypeLibScript});
  return scripts;
}

// MODULEDIR is the library's folder, so "/opt/v/libVeskSlEx.so" gives "/opt/v". A bare file name
// has an empty parent path, so it gives an empty MODULEDIR.
platform::ScriptReplacements ScriptReplacementsFor(const std::string& module_path) {
  std::string folder = std::filesystem::path(module_path).parent_path().string();
  return {{"MODULE", module_path},
          {"MODULEDIR", folder},
          {"APPID", kAppidVeskSlEx.ToString()}};
}

}  // namespace vesk::shellext
