/*
 * Replaces or removes a file so the change survives a crash. New contents go to a temporary
 * sibling file, which is fully written, flushed and closed, then renamed over the target. The
 * containing folder is then flushed so the rename itself reaches the disk, and removal unlinks and
 * flushes the folder the same way. Each failure returns false with "what path: system reason" in
 * error and unlinks any temporary file.
 */
#include "os/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {

std::string Reason(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// Examples: "a/b.txt" gives "a", "/x" gives "/", and "b.txt" gives ".".
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename or removal itself only lasts once the folder's entry is on the disk.
bool SyncFolder(const std::string& path, std::string& error) {
    const std::string folder = FolderOf(path);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = Reason("cannot open", folder, errno);
        return false;
    }
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL; // some file systems cannot
    // Saved before close, which can overwrite errno.
    const int reason = errno;
    ::close(fd);
    if (!synced)
        error = Reason("cannot flush", folder, reason);
    return synced;
}

} // namespace

bool ReplaceFileDurably(const std::string& path, std::string_view bytes, std::string& error,
                        bool ownerOnly) {
    // The temporary name sits in the same folder, so rename stays within one file system.
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          ownerOnly ? 0600 : 0666);
    if (fd < 0) {
        error = Reason("cannot write", temp, errno);
        return false;
    }
    if (ownerOnly && ::fchmod(fd, 0600) != 0) { // a leftover file keeps its mode
        error = Reason("cannot protect", temp, errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    int reason = 0;
    // Partial writes resume at the offset reached so far, and EINTR simply retries; the first real
    // error stops the loop.
    for (std::size_t at = 0; at < bytes.size() && !reason;) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0)
            at += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            reason = errno;
    }
    // A failed fsync or close also counts as a write failure, so data that never reached the disk
    // is never renamed into place.
    if (!reason && ::fsync(fd) != 0)
        reason = errno;
    if (::close(fd) != 0 && !reason)
        reason = errno;
    if (reason) {
        error = Reason("cannot write", temp, reason);
        ::unlink(temp.c_str()); // a partial file must not hold the space
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = Reason("cannot replace", path, errno);
        ::unlink(temp.c_str());
        return false;
    }
    return SyncFolder(path, error);
}

bool RemoveFileDurably(const std::string& path, std::string& error) {
    if (::unlink(path.c_str()) != 0) {
        // A file that is already missing counts as removed, and its folder is not flushed.
        if (errno == ENOENT)
            return true;
        error = Reason("cannot remove", path, errno);
        return false;
    }
    return SyncFolder(path, error);
}

} // namespace os
