// The helper that runs the real servers: a server that does not come up fails the test with
// what it wrote, and is gone with its workers before the error reaches the test.

#include "support/daemon_process.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <cerrno>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <unistd.h>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

// True once `pid` has ended (a zombie waiting for init counts as ended).
bool Ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidField, name, state;
        if (!(stat >> pidField >> name >> state) || state == "Z")
            return true;
        ::usleep(10000);
    }
    return false;
}

TEST(DaemonStart, AServerThatDoesNotComeUpFailsAndIsStoppedWithItsWorkers) {
    const struct {
        const char* what;
        const char* script; // writes the pid of a worker it leaves in its group to $1
        const char* failure;
    } cases[] = {
        {"exits", "sleep 30 & echo $! >\"$1\"; echo bad setting; exit 1",
         "test server did not start: bad setting"},
        {"never listens", "sleep 30 & echo $! >\"$1\"; echo waiting; exec sleep 30",
         "test server does not listen: waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string workerFile = dir.File("worker");
        testsupport::DaemonProcess daemon({"sh", "-c", c.script, "sh", workerFile}, dir.File("out"),
                                          3000);
        try {
            daemon.AwaitPort(testsupport::UnusedPort(), 500, "test server");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), StartsWith(c.failure));
        }
        const pid_t worker = std::stoi(testsupport::FileBytes(workerFile));
        EXPECT_TRUE(Ended(worker));
    }
}

} // namespace
