// A proxy URL that the command line refuses is shown in the error with its password masked.

#include "cli/options.h"

#include <gtest/gtest.h>

namespace {

TEST(CliProxyUrl, RefusedUrlShowsNoPassword) {
    const struct {
        const char* url;
        const char* message;
    } cases[] = {
        {"ftp://ann:s3cret@p:1", "bad proxy 'ftp://ann:***@p:1': unknown scheme 'ftp'"},
        {"http://ann:s3cret@", "bad proxy 'http://ann:***@': no host"},
        {"ann:s3cret@p:1",
         "bad proxy 'ann:***@p:1': expected socks4://, socks4a://, socks5:// or http:// and "
         "host:port"},
        // Without a password there is nothing to mask.
        {"ftp://ann@p:1", "bad proxy 'ftp://ann@p:1': unknown scheme 'ftp'"},
    };
    cli::Environment env;
    env.getEnv = [](const std::string&) { return std::optional<std::string>(); };
    env.askPassword = [](const std::string&) { return std::optional<std::string>(); };
    env.readStdin = [] { return std::string(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            cli::ParseArguments({"-s", "h", "-t", "a@b", "--proxy", c.url}, env);
            ADD_FAILURE() << "accepted";
        } catch (const cli::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
