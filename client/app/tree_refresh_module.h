// The directory-tree refresh thread as a start-up module.
#ifndef VESK_CLIENT_APP_TREE_REFRESH_MODULE_H_
#define VESK_CLIENT_APP_TREE_REFRESH_MODULE_H_

#include "client/app/client_module.h"

namespace vesk::client {

class TreeRefreshModule : public ClientModule {
 public:
  const char* name() const override { return "tree refresh"; }
  // InitDirTreeRefresh.
  bool Start() override;
  // StopDirTreeRefresh: joins the thread, frees what is still queued.
  void Stop() override;
};

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_TREE_REFRESH_MODULE_H_
