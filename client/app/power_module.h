// Power as a start-up module: a resume from sleep asks for a tree refresh of
// every mounted drive (the server's changes made while the machine slept
// may never have reached it), and transfers keep the machine awake
// (platform/power.h).
#ifndef VESK_CLIENT_APP_POWER_MODULE_H_
#define VESK_CLIENT_APP_POWER_MODULE_H_

#include "client/app/client_module.h"

namespace vesk::client {

class PowerModule : public ClientModule {
 public:
  const char* name() const override { return "power"; }
  // Starts the platform's resume watch; needs the tree refresh running.
  bool Start() override;
  // Stops it and lets the machine sleep.
  void Stop() override;
};

// What a resume does: one tree refresh request per mounted drive.
void OnResumeFromSleep();

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_POWER_MODULE_H_
