// The registry stand-in in memory: keys under HKEY_CLASSES_ROOT,
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER holding string values, and its
// text form, laid out like a .reg export (one "[HKEY_...\path]" line per key,
// keys sorted; the default value as @="...", others as "Name"="...").
//
// Key and value names compare ignoring ASCII case and keep the spelling they
// were first written with. Paths are full ("HKEY_CLASSES_ROOT\CLSID\{...}");
// the short root names HKCR, HKLM and HKCU are accepted as input. The three
// roots always exist and are never written as keys of their own; creating a
// key creates its missing parents, as the real registry does.
#ifndef VESK_PLATFORM_REGISTRY_TREE_H_
#define VESK_PLATFORM_REGISTRY_TREE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result_code.h"

namespace vesk::platform {

class RegistryTree {
 public:
  // The canonical form of `path` (long root name, no empty parts), or
  // nullopt when it does not start with a known root or has an empty part.
  static std::optional<std::string> NormalizePath(std::string_view path);

  // Reads the text form; anything it does not understand makes the whole
  // text refused (kVeskBlockInvalid) and leaves *out untouched.
  [[nodiscard]] static ResultCode Parse(std::string_view text, RegistryTree* out);
  std::string Serialize() const;

  bool KeyExists(std::string_view path) const;
  // Creates the key and its missing parents. Fails on a bad path.
  [[nodiscard]] ResultCode CreateKey(std::string_view path);
  // Creates the key when missing; `name` empty is the default value. A
  // value holding a control character is refused: the text form has no
  // room for it.
  [[nodiscard]] ResultCode SetValue(std::string_view path, std::string_view name,
                                    std::string_view value);
  std::optional<std::string> GetValue(std::string_view path, std::string_view name) const;
  // True when the value existed.
  bool DeleteValue(std::string_view path, std::string_view name);
  // Deletes the key with everything below it; a missing key is no error.
  void DeleteTree(std::string_view path);
  // Names of the key's direct subkeys, in sorted order.
  std::vector<std::string> Subkeys(std::string_view path) const;
  bool HasValues(std::string_view path) const;

  bool operator==(const RegistryTree& other) const { return Serialize() == other.Serialize(); }

 private:
  struct Key {
    std::string path;  // as first written
    // folded name -> (name as written, value); "" is the default value.
    std::map<std::string, std::pair<std::string, std::string>> values;
  };
  // Folded full path -> key. Sorted, so a key's subtree follows it.
  std::map<std::string, Key> keys_;
};

// ASCII case fold of a key or value name.
std::string FoldRegistryName(std::string_view name);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_REGISTRY_TREE_H_
