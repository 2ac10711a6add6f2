/*
 * Tests the context-menu class the way a host uses it. Each test's fixture creates the client's
 * named mutex, auto-reset event, command mapping and drive-query mapping, with only drive V
 * recorded. The test then makes a menu object through the loaded library, initialises it with a
 * selection, fills a MenuModel and invokes entries by offset. Results are read back from the
 * command block in the shared mapping and from whether the event was signalled. RecordingUi
 * captures message boxes and, while one is up, probes whether the channel is free.
 */
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/shell_channels.h"
#include "platform/shell_interfaces.h"
#include "platform/testing/temp_ipc_dir.h"
#include "platform/text.h"
#include "shellext/class_ids.h"
#include "shellext/shellext_test_support.h"

namespace vesk::shellext {
namespace {

using namespace platform;
using testing::Library;

using Selection = std::vector<std::optional<std::u16string>>;

// Records message boxes; checks, while a box is up, that the command channel
// is free for other writers.
class RecordingUi : public UiServices {
 public:
  // Records the box, then, only if the command mutex exists, checks from another thread that it
  // can be taken at once, and whether the event was already signalled when the box came up.
  // Waiting on the auto-reset event consumes its signal, so a later EventWasSet sees it cleared.
  int MessageBox(uint64_t owner, std::u16string_view text, std::u16string_view caption,
                 uint32_t) override {
    boxes.push_back({owner, std::u16string(text), std::u16string(caption)});
    NamedMutex mutex;
    if (NamedMutex::Open(kShellCommandMutexName, &mutex) == kVeskOk) {
      // Another thread, as another Explorer window would be: the mutex is
      // recursive, so this thread could take it even if it were held.
      auto other = std::async(std::launch::async, [&] {
        // A zero timeout never blocks; the mutex is released only when this wait took it, so its
        // state is left as found.
        WaitResult r = mutex.Wait(0);
        if (r == WaitResult::kSignaled) mutex.Release();
        return r;
      });
      // get() joins the thread before the result is stored.
      channel_free_during_box = other.get() == WaitResult::kSignaled;
      NamedEvent event;
      event_set_before_box = NamedEvent::Open(kShellCommandEventName, &event) == kVeskOk &&
                             event.Wait(0) == WaitResult::kSignaled;
    }
    // Answers as if OK were pressed.
    return kIdOk;
  }
  // The drive-release test expects 0x1234 in the block's window field, not the record's 0x77, so
  // that command takes its window from here.
  uint64_t ActiveWindow() override { return 0x1234; }

  // One shown box; owner is the window passed to MessageBox, which the tests compare with the
  // invocation record's 0x77.
  struct Box {
    uint64_t owner;
    std::u16string text;
    std::u16string caption;
  };
  std::vector<Box> boxes;
  // Both stay false when a box is shown while no command mutex exists.
  bool channel_free_during_box = false;
  bool event_set_before_box = false;
};

// Each test starts with fresh client channels, and drive V is the only drive recorded.
class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test at once when the library under test did not load.
    ASSERT_NE(Library::Get().handle, nullptr);
    MakeClient();
  }

  void MakeClient() {
    // The mutex is created unowned and the event auto-reset and unsignalled, so a set event can
    // only come from the menu object.
    ASSERT_EQ(NamedMutex::Create(kShellCommandMutexName, false, &mutex_), kVeskOk);
    ASSERT_EQ(NamedEvent::Create(kShellCommandEventName, EventReset::kAuto, false, &event_),
              kVeskOk);
    ASSERT_EQ(NamedMapping::Create(kShellCommandMappingName, kShellCommandMappingSize, &commands_),
              kVeskOk);
    ASSERT_EQ(NamedMapping::Create(kShellQueryMappingName, kShellQueryMappingSize, &drives_),
              kVeskOk);
    // Every drive record is cleared first; then V (index 'V' - 'A' = 21) is marked personal, so V:
    // paths get a menu and W: paths do not.
    VeskDriveRecord* records = DriveRecordsIn(drives_.data());
    for (size_t i = 0; i < kDriveRecordCount; ++i) StoreDriveRecordNone(&records[i]);
    StoreDriveRecord(&records['V' - 'A'], kDriveRecordPersonal, 0, "", u"/containers/V");
  }

  // The command block sits at the start of the command mapping.
  ShellCommandBlock* block() { return reinterpret_cast<ShellCommandBlock*>(commands_.data()); }

  // A menu object initialised with `selection`.
  ComPtr<IContextMenuLite> Open(const Selection& selection, HRESULT* init_result) {
    // Goes through the library's class factory, as a host would.
    ComPtr<IContextMenuLite> menu =
        Library::Get().Create<IContextMenuLite>(kClsidVeskCtxMenuExt, kIidIContextMenu);
    ComPtr<IShellExtInitLite> init;
    EXPECT_EQ(menu->QueryInterface(kIidIShellExtInit, init.Out()), S_OK);
    // The test's reference is dropped right after Initialize, so from then on only the menu's own
    // references, if any, keep the data object alive.
    auto* data = new DataObjectLite(selection);
    *init_result = init->Initialize(nullptr, data, nullptr);
    data->Release();
    return menu;
  }

  // For selections that must be accepted: Initialize has to return S_OK.
  ComPtr<IContextMenuLite> OpenShown(const Selection& selection) {
    HRESULT hr = E_FAIL;
    ComPtr<IContextMenuLite> menu = Open(selection, &hr);
    EXPECT_EQ(hr, S_OK);
    return menu;
  }

  // verb_offset counts from the first_id given to QueryContextMenu; 0x77 becomes the owner of any
  // message box.
  HRESULT Invoke(IContextMenuLite* menu, uint32_t offset) {
    InvocationRecord record;
    record.window = 0x77;
    record.verb_offset = offset;
    record.ui = &ui_;
    return menu->InvokeCommand(&record);
  }

  // The paths of the command block, the list ended by its empty string.
  std::vector<std::u16string> BlockPaths() { return ReadShellCommandPaths(*block(), 1000); }

  // Consumes the auto-reset signal, so each posted command is reported once.
  bool EventWasSet() { return event_.Wait(0) == WaitResult::kSignaled; }

  // Declared first, so it is constructed before, and destroyed after, the named objects below.
  platform::testing::TempIpcDir ipc_;
  NamedMutex mutex_;
  NamedEvent event_;
  NamedMapping commands_;
  NamedMapping drives_;
  RecordingUi ui_;
};

// Every entry is readable; std::nullopt in a Selection stands for an unreadable entry.
Selection Paths(std::initializer_list<std::u16string> paths) {
  Selection out;
  for (const std::u16string& p : paths) out.emplace_back(p);
  return out;
}

// The release entry is placed at index 1, after the existing Open item, between two separators.
TEST_F(MenuTest, DriveRootOffersTheReleaseEntryAndSendsCommand4) {
  ComPtr<IContextMenuLite> menu = OpenShown(Paths({u"V:\\"}));
  MenuModel model;
  model.Append({MenuModel::Item::Kind::kString, 900, u"Open", -1, nullptr});
  // MakeSuccess(1): one command id, 100, is used out of 100..200.
  EXPECT_EQ(menu->QueryContextMenu(&model, 1, 100, 200, 0), MakeSuccess(1));
  ASSERT_EQ(model.items().size(), 4u);
  EXPECT_EQ(model.items()[1].kind, MenuModel::Item::Kind::kSeparator);
  EXPECT_EQ(model.items()[2].text, u"关闭澄岚盘");
  EXPECT_EQ(model.items()[2].id, 100u);
  EXPECT_EQ(model.items()[2].bitmap, kMenuIconGroup);
  EXPECT_EQ(model.items()[3].kind, MenuModel::Item::Kind::kSeparator);

  // Offset 0 is the release entry; its parameter is the drive index, 21 for V.
  EXPECT_EQ(Invoke(menu.get(), 0), S_OK);
  EXPECT_TRUE(EventWasSet());
  EXPECT_EQ(block()->command, kShellCommandReleaseDrive);
  EXPECT_EQ(block()->parameter, 'V' - 'A');
  EXPECT_EQ(block()->window, 0x1234u);
}

// A lower-case drive letter is accepted. The two submenu entries take ids 10 and 11 and the popup
// itself 12, hence MakeSuccess(3).
TEST_F(MenuTest, AFileOffersTheSubmenuAndSendsItsPath) {
  ComPtr<IContextMenuLite> menu = OpenShown(Paths({u"v:\\dir\\a.txt"}));
  MenuModel model;
  EXPECT_EQ(menu->QueryContextMenu(&model, 0, 10, 20, 0), MakeSuccess(3));
  ASSERT_EQ(model.items().size(), 3u);
  const MenuModel::Item& entry = model.items()[1];
  EXPECT_EQ(entry.kind, MenuModel::Item::Kind::kPopup);
  EXPECT_EQ(entry.text, u"澄岚团");
  EXPECT_EQ(entry.id, 12u);
  EXPECT_EQ(entry.bitmap, kMenuIconGroup);
  ASSERT_TRUE(entry.popup);
  ASSERT_EQ(entry.popup->items().size(), 2u);
  EXPECT_EQ(entry.popup->items()[0].text, u"文件安全");
  EXPECT_EQ(entry.popup->items()[0].id, 10u);
  EXPECT_EQ(entry.popup->items()[1].text, u"文件历史");
  EXPECT_EQ(entry.popup->items()[1].id, 11u);

  EXPECT_EQ(Invoke(menu.get(), 0), S_OK);
  EXPECT_TRUE(EventWasSet());
  EXPECT_EQ(block()->command, kShellCommandFileSecurity);
  // The parameter is the number of paths sent.
  EXPECT_EQ(block()->parameter, 1);
  EXPECT_EQ(BlockPaths(), std::vector<std::u16string>{u"v:\\dir\\a.txt"});
  size_t length = std::u16string_view(u"v:\\dir\\a.txt").size();
  // Index `length` holds the path's own NUL, and index length + 1 the empty string that ends the
  // list.
  EXPECT_EQ(block()->paths[length + 1], u'\0') << "the list ends with a double NUL";

  MenuModel none;
  // With kCmfDefaultOnly nothing is added and zero ids are reported.
  EXPECT_EQ(menu->QueryContextMenu(&none, 0, 10, 20, kCmfDefaultOnly), MakeSuccess(0));
  EXPECT_TRUE(none.items().empty());
}

// Each rejected selection makes Initialize return E_INVALIDARG, and a later QueryContextMenu adds
// nothing and reports zero ids.
TEST_F(MenuTest, SelectionsOffTheClientsDrivesGetNoMenu) {
  struct Case {
    const char* what;
    Selection selection;
    bool drop_list = true;
  };
  // The long case is "V:\" plus 257 characters, 260 in all, one over kMaxPathChars. drop_list
  // false builds a data object without its file list.
  const Case cases[] = {
      {"a drive the client does not hold", Paths({u"W:\\a.txt"})},
      {"a network path", Paths({u"\\\\server\\share\\a.txt"})},
      {"nothing readable", Selection{std::nullopt, std::nullopt}},
      {"a path over 259 characters only", Paths({u"V:\\" + std::u16string(257, u'x')})},
      {"no selection", Selection{}},
      {"no drop list", Paths({u"V:\\a.txt"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IContextMenuLite> menu =
        Library::Get().Create<IContextMenuLite>(kClsidVeskCtxMenuExt, kIidIContextMenu);
    ComPtr<IShellExtInitLite> init;
    ASSERT_EQ(menu->QueryInterface(kIidIShellExtInit, init.Out()), S_OK);
    auto* data = new DataObjectLite(c.selection, c.drop_list);
    EXPECT_EQ(init->Initialize(nullptr, data, nullptr), E_INVALIDARG);
    data->Release();
    MenuModel model;
    EXPECT_EQ(menu->QueryContextMenu(&model, 0, 1, 100, 0), MakeSuccess(0));
    EXPECT_TRUE(model.items().empty());
  }
}

// First V's record is cleared, then both client mappings are closed; each time Initialize refuses
// the selection.
TEST_F(MenuTest, AnUnmountedDriveOrAnAbsentClientGetsNoMenu) {
  HRESULT hr = S_OK;
  VeskDriveRecord* records = DriveRecordsIn(drives_.data());
  StoreDriveRecordNone(&records['V' - 'A']);
  Open(Paths({u"V:\\a.txt"}), &hr);
  EXPECT_EQ(hr, E_INVALIDARG);
  drives_.Close();
  commands_.Close();
  Open(Paths({u"V:\\a.txt"}), &hr);
  EXPECT_EQ(hr, E_INVALIDARG);
}

// The unreadable entries and the 260-character path are skipped whole, never cut; the drive comes
// from V:\b.txt, and the 259-character path is still sent, giving a count of 2.
TEST_F(MenuTest, TheDriveComesFromTheFirstReadablePathAndLongPathsAreSkippedWhole) {
  std::u16string too_long = u"V:\\" + std::u16string(257, u'y');  // 260 characters
  ASSERT_EQ(too_long.size(), 260u);
  std::u16string longest = u"V:\\" + std::u16string(256, u'z');  // 259 characters
  ComPtr<IContextMenuLite> menu =
      OpenShown(Selection{std::nullopt, too_long, u"V:\\b.txt", std::nullopt, longest});
  EXPECT_EQ(Invoke(menu.get(), 0), S_OK);
  EXPECT_EQ(block()->command, kShellCommandFileSecurity);
  EXPECT_EQ(block()->parameter, 2) << "the count is the number of paths sent";
  EXPECT_EQ(BlockPaths(), (std::vector<std::u16string>{u"V:\\b.txt", longest}));
}

// A stale path is written first, so the empty list seen after 65 entries proves the list was
// rewritten rather than left over.
TEST_F(MenuTest, MoreThan64EntriesSendAnEmptyListAndTheRightDrive) {
  // What an earlier command left in the block must never be acted on again.
  std::vector<std::u16string> stale = {u"V:\\stale.txt"};
  ASSERT_GT(BuildShellCommandBlock(kShellCommandNone, 0, 1, stale, block()), 0u);

  Selection files;
  for (int i = 0; i < 65; ++i) files.emplace_back(u"V:\\f" + Utf8ToUtf16(std::to_string(i)));
  ComPtr<IContextMenuLite> menu = OpenShown(files);
  EXPECT_EQ(Invoke(menu.get(), 0), S_OK);
  EXPECT_EQ(block()->command, kShellCommandFileSecurity);
  EXPECT_EQ(block()->parameter, 0);
  EXPECT_TRUE(BlockPaths().empty());

  // Marks the command as read, as the client would; an unread command would make the next send be
  // dropped.
  block()->command = kShellCommandNone;
  Selection root_first = files;
  // With the root first, the release layout is chosen even past 64 entries, and the drive still
  // comes from that first path.
  root_first[0] = u"V:\\";
  menu = OpenShown(root_first);
  EXPECT_EQ(Invoke(menu.get(), 0), S_OK);
  EXPECT_EQ(block()->command, kShellCommandReleaseDrive);
  EXPECT_EQ(block()->parameter, 'V' - 'A');
}

// 62 * 260 = 16120 units; 16372 - 16120 = 252 remain. A 250-character path needs 251 with its NUL,
// plus the final NUL: 252, an exact fit. A 251-character path needs 253, so it is left out and 62
// paths are sent.
TEST_F(MenuTest, ThePathListTakesExactlyWhatTheBlockHolds) {
  // 62 paths of 259 characters take 62 * 260 units; with the final NUL the
  // block's 16372 units leave room for one more path of 250 characters.
  Selection selection;
  // Three-digit names 100..161 padded to 256 make each path exactly 259 characters and all
  // distinct.
  for (int i = 0; i < 62; ++i) {
    std::u16string name = Utf8ToUtf16(std::to_string(100 + i));
    selection.emplace_back(u"V:\\" + name + std::u16string(256 - name.size(), u'p'));
  }
  for (size_t last : {250u, 251u}) {
    SCOPED_TRACE(last);
    Selection with_last = selection;
    // last - 3 because "V:\" takes three characters.
    with_last.emplace_back(u"V:\\" + std::u16string(last - 3, u'q'));
    block()->command = kShellCommandNone;
    ComPtr<IContextMenuLite> menu = OpenShown(with_last);
    EXPECT_EQ(Invoke(menu.get(), 0), S_OK);
    // 63 paths when the last one fits, else 62.
    size_t expected = last == 250 ? 63 : 62;
    EXPECT_EQ(block()->parameter, static_cast<int64_t>(expected));
    std::vector<std::u16string> sent = BlockPaths();
    ASSERT_EQ(sent.size(), expected);
    // The last path sent is the final path that fit, so no path is cut or reordered.
    EXPECT_EQ(sent.back(), *with_last[expected - 1]);
  }
}

// With two files, file history shows the refusal box owned by 0x77. The mutex is already free and
// the event already set while the box is up, yet the block's command stays kShellCommandNone: a
// null command was posted.
TEST_F(MenuTest, FileHistoryOfTwoFilesIsRefusedAfterTheChannelIsFree) {
  ComPtr<IContextMenuLite> menu = OpenShown(Paths({u"V:\\a.txt", u"V:\\b.txt"}));
  EXPECT_EQ(Invoke(menu.get(), 1), E_INVALIDARG);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].owner, 0x77u);
  EXPECT_EQ(ui_.boxes[0].text, u"只能选择一个文件。");
  EXPECT_EQ(ui_.boxes[0].caption, u"澄岚团文件历史");
  EXPECT_TRUE(ui_.channel_free_during_box);
  EXPECT_TRUE(ui_.event_set_before_box);
  EXPECT_EQ(block()->command, kShellCommandNone);

  // The same entry with one file is sent normally.
  menu = OpenShown(Paths({u"V:\\a.txt"}));
  EXPECT_EQ(Invoke(menu.get(), 1), S_OK);
  EXPECT_EQ(block()->command, kShellCommandFileHistory);
  EXPECT_EQ(BlockPaths(), std::vector<std::u16string>{u"V:\\a.txt"});
}

// A text verb is refused without signalling the client; offset 5 names no entry and is refused
// too, with nothing real sent.
TEST_F(MenuTest, RefusedChoicesSendNothingOrOnlyANullCommand) {
  ComPtr<IContextMenuLite> menu = OpenShown(Paths({u"V:\\a.txt"}));
  InvocationRecord text_verb;
  text_verb.verb_text = "VeskSecurity";
  EXPECT_EQ(menu->InvokeCommand(&text_verb), E_INVALIDARG);
  EXPECT_FALSE(EventWasSet());
  EXPECT_EQ(Invoke(menu.get(), 5), E_INVALIDARG);
  EXPECT_EQ(block()->command, kShellCommandNone);
}

// A pending release (parameter 3) must survive both a normal send and the refusal's null command.
TEST_F(MenuTest, AnUnreadCommandIsNeverOverwritten) {
  // Another window's release is waiting for the client.
  std::vector<std::u16string> none;
  ASSERT_GT(BuildShellCommandBlock(kShellCommandReleaseDrive, 0, 3, none, block()), 0u);
  ComPtr<IContextMenuLite> menu = OpenShown(Paths({u"V:\\a.txt", u"V:\\b.txt"}));
  // S_OK although nothing was written: the handler waits for no answer.
  EXPECT_EQ(Invoke(menu.get(), 0), S_OK);  // dropped, as on a busy channel
  EXPECT_EQ(Invoke(menu.get(), 1), E_INVALIDARG);  // the refusal's null command too
  EXPECT_EQ(block()->command, kShellCommandReleaseDrive);
  EXPECT_EQ(block()->parameter, 3);
}

// A helper process holds the command mutex; the handler gives up after its short wait, so the
// invocation still succeeds, the event stays unset and the block is untouched.
TEST_F(MenuTest, AChannelHeldByAnotherProcessDropsTheCommand) {
  NamedEvent ready;
  ASSERT_EQ(NamedEvent::Create("helper_ready", EventReset::kManual, false, &ready), kVeskOk);
  Process helper;
  ASSERT_EQ(Process::Start("shellext_test_helper",
                           {"hold-mutex", kShellCommandMutexName, "helper_ready"}, false, &helper),
            kVeskOk);
  // The manual-reset event tells the test that the helper holds the mutex; up to 60 s are allowed
  // for it to start.
  ASSERT_EQ(ready.Wait(60000), WaitResult::kSignaled);
  ComPtr<IContextMenuLite> menu = OpenShown(Paths({u"V:\\a.txt"}));
  EXPECT_EQ(Invoke(menu.get(), 0), S_OK);
  EXPECT_FALSE(EventWasSet());
  // The helper ends only after the dropped command is checked, so the mutex was held throughout.
  helper.Terminate();
  helper.Wait(60000);
  EXPECT_EQ(block()->command, kShellCommandNone);
}

// Strings are keyed by offset within the current layout: offset 2 is the popup itself, and offset
// 3 of the submenu or offset 1 of the root layout is refused. Short buffers are cut with a NUL:
// size 5 gives four characters; in the A help text with 5 bytes only one whole character and the
// NUL fit.
TEST_F(MenuTest, CommandStringsAnswerPerOffsetAndType) {
  ComPtr<IContextMenuLite> sub = OpenShown(Paths({u"V:\\a.txt"}));
  ComPtr<IContextMenuLite> root = OpenShown(Paths({u"V:\\"}));
  struct Case {
    IContextMenuLite* menu;
    uintptr_t offset;
    uint32_t type;
    uint32_t size;
    HRESULT result;
    std::u16string text;  // for the A types, compared as UTF-8
  };
  const Case cases[] = {
      {sub.get(), 0, kGcsVerbW, 64, S_OK, u"VeskSecurity"},
      {sub.get(), 1, kGcsVerbW, 64, S_OK, u"VeskFileHistory"},
      {sub.get(), 1, kGcsHelpTextW, 64, S_OK, u"文件历史"},
      {sub.get(), 2, kGcsVerbW, 64, S_OK, u"VeskSubMenu"},
      {sub.get(), 2, kGcsHelpTextW, 64, S_OK, u"澄岚团"},
      {sub.get(), 0, kGcsHelpTextA, 64, S_OK, u"文件安全"},
      {sub.get(), 1, kGcsVerbA, 64, S_OK, u"VeskFileHistory"},
      {sub.get(), 1, kGcsVerbW, 5, S_OK, u"Vesk"},       // cut, with its NUL
      {sub.get(), 1, kGcsHelpTextW, 3, S_OK, u"文件"},
      {sub.get(), 1, kGcsHelpTextA, 5, S_OK, u"文"},     // never half a character
      {sub.get(), 3, kGcsVerbW, 64, E_INVALIDARG, u""},
      {root.get(), 0, kGcsVerbW, 64, S_OK, u"VeskLogout"},
      {root.get(), 0, kGcsHelpTextW, 64, S_OK, u"关闭澄岚盘"},
      {root.get(), 1, kGcsVerbW, 64, E_INVALIDARG, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " type " << c.type << " size "
                                      << c.size);
    // The A types fill a char buffer with UTF-8 and the W types a char16_t buffer.
    if (c.type == kGcsHelpTextA || c.type == kGcsVerbA) {
      char buffer[64];
      EXPECT_EQ(c.menu->GetCommandString(c.offset, c.type, nullptr, buffer, c.size), c.result);
      if (c.result == S_OK) {
        // The expected UTF-16 text is converted to UTF-8 for comparison.
        EXPECT_EQ(std::string(buffer), Utf16ToUtf8(c.text));
      }
    } else {
      char16_t buffer[64];
      EXPECT_EQ(c.menu->GetCommandString(c.offset, c.type, nullptr, buffer, c.size), c.result);
      if (c.result == S_OK) {
        EXPECT_EQ(std::u16string(buffer), c.text);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::shellext
