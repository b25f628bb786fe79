#pragma once
// The flush of an archive's folder, handed to the caller. After the archiver
// renames a new archive over the old one it flushes the folder, so that the
// rename itself is on the disk. The rename is atomic, so the old or the new
// archive holds without that flush; a caller that runs several edits of one
// archive may take it over and flush the folder once per archive.

namespace kestra {

// The name of the environment variable that hands the folder's flush down.
inline constexpr const char* folderFlushVariable = "KESTRA_FOLDER_FLUSH";
// Its value when the caller flushes the folder itself, after the edits of each archive.
inline constexpr const char* folderFlushedByCaller = "caller";

} // namespace kestra
