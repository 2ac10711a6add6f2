/*
 * Holds a registry in memory as an ordered map from each key's case-folded, normalised path to the
 * key's first spelling and its values, kept by folded name as pairs of spelling and data. Every
 * public call normalises its path first, turning a root's long or short name into the long one;
 * roots exist implicitly and are never stored. Serialize and Parse convert the map to and from the
 * .reg-like text, and Parse adds any missing parent keys.
 */
#include "platform/registry_tree.h"

#include <array>

namespace vesk::platform {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

struct RootName {
  std::string_view long_name;
  std::string_view short_name;
};
constexpr std::array<RootName, 3> kRoots = {{{"HKEY_CLASSES_ROOT", "HKCR"},
                                             {"HKEY_LOCAL_MACHINE", "HKLM"},
                                             {"HKEY_CURRENT_USER", "HKCU"}}};

// Bytes below 0x20 and 0x7F are refused in names and values, which keeps every entry on a single
// line of text.
bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Only backslash and double quote are escaped: C:\dir becomes "C:\\dir".
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Reads a quoted string at the start of `text`; returns the rest after it.
std::optional<std::string_view> Unquote(std::string_view text, std::string* out) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  out->clear();
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return text.substr(i + 1);
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      c = text[i];
      // Any escape other than a backslash or a quote is refused, as is text that ends before the
      // closing quote.
      if (c != '\\' && c != '"') return std::nullopt;
    }
    out->push_back(c);
  }
  return std::nullopt;
}

std::string Parent(std::string_view path) {
  size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool IsRoot(std::string_view path) { return path.find('\\') == std::string_view::npos; }

}  // namespace

// Only ASCII A-Z are folded; other bytes compare exactly.
std::string FoldRegistryName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// E.g. "hkcr\CLSID\x" becomes "HKEY_CLASSES_ROOT\CLSID\x": the root is matched against both names
// of each known root, and later parts keep their spelling. An unknown root, an empty part (from a
// doubled or trailing backslash) or a control byte gives nullopt.
std::optional<std::string> RegistryTree::NormalizePath(std::string_view path) {
  size_t slash = path.find('\\');
  std::string_view root = path.substr(0, slash);
  std::string out;
  for (const RootName& known : kRoots) {
    std::string folded = FoldRegistryName(root);
    if (folded == FoldRegistryName(known.long_name) ||
        folded == FoldRegistryName(known.short_name)) {
      out = known.long_name;
    }
  }
  if (out.empty()) return std::nullopt;
  if (slash == std::string_view::npos) return out;
  std::string_view rest = path.substr(slash + 1);
  while (true) {
    size_t next = rest.find('\\');
    std::string_view part = rest.substr(0, next);
    if (part.empty() || HasControl(part)) return std::nullopt;
    out += '\\';
    out += part;
    if (next == std::string_view::npos) return out;
    rest = rest.substr(next + 1);
  }
}

bool RegistryTree::KeyExists(std::string_view path) const {
  std::optional<std::string> normal = NormalizePath(path);
  if (!normal) return false;
  // Roots are never stored, so they exist for any valid root name.
  return IsRoot(*normal) || keys_.count(FoldRegistryName(*normal)) != 0;
}

ResultCode RegistryTree::CreateKey(std::string_view path) {
  std::optional<std::string> normal = NormalizePath(path);
  if (!normal) return kVeskError;
  // Parents first, so each keeps the spelling of its first writer.
  for (std::string at = *normal; !IsRoot(at); at = Parent(at)) {
    keys_.try_emplace(FoldRegistryName(at), Key{at, {}});
  }
  return kVeskOk;
}

ResultCode RegistryTree::SetValue(std::string_view path, std::string_view name,
                                  std::string_view value) {
  std::optional<std::string> normal = NormalizePath(path);
  // A root cannot hold values; the empty name is the default value.
  if (!normal || IsRoot(*normal) || HasControl(name) || HasControl(value)) return kVeskError;
  ResultCode rc = CreateKey(*normal);
  if (rc != kVeskOk) return rc;
  auto& values = keys_[FoldRegistryName(*normal)].values;
  // An existing value keeps the spelling of its name; only its data is replaced.
  auto [it, added] = values.try_emplace(FoldRegistryName(name), std::string(name), std::string());
  it->second.second = value;
  return kVeskOk;
}

std::optional<std::string> RegistryTree::GetValue(std::string_view path,
                                                  std::string_view name) const {
  std::optional<std::string> normal = NormalizePath(path);
  if (!normal) return std::nullopt;
  auto key = keys_.find(FoldRegistryName(*normal));
  if (key == keys_.end()) return std::nullopt;
  auto value = key->second.values.find(FoldRegistryName(name));
  if (value == key->second.values.end()) return std::nullopt;
  return value->second.second;
}

bool RegistryTree::DeleteValue(std::string_view path, std::string_view name) {
  std::optional<std::string> normal = NormalizePath(path);
  if (!normal) return false;
  auto key = keys_.find(FoldRegistryName(*normal));
  // True only when a value was removed; the key stays even when left empty.
  return key != keys_.end() && key->second.values.erase(FoldRegistryName(name)) != 0;
}

void RegistryTree::DeleteTree(std::string_view path) {
  std::optional<std::string> normal = NormalizePath(path);
  if (!normal) return;
  std::string folded = FoldRegistryName(*normal);
  std::string below = folded + '\\';
  if (IsRoot(*normal)) {
    folded.clear();  // a root itself stays
  }
  auto it = keys_.lower_bound(folded.empty() ? below : folded);
  while (it != keys_.end() && (it->first == folded || it->first.starts_with(below))) {
    it = keys_.erase(it);
  }
}

std::vector<std::string> RegistryTree::Subkeys(std::string_view path) const {
  std::vector<std::string> out;
  std::optional<std::string> normal = NormalizePath(path);
  if (!normal) return out;
  // The prefix with a trailing backslash selects descendants only; those with a further backslash
  // are deeper and skipped.
  std::string below = FoldRegistryName(*normal) + '\\';
  for (auto it = keys_.lower_bound(below); it != keys_.end() && it->first.starts_with(below);
       ++it) {
    // Folding keeps the length, so the folded prefix size also cuts the stored spelling, giving
    // each child as first written.
    std::string_view rest = std::string_view(it->second.path).substr(below.size());
    if (rest.find('\\') == std::string_view::npos) out.emplace_back(rest);
  }
  return out;
}

bool RegistryTree::HasValues(std::string_view path) const {
  std::optional<std::string> normal = NormalizePath(path);
  if (!normal) return false;
  auto key = keys_.find(FoldRegistryName(*normal));
  return key != keys_.end() && !key->second.values.empty();
}

std::string RegistryTree::Serialize() const {
  std::string out(kHeader);
  out += "\n\n";
  for (const auto& [folded, key] : keys_) {
    // Every key is written, empty ones such as created parents too, in folded-path order, so equal
    // trees give equal text.
    out += '[' + key.path + "]\n";
    // The default value first (its folded name "" sorts first).
    for (const auto& [folded_name, value] : key.values) {
      out += value.first.empty() ? std::string("@") : Quote(value.first);
      out += '=' + Quote(value.second) + '\n';
    }
    out += '\n';
  }
  return out;
}

ResultCode RegistryTree::Parse(std::string_view text, RegistryTree* out) {
  RegistryTree tree;
  std::string current;  // normalised path of the key being read
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // The last line must end in a newline, so text cut off mid-line is refused.
    if (end == std::string_view::npos) return kVeskBlockInvalid;  // cut short
    std::string_view line = text.substr(0, end);
    text = text.substr(end + 1);
    // A CR before the newline is dropped, so files with CRLF endings parse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != kHeader) return kVeskBlockInvalid;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return kVeskBlockInvalid;
      std::optional<std::string> normal = NormalizePath(line.substr(1, line.size() - 2));
      // A key named twice, even in another case, is refused.
      if (!normal || IsRoot(*normal) || tree.keys_.count(FoldRegistryName(*normal)) != 0) {
        return kVeskBlockInvalid;
      }
      // Parents named later in the file keep their own spelling.
      tree.keys_.emplace(FoldRegistryName(*normal), Key{*normal, {}});
      current = *normal;
      continue;
    }
    if (current.empty()) return kVeskBlockInvalid;
    std::string name;
    std::string_view rest;
    if (line.front() == '@') {
      rest = line.substr(1);
    } else {
      std::optional<std::string_view> after = Unquote(line, &name);
      // A quoted empty name is refused; the default value is written only as @.
      if (!after || name.empty()) return kVeskBlockInvalid;
      rest = *after;
    }
    std::string value;
    if (rest.empty() || rest.front() != '=') return kVeskBlockInvalid;
    std::optional<std::string_view> after = Unquote(rest.substr(1), &value);
    // Nothing may follow the value's closing quote.
    if (!after || !after->empty() || HasControl(name) || HasControl(value)) {
      return kVeskBlockInvalid;
    }
    auto& values = tree.keys_[FoldRegistryName(current)].values;
    // A repeated value name, in any case, is refused.
    if (!values.try_emplace(FoldRegistryName(name), name, value).second) {
      return kVeskBlockInvalid;
    }
  }
  if (first) return kVeskBlockInvalid;  // not even the header
  // Parents a hand-edited file left out.
  std::vector<std::string> paths;
  // The paths are copied first, so the loop covers only the keys the file named while CreateKey
  // adds their parents to the map.
  for (const auto& [folded, key] : tree.keys_) paths.push_back(key.path);
  for (const std::string& path : paths) {
    if (tree.CreateKey(path) != kVeskOk) return kVeskBlockInvalid;
  }
  *out = std::move(tree);
  return kVeskOk;
}

}  // namespace vesk::platform
