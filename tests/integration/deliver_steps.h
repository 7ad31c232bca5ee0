#pragma once
// A whole message sent through an already configured client, one request at a time, and the
// server's copy read back by the independent parser.

#include "integration/decoded_message.h"
#include "smtp/body.h"
#include "support/client_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace testsupport {

// Sends `subject` and `body` through `c` and checks that message `n` in `folder` reads back as
// the same subject and lines.
inline void DeliverStepByStep(smtp::TSmtpCli& c, const std::string& subject,
                              const std::vector<std::string>& body, const std::string& folder,
                              int n) {
    using smtp::TSmtpCli;
    c.SetSignOn("client.test");
    c.SetFromName("from@example.com");
    c.RcptNameList() = {"to@example.com"};
    c.SetHdrFrom("from@example.com");
    c.SetHdrTo("to@example.com");
    c.SetHdrSubject(subject);
    c.SetCharSet("UTF-8");
    c.SetDefaultEncoding(smtp::TSmtpDefaultEncoding::smtpEnc8bit);
    c.SetMailMessage(body);
    ClientProbe probe(c);
    for (auto op : {&TSmtpCli::Connect, &TSmtpCli::Ehlo, &TSmtpCli::MailFrom, &TSmtpCli::RcptTo,
                    &TSmtpCli::Data, &TSmtpCli::Quit}) {
        const std::size_t before = probe.done.size();
        (c.*op)();
        ASSERT_TRUE(probe.WaitDone(before + 1, 15000));
        ASSERT_EQ(probe.done.back().code, 0) << c.ErrorMessage();
    }
    const auto d = ParseWithPython(folder + "/" + std::to_string(n) + ".eml");
    EXPECT_THAT(d.count("exit") ? d.at("exit") : std::vector<std::string>{},
                ::testing::ElementsAre("0"));
    ASSERT_EQ(d.count("subject"), 1u);
    EXPECT_EQ(d.at("subject").front(), subject);
    ASSERT_EQ(d.count("body"), 1u);
    EXPECT_EQ(SplitLines(d.at("body").front()), body);
}

} // namespace testsupport
