// The named objects through which the client and the GUI program talk: five
// channels (three carry the client's requests, two the GUI program's), the
// GUI program's readiness mutex and its exit event. Both programs build the
// names from this table, so they cannot drift apart.
#ifndef VESK_PLATFORM_GUI_CHANNEL_NAMES_H_
#define VESK_PLATFORM_GUI_CHANNEL_NAMES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/named_channel.h"

namespace vesk::platform {

enum class GuiChannelId { kControl1 = 0, kControl2, kData1, kData2, kData3 };
inline constexpr int kGuiChannelCount = 5;

struct GuiChannelDef {
  GuiChannelId id;
  const char* suffix;
  size_t mapping_size;
  bool client_sends;  // true: the client's requests; false: the GUI program's messages
};

inline constexpr size_t kGuiControlMappingSize = 52428800;  // 50 MiB: whole directory trees
inline constexpr size_t kGuiDataMappingSize = 4194304;      // 4 MiB: a data block and its message

// In the order the client creates them.
inline constexpr GuiChannelDef kGuiChannels[kGuiChannelCount] = {
    {GuiChannelId::kControl1, "control1", kGuiControlMappingSize, true},
    {GuiChannelId::kControl2, "control2", kGuiControlMappingSize, false},
    {GuiChannelId::kData1, "data1", kGuiDataMappingSize, true},
    {GuiChannelId::kData2, "data2", kGuiDataMappingSize, false},
    {GuiChannelId::kData3, "data3", kGuiDataMappingSize, true},
};

// GuiChannel indexes the table by id.
constexpr bool GuiChannelsInIdOrder() {
  for (int i = 0; i < kGuiChannelCount; ++i) {
    if (static_cast<int>(kGuiChannels[i].id) != i) return false;
  }
  return true;
}
static_assert(GuiChannelsInIdOrder(), "kGuiChannels must be in GuiChannelId order");

inline const GuiChannelDef& GuiChannel(GuiChannelId id) {
  return kGuiChannels[static_cast<int>(id)];
}

inline NamedChannelNames GuiChannelNames(const GuiChannelDef& def) {
  const std::string suffix = def.suffix;
  return NamedChannelNames{"exepythoncallevent" + suffix, "exepythonretevent" + suffix,
                           "exepythonmutex" + suffix, "exepythonmemmap" + suffix};
}

// Held by the GUI program for as long as it runs.
inline constexpr char kGuiReadyMutexName[] = "veskpythonreadymutex";
// Set by the client to ask the GUI program to end.
inline constexpr char kGuiExitEventName[] = "veskpythonreadyevent";
// The GUI program, started from the client's own folder with this argument.
inline constexpr char kGuiProgramName[] = "VeskClientGUI";
inline constexpr char kGuiProgramArgument[] = "-VeskClientCall";

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_GUI_CHANNEL_NAMES_H_
