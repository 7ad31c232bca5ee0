/*
 * Tests the named mutex with its global and session folders pointed at two fresh temporary folders
 * by SetUp and reset with empty paths by TearDown. A name with the global prefix maps to a file in
 * the first folder, and one with the local prefix or no prefix to the second. The backing file
 * exists only while some handle is open, handles on one name share an identity, and a lock held
 * through one handle excludes others, in this process or in a child that dies holding it.
 */
#include "platform/named_mutex.h"
#include "support/temp_files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.File("g"));
        fs::create_directories(dir_.File("s"));
        platform::SetNamedMutexFoldersForTesting(dir_.File("g"), dir_.File("s"));
    }
    void TearDown() override { platform::SetNamedMutexFoldersForTesting("", ""); }

    testsupport::TempDir dir_;
};

TEST_F(NamedMutexTest, NameSpacesPickTheFolder) {
    struct Case {
        std::string name;
        std::string file;
    };
    const Case cases[] = {
        {"Global\\x", dir_.File("g") + "/mutex.x"},
        {"Local\\x", dir_.File("s") + "/mutex.x"},
        {"x", dir_.File("s") + "/mutex.x"},
    };
    for (const auto& c : cases) {
        auto m = platform::NamedMutex::Open(c.name);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->Path(), c.file);
    }
    // A global prefix with nothing after it, a name containing a slash and a 300-character name
    // are all refused with a null result and errno set to EINVAL.
    for (std::string bad : {std::string("Global\\"), std::string("a/b"), std::string(300, 'n')}) {
        EXPECT_EQ(platform::NamedMutex::Open(bad), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(NamedMutexTest, LivesWhileAHandleIsOpen) {
    auto first = platform::NamedMutex::Open("Global\\life");
    auto second = platform::NamedMutex::Open("Global\\life");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Identity(), second->Identity());
    first.reset();
    // Closing one handle must not remove the file while another handle to the same name is open;
    // closing the last one removes it.
    EXPECT_TRUE(fs::exists(second->Path())) << "another handle keeps it";
    std::string path = second->Path();
    second.reset();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(NamedMutexTest, HandlesExcludeEachOtherAndADeadOwnerReleasesIt) {
    auto a = platform::NamedMutex::Open("Global\\lock");
    auto b = platform::NamedMutex::Open("Global\\lock");
    ASSERT_TRUE(a && b);
    a->Lock();
    EXPECT_FALSE(b->TryLock());
    a->Unlock();
    EXPECT_TRUE(b->TryLock());
    b->Unlock();

    // The pipe lets the parent wait until the child actually holds the lock before it waits for
    // the child to exit.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    // The child opens its own handle, locks it, signals the parent and leaves through _exit, so no
    // destructor or Unlock runs.
    if (pid == 0) {
        auto mine = platform::NamedMutex::Open("Global\\lock");
        mine->Lock();
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::_exit(0); // dies holding the lock
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // TryLock succeeding after the child's death shows the lock was released when its process
    // ended.
    EXPECT_TRUE(a->TryLock()) << "the kernel released the dead owner's lock";
    a->Unlock();
}

} // namespace
