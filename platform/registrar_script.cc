/*
 * Parses a text script of nested registry keys, flags and string values into a RegistrarScript
 * tree, and applies it to a RegistryTree to register or unregister. The Lexer turns text into
 * words, quoted strings, braces and '=', substituting %name% replacements into both words and
 * quoted text. The Parser keeps one token of lookahead and builds ScriptKey nodes recursively to a
 * bounded depth. ApplyRegistrarScript turns each root into a class-root write path and walks its
 * children with Register, which stops at the first failure, or Unregister, which removes only what
 * the script names and keeps NoRemove keys.
 */
#include "platform/registrar_script.h"

#include <cctype>

#include "platform/registry_file.h"

namespace vesk::platform {
namespace {

// text holds the token after replacement; for braces and '=' it is the character itself, and kEnd
// carries none.
struct Token {
  enum class Kind { kWord, kQuoted, kOpen, kClose, kEquals, kEnd };
  Kind kind;
  std::string text;
};

// Keeps a view of the text and a reference to the replacements, so both must outlive it; pos_ only
// moves forward.
class Lexer {
 public:
  Lexer(std::string_view text, const ScriptReplacements& replacements)
      : text_(text), replacements_(replacements) {}

  // False on a lexical error (unclosed quote, unknown replacement).
  bool Next(Token* out) {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // Once past trailing white space, every further call returns kEnd again.
    if (pos_ == text_.size()) {
      *out = {Token::Kind::kEnd, {}};
      return true;
    }
    std::string raw;
    // In quoted text a doubled quote stands for one quote: 'it''s' gives it's. A quote with no
    // closing partner is an error.
    if (text_[pos_] == '\'') {
      ++pos_;
      while (true) {
        if (pos_ == text_.size()) return false;
        char d = text_[pos_++];
        if (d == '\'') {
          if (pos_ < text_.size() && text_[pos_] == '\'') {
            raw += '\'';
            ++pos_;
            continue;
          }
          break;
        }
        raw += d;
      }
      out->kind = Token::Kind::kQuoted;
    } else {
      // Like the registrar, words end only at white space, so a bare
      // "{GUID}" is a name and only a lone brace or '=' is punctuation.
      while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
             text_[pos_] != '\'') {
        // A quote also ends a word, so ab'cd' gives the word ab followed by the quoted cd.
        raw += text_[pos_++];
      }
      if (raw == "{" || raw == "}" || raw == "=") {
        *out = {raw == "{" ? Token::Kind::kOpen : raw == "}" ? Token::Kind::kClose
                                                               : Token::Kind::kEquals,
                raw};
        return true;
      }
      out->kind = Token::Kind::kWord;
    }
    // Replacement runs after unquoting, so %name% inside quotes is replaced as well.
    return Replace(raw, &out->text);
  }

 private:
  // Each %name% is looked up in the map and %% gives one percent sign: with MODULE mapped to
  // /x/y.so, "%MODULE%" gives /x/y.so. A lone % or an unknown name fails the whole token.
  bool Replace(std::string_view raw, std::string* out) const {
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        *out += raw[i];
        continue;
      }
      size_t end = raw.find('%', i + 1);
      if (end == std::string_view::npos) return false;
      std::string name(raw.substr(i + 1, end - i - 1));
      if (name.empty()) {
        *out += '%';
      } else {
        auto it = replacements_.find(name);
        if (it == replacements_.end()) return false;
        *out += it->second;
      }
      // Jumping to the closing percent keeps that character from starting another reference.
      i = end;
    }
    return true;
  }

  std::string_view text_;
  const ScriptReplacements& replacements_;
  size_t pos_ = 0;
};

// Keywords match only bare words, compared after FoldRegistryName, so a quoted 'val' is a name and
// not a keyword.
bool IsWord(const Token& token, std::string_view word) {
  return token.kind == Token::Kind::kWord && FoldRegistryName(token.text) == FoldRegistryName(word);
}

// A name may be bare or quoted, but must be non-empty and free of backslashes, because Register
// joins path levels with a backslash.
bool IsName(const Token& token) {
  return (token.kind == Token::Kind::kWord || token.kind == Token::Kind::kQuoted) &&
         !token.text.empty() && token.text.find('\\') == std::string::npos;
}

class Parser {
 public:
  Parser(std::string_view text, const ScriptReplacements& replacements)
      : lexer_(text, replacements) {}

  // Each top-level entry is a root name followed by a braced body; an empty script fails, as does
  // trailing text that is not another root.
  bool Script(RegistrarScript* out) {
    if (!Advance()) return false;
    while (token_.kind != Token::Kind::kEnd) {
      ScriptKey root;
      // The root name must normalize here; ApplyRegistrarScript normalizes it again to build the
      // write path.
      if (!IsName(token_) || !RegistryTree::NormalizePath(token_.text)) return false;
      root.flag = ScriptKey::Flag::kNoRemove;  // a root is never deleted
      root.name = token_.text;
      if (!Advance() || token_.kind != Token::Kind::kOpen || !Body(&root)) return false;
      if (!root.values.empty()) return false;  // a root holds no values
      out->roots.push_back(std::move(root));
    }
    return !out->roots.empty();
  }

 private:
  bool Advance() { return lexer_.Next(&token_); }

  // "= s 'text'" after a name; the current token is '='.
  bool StringValue(std::string* out) {
    if (!Advance() || !IsWord(token_, "s")) return false;
    if (!Advance() || (token_.kind != Token::Kind::kQuoted && token_.kind != Token::Kind::kWord)) {
      return false;
    }
    *out = token_.text;
    return Advance();
  }

  // The current token is '{'; reads up to and past the matching '}'.
  bool Body(ScriptKey* key) {
    // More than 32 nested bodies fail, which bounds the recursion for any input.
    if (++depth_ > 32) return false;
    if (!Advance()) return false;
    // A body ends only at '}': reaching kEnd first fails, because kEnd is not a name.
    while (token_.kind != Token::Kind::kClose) {
      // "val name = s 'text'" adds a value to this key; every other entry is a subkey.
      if (IsWord(token_, "val")) {
        if (!Advance() || !IsName(token_)) return false;
        std::string name = token_.text;
        std::string value;
        if (!Advance() || token_.kind != Token::Kind::kEquals || !StringValue(&value)) {
          return false;
        }
        key->values.emplace_back(std::move(name), std::move(value));
        continue;
      }
      ScriptKey child;
      if (IsWord(token_, "NoRemove")) {
        child.flag = ScriptKey::Flag::kNoRemove;
      } else if (IsWord(token_, "ForceRemove")) {
        child.flag = ScriptKey::Flag::kForceRemove;
      } else if (IsWord(token_, "Delete")) {
        child.flag = ScriptKey::Flag::kDelete;
      }
      // A flag word is followed by the key's name; with no flag the current word is the name
      // itself, so a key literally called NoRemove must be quoted.
      if (child.flag != ScriptKey::Flag::kNone && !Advance()) return false;
      if (!IsName(token_)) return false;
      child.name = token_.text;
      if (!Advance()) return false;
      // "name = s 'text'" sets the key's default value, and a braced body may still follow; a key
      // without braces is a leaf.
      if (token_.kind == Token::Kind::kEquals) {
        std::string value;
        if (!StringValue(&value)) return false;
        child.default_value = std::move(value);
      }
      if (token_.kind == Token::Kind::kOpen && !Body(&child)) return false;
      key->children.push_back(std::move(child));
    }
    --depth_;
    return Advance();  // past '}'
  }

  Lexer lexer_;
  // Holds kEnd only until the first Advance in Script reads the real first token.
  Token token_{Token::Kind::kEnd, {}};
  int depth_ = 0;
};

// ForceRemove clears the key before writing it anew, and Delete only clears it; any other key is
// created or kept. The default value, then named values, then children are written in order, and
// the first failing call stops all later writes and its code is returned. A child B under path A
// goes to A\B.
ResultCode Register(const ScriptKey& key, const std::string& path, RegistryTree* tree) {
  if (key.flag == ScriptKey::Flag::kForceRemove || key.flag == ScriptKey::Flag::kDelete) {
    tree->DeleteTree(path);
    if (key.flag == ScriptKey::Flag::kDelete) return kVeskOk;
  }
  ResultCode rc = tree->CreateKey(path);
  if (rc == kVeskOk && key.default_value) rc = tree->SetValue(path, "", *key.default_value);
  for (const auto& [name, value] : key.values) {
    if (rc == kVeskOk) rc = tree->SetValue(path, name, value);
  }
  for (const ScriptKey& child : key.children) {
    if (rc == kVeskOk) rc = Register(child, path + '\\' + child.name, tree);
  }
  return rc;
}

// Children are handled first, so a key can be removed once emptied. ForceRemove and Delete keys go
// as a whole; a NoRemove key keeps itself and its values but its children may still be removed.
void Unregister(const ScriptKey& key, const std::string& path, RegistryTree* tree) {
  if (key.flag == ScriptKey::Flag::kForceRemove || key.flag == ScriptKey::Flag::kDelete) {
    tree->DeleteTree(path);
    return;
  }
  for (const ScriptKey& child : key.children) Unregister(child, path + '\\' + child.name, tree);
  if (key.flag == ScriptKey::Flag::kNoRemove) return;
  if (key.default_value) tree->DeleteValue(path, "");
  for (const auto& [name, value] : key.values) tree->DeleteValue(path, name);
  // The key goes only when nothing is left in it, so subkeys or values the script did not name
  // keep it.
  if (tree->KeyExists(path) && tree->Subkeys(path).empty() && !tree->HasValues(path)) {
    tree->DeleteTree(path);
  }
}

}  // namespace

// The script is built locally and moved out only on success, so out keeps its old content when
// parsing fails; every parse error maps to kVeskBlockInvalid.
ResultCode ParseRegistrarScript(std::string_view text, const ScriptReplacements& replacements,
                                RegistrarScript* out) {
  RegistrarScript script;
  Parser parser(text, replacements);
  if (!parser.Script(&script)) return kVeskBlockInvalid;
  *out = std::move(script);
  return kVeskOk;
}

ResultCode ApplyRegistrarScript(const RegistrarScript& script, ScriptMode mode, bool per_user,
                                RegistryTree* tree) {
  // Roots serve only as anchors: each is normalized and turned into a write path by
  // ClassesRootWritePath with per_user, and only its children are registered or unregistered. In
  // register mode the first failure returns at once, leaving earlier writes in place;
  // unregistering reports no failure.
  for (const ScriptKey& root : script.roots) {
    std::optional<std::string> normal = RegistryTree::NormalizePath(root.name);
    if (!normal) return kVeskError;
    std::string base = ClassesRootWritePath(*normal, per_user);
    for (const ScriptKey& child : root.children) {
      std::string path = base + '\\' + child.name;
      if (mode == ScriptMode::kRegister) {
        ResultCode rc = Register(child, path, tree);
        if (rc != kVeskOk) return rc;
      } else {
        Unregister(child, path, tree);
      }
    }
  }
  return kVeskOk;
}

}  // namespace vesk::platform
