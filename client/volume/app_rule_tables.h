// The tables of the application rules, kept as data in one place: programs
// with their temporary-file patterns, the names of programs with fixed roles,
// and the cache-folder names of other synchronisation tools. Names are
// executable base names as the system shows them (with ".exe"); they compare
// under the one case fold of platform/case_fold.h.
#ifndef VESK_CLIENT_VOLUME_APP_RULE_TABLES_H_
#define VESK_CLIENT_VOLUME_APP_RULE_TABLES_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::client {

// When a program's file counts as one of its temporary files. A file is
// temporary when its extension is one of `extensions`, or it has none and
// `no_extension` is set, or its name begins with one of `prefixes` (compared
// without case).
struct TempFileRule {
  std::u16string_view program;
  std::array<std::u16string_view, 4> extensions;  // empty entries unused
  std::array<std::u16string_view, 2> prefixes;    // empty entries unused
  bool no_extension = false;
};

// In table order; the first row whose program matches decides. Explorer's
// row has nothing: its files are never temporary.
inline constexpr std::array<TempFileRule, 8> kTempFileRules = {{
    {u"explorer.exe", {}, {}, false},
    {u"winword.exe", {u"tmp"}, {u"~$"}, false},
    {u"excel.exe", {u"tmp"}, {u"~$"}, true},
    {u"powerpnt.exe", {u"tmp"}, {u"~$"}, false},
    {u"msaccess.exe", {u"ldb"}, {}, false},
    {u"myword.exe", {u"tmp"}, {}, false},
    {u"acad.exe", {u"tmp", u"dwl", u"dwl2", u"bak"}, {u"atmp"}, false},
    {u"photoshop.exe", {u"tmp"}, {}, false},
}};

// Programs with fixed roles. The GUI program is known by the process id the
// client started, never by a name any program can take.
inline constexpr std::u16string_view kExplorerProgram = u"explorer.exe";
inline constexpr std::u16string_view kCmdProgram = u"cmd.exe";
inline constexpr std::u16string_view kVeskCmdProgram = u"veskcmd.exe";
inline constexpr std::u16string_view kAlwaysRefusedProgram = u"360rp.exe";

// Cache folders of other synchronisation tools, in the order they are tried.
inline constexpr std::array<std::u16string_view, 4> kCacheFolderNames = {
    u".baohe.cache", u".klive", u".kanbox.cache", u".dropbox.cache"};

// The reader programs that a restricted folder does not limit to attribute
// access. None is named here; tests and configuration may set the list.
std::vector<std::u16string> ReaderProgramNames();
void SetReaderProgramNames(std::vector<std::u16string> names);

}  // namespace vesk::client

#endif  // VESK_CLIENT_VOLUME_APP_RULE_TABLES_H_
