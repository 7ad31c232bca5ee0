// The share mode of attachments meets another program that holds the file: a mode that cannot
// share with that program's lock cannot open the file ("in use"), one that can sends it whole.

#include "message_session.h"
#include "smtp/body.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace smtp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

TEST(AttachmentShareMode, EachModeAgainstAReaderAndAWriterHoldingTheFile) {
    struct Case {
        TSmtpShareMode mode;
        int held; // the other program's lock: LOCK_SH (shares reading) or LOCK_EX (alone)
        bool sent;
    };
    const Case cases[] = {
        {TSmtpShareMode::smtpShareCompat, LOCK_SH, true},
        {TSmtpShareMode::smtpShareCompat, LOCK_EX, true},
        {TSmtpShareMode::smtpShareExclusive, LOCK_SH, false},
        {TSmtpShareMode::smtpShareExclusive, LOCK_EX, false},
        {TSmtpShareMode::smtpShareDenyWrite, LOCK_SH, true},
        {TSmtpShareMode::smtpShareDenyWrite, LOCK_EX, false},
        {TSmtpShareMode::smtpShareDenyRead, LOCK_SH, false},
        {TSmtpShareMode::smtpShareDenyRead, LOCK_EX, false},
        {TSmtpShareMode::smtpShareDenyNone, LOCK_SH, true},
        {TSmtpShareMode::smtpShareDenyNone, LOCK_EX, true},
    };
    msgtest::FixedSources fixed;
    msgtest::TempDir dir;
    const std::string path = dir.Write("held.txt", "held by another program\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) +
                     (c.held == LOCK_SH ? ", held shared" : ", held alone"));
        // Another open file description stands for the other program: flock sees them apart.
        const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(other, c.held | LOCK_NB), 0);

        TSmtpCli client;
        client.SetHdrFrom("a@example.com");
        client.SetMailMessage({"Hello"});
        client.SetShareMode(c.mode);
        client.SetEmailFiles({path});
        std::string openError = "(none)";
        client.OnAfterFileOpen = [&](TCustomSmtpClient*, int, const std::string&,
                                     const std::exception* e, TSmtpAfterOpenFileAction& action) {
            if (e) {
                openError = e->what();
                action = TSmtpAfterOpenFileAction::smtpAfterOpenFileNext;
            }
        };
        const auto d = msgtest::Deliver(client);
        ::close(other);
        ASSERT_THAT(d.failures, IsEmpty());
        if (c.sent) {
            EXPECT_EQ(openError, "(none)");
            EXPECT_THAT(d.data, HasSubstr("filename=\"held.txt\""));
        } else {
            EXPECT_THAT(openError, HasSubstr("The file is in use by another process."));
            EXPECT_THAT(d.data, ::testing::Not(HasSubstr("held.txt")));
        }
    }
}

} // namespace
