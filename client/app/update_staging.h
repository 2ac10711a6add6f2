// Self-update staging. A downloaded update arrives in F/update (F: the
// client's folder; VESK_INSTALL_DIR overrides it). The client never replaces
// its own files: it moves the update into F/local/update, checks the set
// there, copies the checked updater out next to itself, starts it and ends;
// the updater installs once the client has gone (update/updater.h).
//
// Nothing of a set that fails its check is run or installed: it goes to
// F/local/rejected and the client runs on.
#ifndef VESK_CLIENT_APP_UPDATE_STAGING_H_
#define VESK_CLIENT_APP_UPDATE_STAGING_H_

namespace vesk::client {

// The start-up hook: true when the updater was started and the client is to
// end at once. That is so when an install was left unfinished (its journal
// is there), or when F/update held a set that is now staged and checks out.
bool CheckStagedUpdate();

// Creates F/update; when it holds anything, empties F/local/update and
// moves it all there. True when something was moved.
bool StageUpdate();

// Copies the updater of the checked staged set (if it has one) next to the
// client, replacing the one there by a rename. False when the set does not
// check out or the copy failed.
bool MoveUpdater();

// Starts F/VeskUpdate, which is not waited for. True when it started.
bool StartUpdater();

// The GUI program's update command: stage what F/update holds, check the
// staged set, copy its updater out, start the updater and end the client.
// When there is no set that checks out, the client runs on.
void OnCmdUpdateClient();

}  // namespace vesk::client

#endif  // VESK_CLIENT_APP_UPDATE_STAGING_H_
