/*
 * Maps a mutex name to a lock file in a machine-wide or per-session folder and makes that file a
 * mutex shared between processes. Open checks the name, picks the folder, opens the file and takes
 * a shared flock on it as the handle's claim. It retries until the file it holds is still the one
 * the path names. Lock, TryLock and Unlock then work on a separate open-file-description record
 * lock on the file's first byte. The destructor removes the file only when no other handle still
 * holds a claim, and tests can override the folders through state guarded by a mutex.
 */
#include "platform/named_mutex.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The prefix is stripped before the name becomes a file name: "Global\app" picks
// /dev/shm/mutex.app, while "Local\app" and "app" both pick <session folder>/mutex.app.
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";
// Keeps our files apart from whatever else lives in the shared folders.
constexpr std::string_view kFilePrefix = "mutex.";

// Guards the two test overrides, which SetNamedMutexFoldersForTesting may change while another
// thread is inside Open.
std::mutex g_foldersLock;
std::string g_globalFolder;
std::string g_sessionFolder;

// A non-empty test override wins and is copied out under the lock, so the caller never reads it
// while it changes. XDG_RUNTIME_DIR is taken only when it is an absolute path; a relative or unset
// value falls back to /tmp.
std::string FolderFor(bool global) {
    {
        std::lock_guard<std::mutex> guard(g_foldersLock);
        const std::string& set = global ? g_globalFolder : g_sessionFolder;
        if (!set.empty())
            return set;
    }
    if (global)
        return "/dev/shm";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return runtime;
    return "/tmp";
}

// Folds device and inode into one number for comparing handles; two handles of one file always get
// equal identities.
std::uint64_t IdentityOf(const struct stat& st) {
    return (static_cast<std::uint64_t>(st.st_dev) << 40) ^ static_cast<std::uint64_t>(st.st_ino);
}

// Locks or unlocks byte 0 only. An open-file-description lock belongs to this handle's open file,
// so two handles contend even inside one process, and it is a different lock from the flock claim
// on the whole file. An interrupted call is retried; any other failure returns false, including a
// held byte when wait is false.
bool LockByte(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
    std::string_view bare = name;
    bool global = false;
    if (bare.starts_with(kGlobalPrefix)) {
        bare.remove_prefix(kGlobalPrefix.size());
        global = true;
    } else if (bare.starts_with(kLocalPrefix)) {
        bare.remove_prefix(kLocalPrefix.size());
    }
    std::string file = std::string(kFilePrefix) + std::string(bare);
    // Rejects a name that is empty after the prefix, that contains a slash (which would reach
    // another folder) or a NUL (which would cut the C path short), or that is too long for one
    // path component once "mutex." is added.
    if (bare.empty() || bare.find('/') != std::string_view::npos ||
        bare.find('\0') != std::string_view::npos || file.size() > NAME_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    std::string path = FolderFor(global) + "/" + file;
    // The shared lock on the whole file is the handle's claim on the object; whoever closes the
    // last handle removes the file under an exclusive lock. An opener that raced with that
    // removal holds a file no longer reachable by the name, and starts again.
    for (;;) {
        // O_NOFOLLOW refuses a symbolic link placed at the name; the 0666 mode is still reduced by
        // the process umask.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            return nullptr;
        // The shared lock waits only while a closing handle holds the exclusive lock around its
        // removal. An interrupted call retries; other errors close the descriptor and keep errno
        // for the caller.
        while (flock(fd, LOCK_SH) != 0) {
            if (errno != EINTR) {
                int saved = errno;
                ::close(fd);
                errno = saved;
                return nullptr;
            }
        }
        struct stat held {};
        struct stat named {};
        // Only a regular file can stand for a mutex; a directory, device or pipe at the name fails
        // with EINVAL.
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            errno = EINVAL;
            return nullptr;
        }
        // The held file must still be the one the path names. If it was removed, or removed and
        // recreated, this descriptor is closed and the loop opens the path again.
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            return std::unique_ptr<NamedMutex>(new NamedMutex(fd, path, IdentityOf(held)));
        ::close(fd);
    }
}

// Turning this handle's shared flock into an exclusive one succeeds only when no other handle
// holds a claim, so only the last handle removes the file. The non-blocking try never waits on
// others.
NamedMutex::~NamedMutex() {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
        ::unlink(path_.c_str());
    ::close(fd_);
}

// Waits on byte 0 of the file; the result of LockByte is not passed on.
void NamedMutex::Lock() {
    LockByte(fd_, F_WRLCK, true);
}

// False at once when another handle, in this process or another, owns byte 0.
bool NamedMutex::TryLock() {
    return LockByte(fd_, F_WRLCK, false);
}

void NamedMutex::Unlock() {
    LockByte(fd_, F_UNLCK, false);
}

// Empty strings make FolderFor use its defaults again. Only later Open calls see the change; open
// handles keep the path they were given.
void SetNamedMutexFoldersForTesting(const std::string& global, const std::string& session) {
    std::lock_guard<std::mutex> guard(g_foldersLock);
    g_globalFolder = global;
    g_sessionFolder = session;
}

} // namespace platform
