// A server that offers an endless list of AUTH mechanisms: the EHLO reply is read in time linear
// in its size, the list kept stays small, and the mechanisms the client knows are still found
// wherever they appear in it.

#include "smtp/client_core.h"
#include "support/client_dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <time.h>
#include <vector>

using namespace smtp;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr std::size_t kNames = 40000;
constexpr std::size_t kNamesPerLine = 1000;

// Distinct names, with known mechanisms at the start, in the middle and after the last one, and
// known ones offered again (in lower case) at the very end.
std::vector<std::string> OfferedNames() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kNames; ++i)
        names.push_back("X-MECH-" + std::to_string(i));
    names[3] = "PLAIN";
    names[kNames / 2] = "CRAM-SHA1";
    for (const char* known : {"LOGIN", "plain", "login"})
        names.push_back(known);
    return names;
}

std::string EhloReply(const std::vector<std::string>& names) {
    std::string s = "S: 220 peer ready\nC: EHLO client.test\nS: 250-peer\n";
    for (std::size_t i = 0; i < names.size(); i += kNamesPerLine) {
        s += "S: 250-AUTH";
        for (std::size_t k = i; k < names.size() && k < i + kNamesPerLine; ++k)
            s += " " + names[k];
        s += "\n";
    }
    return s + "S: 250 SIZE 1000\n";
}

} // namespace

TEST(AuthListSize, FortyThousandNamesAreReadQuicklyAndTheKnownOnesAreFound) {
    const std::vector<std::string> names = OfferedNames();
    testsupport::ClientDialogue s(EhloReply(names) + "C: AUTH CRAM-SHA1\nS: 535 no\n");
    s.client.SetAuthType(TSmtpAuthType::smtpAuthAutoSelect);
    s.client.SetUsername("u");
    s.client.SetPassword("p");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    ASSERT_EQ(s.probe.done.back().code, 0);

    // The client reads the reply on this thread; the peer's thread is not counted.
    const double before = ThreadCpuSeconds();
    s.client.Ehlo();
    ASSERT_TRUE(s.probe.WaitDone(2, 120000));
    const double cpu = ThreadCpuSeconds() - before;
    EXPECT_EQ(s.probe.done.back().code, 0);
    EXPECT_LT(cpu, 1.0) << "EHLO took " << cpu << " s of CPU";
    std::printf("EHLO with %zu AUTH names: %.3f s of CPU\n", names.size(), cpu);

    // The first names as offered, then the known ones that came later.
    std::vector<std::string> expected(names.begin(),
                                      names.begin() + TCustomSmtpClient::kMaxAuthTypes);
    expected.push_back("CRAM-SHA1");
    expected.push_back("LOGIN");
    EXPECT_THAT(s.client.AdvertisedAuthTypes(), ElementsAreArray(expected));
    EXPECT_TRUE(s.client.SizeAdvertised());

    // The automatic choice sees them: CRAM-SHA1 is preferred over LOGIN and PLAIN.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Auth), 535);
    EXPECT_THAT(s.End(), IsEmpty());
}
