// vesk_shell: plays the file manager for the shell extension.
//
//   vesk_shell [--library PATH] register [user]
//   vesk_shell [--library PATH] unregister [user]
//   vesk_shell overlay PATH...          "<path> <identifier> yes|no" per handler
//   vesk_shell menu PATH...             "<offset> <verb> <text>" per entry, or "none"
//   vesk_shell invoke VERB PATH...      the result as 0x%08X; a message box as
//                                       "message <text> | <caption>"
//
// The registry is the user's registry file ($VESK_REGISTRY). The exit status
// is 2 for a usage error, 1 when a library does not load or a registration
// fails, else 0 (an unreadable registry names no handler).
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry_file.h"
#include "platform/shell_interfaces.h"
#include "platform/text.h"
#include "shellext/host/shell_host.h"

namespace vesk::shellext {
namespace {

using namespace platform;

constexpr uint32_t kFirstCommandId = 1;
constexpr uint32_t kLastCommandId = 0x7FFF;

int Usage() {
  fprintf(stderr,
          "usage: vesk_shell [--library PATH] register|unregister [user]\n"
          "       vesk_shell overlay PATH...\n"
          "       vesk_shell menu PATH...\n"
          "       vesk_shell invoke VERB PATH...\n");
  return 2;
}

// Prints message boxes instead of showing them; there is no window.
class PrintingUi : public UiServices {
 public:
  int MessageBox(uint64_t, std::u16string_view text, std::u16string_view caption,
                 uint32_t) override {
    printf("message %s | %s\n", Utf16ToUtf8(text).c_str(), Utf16ToUtf8(caption).c_str());
    fflush(stdout);
    return kIdOk;
  }
  uint64_t ActiveWindow() override { return 0; }
};

std::string OwnFolder() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

int Registration(bool do_register, bool per_user, const std::string& library_path) {
  ShellHost host;
  LoadedLibrary library;
  if (!host.Load(library_path, &library)) return 1;
  HRESULT hr = library.install(do_register ? 1 : 0, per_user ? u"user" : u"");
  if (!Succeeded(hr)) {
    fprintf(stderr, "%s failed: 0x%08X\n", do_register ? "register" : "unregister",
            static_cast<uint32_t>(hr));
    return 1;
  }
  return 0;
}

// An unreadable registry names no handler (the shell then shows none).
RegistryTree ReadRegistry() {
  RegistryTree tree;
  RegistryFile file(RegistryFilePath());
  if (file.Read(&tree) != kVeskOk) {
    fprintf(stderr, "cannot read the registry %s\n", file.path().c_str());
    return RegistryTree();
  }
  return tree;
}

int Overlay(const std::vector<std::string>& paths) {
  RegistryTree registry = ReadRegistry();
  ShellHost host;
  bool load_failed = false;
  struct Handler {
    std::string name;
    ComPtr<IShellIconOverlayIdentifierLite> object;
  };
  std::vector<Handler> handlers;
  for (const HandlerEntry& entry : OverlayHandlers(registry)) {
    Handler handler{entry.name, {}};
    if (host.CreateObject(registry, entry.clsid, kIidIShellIconOverlayIdentifier,
                          handler.object.Out(), &load_failed)) {
      handlers.push_back(std::move(handler));
    }
  }
  for (const std::string& path : paths) {
    std::u16string shell_path = ShellPathOf(path);
    for (Handler& handler : handlers) {
      HRESULT hr = handler.object->IsMemberOf(shell_path.c_str(), 0);
      printf("%s %s %s\n", path.c_str(), handler.name.c_str(), hr == S_OK ? "yes" : "no");
    }
  }
  return load_failed ? 1 : 0;
}

// The class key whose menu handlers the shell asks for this selection.
std::string ClassKeyFor(const std::string& path, const std::u16string& shell_path) {
  if (shell_path.size() < 4) return "Drive";
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return "Directory";
  return "*";
}

struct MenuEntryLine {
  uint32_t offset;
  std::string verb;
  std::string text;
};

void CollectEntries(const MenuModel& menu, IContextMenuLite* handler,
                    std::vector<MenuEntryLine>* out) {
  for (const MenuModel::Item& item : menu.items()) {
    if (item.kind == MenuModel::Item::Kind::kSeparator) continue;
    if (item.popup) CollectEntries(*item.popup, handler, out);
    uint32_t offset = item.id - kFirstCommandId;
    char16_t verb[64] = {};
    if (!Succeeded(handler->GetCommandString(offset, kGcsVerbW, nullptr, verb, 64))) verb[0] = 0;
    out->push_back({offset, Utf16ToUtf8(verb), Utf16ToUtf8(item.text)});
  }
}

// Runs the menu handlers on the selection; with `verb`, invokes the entry of
// that verb on the handler that offered it.
int Menu(const std::vector<std::string>& paths, const std::optional<std::string>& verb) {
  RegistryTree registry = ReadRegistry();
  std::vector<std::optional<std::u16string>> selection;
  for (const std::string& path : paths) selection.emplace_back(ShellPathOf(path));
  std::string class_key = ClassKeyFor(paths[0], *selection[0]);

  ShellHost host;
  bool load_failed = false;
  bool any = false;
  bool invoked = false;
  for (const HandlerEntry& entry : MenuHandlers(registry, class_key)) {
    ComPtr<IShellExtInitLite> init;
    if (!host.CreateObject(registry, entry.clsid, kIidIShellExtInit, init.Out(), &load_failed)) {
      continue;
    }
    ComPtr<IContextMenuLite> menu_handler;
    if (!Succeeded(init->QueryInterface(kIidIContextMenu, menu_handler.Out()))) continue;
    auto* data = new DataObjectLite(selection);
    HRESULT hr = init->Initialize(nullptr, data, nullptr);
    data->Release();
    if (!Succeeded(hr)) continue;
    MenuModel menu;
    hr = menu_handler->QueryContextMenu(&menu, 0, kFirstCommandId, kLastCommandId, 0);
    if (!Succeeded(hr)) continue;
    std::vector<MenuEntryLine> lines;
    CollectEntries(menu, menu_handler.get(), &lines);
    if (!verb) {
      for (const MenuEntryLine& line : lines) {
        printf("%u %s %s\n", line.offset, line.verb.c_str(), line.text.c_str());
        any = true;
      }
      continue;
    }
    PrintingUi ui;
    InvocationRecord record;
    record.ui = &ui;
    record.verb_text = verb->c_str();  // unknown verbs go as text
    for (const MenuEntryLine& line : lines) {
      if (line.verb == *verb) {
        record.verb_text = nullptr;
        record.verb_offset = line.offset;
      }
    }
    hr = menu_handler->InvokeCommand(&record);
    printf("0x%08X\n", static_cast<uint32_t>(hr));
    invoked = true;
    break;
  }
  if (!verb && !any) printf("none\n");
  if (verb && !invoked) printf("none\n");
  return load_failed ? 1 : 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string library = OwnFolder() + "/libVeskSlEx.so";
  if (args.size() >= 2 && args[0] == "--library") {
    library = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  if (command == "register" || command == "unregister") {
    if (args.size() > 2 || (args.size() == 2 && args[1] != "user")) return Usage();
    return Registration(command == "register", args.size() == 2, library);
  }
  if (command == "overlay" && args.size() >= 2) {
    return Overlay(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (command == "menu" && args.size() >= 2) {
    return Menu(std::vector<std::string>(args.begin() + 1, args.end()), std::nullopt);
  }
  if (command == "invoke" && args.size() >= 3) {
    return Menu(std::vector<std::string>(args.begin() + 2, args.end()), args[1]);
  }
  return Usage();
}

}  // namespace
}  // namespace vesk::shellext

int main(int argc, char** argv) { return vesk::shellext::Main(argc, argv); }
