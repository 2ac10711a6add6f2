// The volumes as a part of the client: the services the volume code reaches
// through its function table (command queue, default-folder merge, reports,
// the end of the client), the GUI commands it handles (mount, unmount,
// shrink, tree refresh), and its module slot: the threads of posted
// unmounts and of the drives' startup work, and the unmount of every drive
// at shutdown and at the end of the session.
#ifndef VESK_CLIENT_APP_VOLUME_MODULE_H_
#define VESK_CLIENT_APP_VOLUME_MODULE_H_

#include "client/app/client_module.h"
#include "client/volume/volume_mount.h"
#include "client/volume/volume_unmount.h"

namespace vesk {
class VeskCmdMount;
class VeskCmdUnmount;
}  // namespace vesk

namespace vesk::client {

// Fills the volume code's function table with this client's parts.
void InstallVolumeServices();

// Registers the mount (202), unmount (204), shrink (208) and tree-refresh
// (199) handlers with the GUI dispatcher.
void RegisterVolumeHandlers();

// The command fields as the volume code takes them.
MountArgs MountArgsOf(const VeskCmdMount& message);
UnmountArgs UnmountArgsOf(const VeskCmdUnmount& message);

class VolumesModule : public ClientModule {
 public:
  const char* name() const override { return "volumes"; }
  // Starts the posted-unmount and drive-startup threads.
  bool Start() override;
  // Stops both threads, then unmounts every drive (forced, no wipe).
  void Stop() override;
  // Unmounts every drive without closing any window first.
  void OnSessionEnd() override;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_VOLUME_MODULE_H_
