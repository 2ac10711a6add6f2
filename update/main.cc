// VeskUpdate: installs a staged update once the programs of the system have
// ended, then starts the client again. It reads no arguments.
#include "update/updater.h"

int main() { return vesk::update::RunUpdater(vesk::update::UpdaterOptionsFromEnvironment()); }
