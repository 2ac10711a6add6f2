/*
 * Runs the directory-tree refresh as a module: Start initializes it, Stop ends it.
 */
#include "client/app/tree_refresh_module.h"

#include "client/sync/tree/dir_tree_refresh.h"

namespace vesk::client {

bool TreeRefreshModule::Start() { return InitDirTreeRefresh(); }

void TreeRefreshModule::Stop() { StopDirTreeRefresh(); }

}  // namespace vesk::client
