#pragma once
// Named mutexes that every process of the machine can find by name.
//
// A mutex is a lock file on a memory file system: its name picks the file, holding an open
// handle keeps it alive, and the last handle to close removes it, so the object lives as long as
// someone holds it. Locking is an open-file-description lock on that file, which the kernel drops
// when the holder dies, so a crashed owner never leaves the mutex locked.
//
// Name spaces: "Global\" + name lives in the machine-wide folder (/dev/shm); a bare name (or
// "Local\" + name) lives in the folder of the user's session ($XDG_RUNTIME_DIR, else /tmp).

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class NamedMutex {
public:
    // Opens the mutex of that name, creating it when none exists; nullptr on failure, with errno
    // telling why (EINVAL for a name that no file system can carry).
    static std::unique_ptr<NamedMutex> Open(const std::string& name);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits until this handle owns the mutex. Two handles are two owners, also in one process.
    void Lock();
    // Owns the mutex when it is free; false at once when another handle owns it.
    bool TryLock();
    void Unlock();

    // The file that stands for the mutex, and its identity: two handles with equal identities
    // are handles of the same mutex.
    const std::string& Path() const { return path_; }
    std::uint64_t Identity() const { return identity_; }

private:
    NamedMutex(int fd, std::string path, std::uint64_t identity)
        : fd_(fd), path_(std::move(path)), identity_(identity) {}

    int fd_;
    std::string path_;
    std::uint64_t identity_;
};

// Test hook: the folders of the machine-wide and the session name space (empty restores them).
void SetNamedMutexFoldersForTesting(const std::string& global, const std::string& session);

} // namespace platform
