/*
 * Finds the temporary folder from TMPDIR and the executable's folder from the /proc/self/exe link,
 * each returned with a trailing '/'.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {
constexpr std::size_t kMaxPath = 260;
} // namespace

std::string TempFolder() {
    std::string folder = "/tmp/";
    // env[0] == '/' ensures the value is not empty before back() is read. Example: "/var/tmp"
    // becomes "/var/tmp/"; a value longer than kMaxPath after the slash is added falls back to
    // /tmp.
    if (const char* env = std::getenv("TMPDIR"); env != nullptr && env[0] == '/') {
        std::string candidate = env;
        if (candidate.back() != '/')
            candidate += '/';
        if (candidate.size() <= kMaxPath)
            folder = candidate;
    }
    return folder;
}

std::string ExecutableFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "./";
    std::string folder = exe.parent_path().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace platform
