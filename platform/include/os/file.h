// Files that must survive a crash or a power loss whole: the old content or the new one.
#pragma once

#include <string>
#include <string_view>

namespace os {

// Replaces the file at `path` with `bytes`: written aside as PATH.new, flushed to the disk,
// renamed over PATH, then the folder flushed, so a power loss leaves the old file or the new
// one, never an empty one. False with `error` set (the file and the system's reason, such as
// "Read-only file system" or "No space left on device") when it cannot; the old file is then
// untouched and no PATH.new is left behind. `ownerOnly`: no one but the user may read it
// (posix mode 0600; Windows relies on the user's own folder).
bool ReplaceFileDurably(const std::string& path, std::string_view bytes, std::string& error,
                        bool ownerOnly = false);

// Removes the file at `path` (nothing to do when it is not there) and flushes its folder.
bool RemoveFileDurably(const std::string& path, std::string& error);

} // namespace os
