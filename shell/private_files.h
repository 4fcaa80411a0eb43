// The program's per-user data folder holds the chat history (web storage), the key-value store
// and the device identity: it is this user's alone, whatever the umask or the home folder's mode.
// Start-up thread only.
#pragma once

#include <sys/types.h>

#include <string>

namespace nubo {

// Creates `folder` (and missing parents) with mode 0700, then takes every group and other bit
// from it and from everything inside it that this user owns: files and folders that an older
// version or a wide umask left readable. Links are not followed. Answers false when the folder
// cannot be made.
bool make_private_folder(const std::string& folder);

// From here on everything this process creates (web storage, the key-value files, the lock) is
// this user's alone: umask 077, whatever the session handed down. The session's own umask is kept
// for the programs started for the user (the browser), whose files are the user's business.
void keep_files_private();
// The umask the session gave the program (the current one before keep_files_private).
mode_t session_umask();

}  // namespace nubo
