#pragma once
// kestra --put-back KEPT: the batch kept with --keep-old KEPT taken back, archive by archive.

#include <string>

namespace kestra {

// Puts back each old archive kept in the folder named path, renaming it over its archive, flushed as an edit
// is, where that archive is still the very file the batch made (same file, size, modification and change
// times); an archive changed, replaced or removed since is left as it is and named with its reason. Says
// per archive what it did, then counts as a batch does; removes from the folder what it put back, and the
// manifest once nothing is left in it. With dryRun says what it would do and changes nothing. The user's
// interrupt (or SIGTERM, SIGHUP) stops it between two archives. Returns the exit status: 0; 1 when some
// archive was left; 2 when the folder or its manifest can't be used (nothing touched); 130 after Ctrl-C;
// after SIGTERM or SIGHUP it ends by that signal.
int putBack(const std::string& path, bool dryRun);

} // namespace kestra
