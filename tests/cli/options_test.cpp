/*
 * Tests cli::ParseArguments: how the server, port and TLS mode are resolved, the exact message for
 * each refused input, auth type names, where the password comes from, and message, attachment and
 * proxy options, plus the exit codes in the help text. FakeWorld answers the parser's environment
 * lookups, password prompts and stdin reads through cli::Environment callbacks and counts the
 * prompts, so no case touches the real environment or terminal. Each case goes through Parse,
 * which adds a sender when none is given and then calls ParseArguments with a fresh Environment
 * from the world.
 */
#include "cli/options.h"
#include "support/temp_files.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace {

using cli::CliOptions;
using cli::ParseArguments;
using smtp::TSmtpAuthType;

struct FakeWorld {
    std::map<std::string, std::string> vars;
    std::optional<std::string> typed;
    std::string stdinText;
    int prompts = 0;

    cli::Environment Env() {
        cli::Environment env;
        // The lambdas capture this, so the Environment is only usable while its FakeWorld lives;
        // each test keeps the world in scope across the parse.
        env.getEnv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = vars.find(n);
            if (it == vars.end())
                return std::nullopt;
            return it->second;
        };
        // Counts every prompt and returns typed unchanged, which is nullopt when the test set no
        // answer.
        env.askPassword = [this](const std::string&) {
            ++prompts;
            return typed;
        };
        env.readStdin = [this] { return stdinText; };
        return env;
    }
};

// A send needs a sender; the cases here are about other things, so one is added where none is
// given (the sender's own rule is tested with the program, cli_arguments_test).
CliOptions Parse(std::vector<std::string> args, FakeWorld& world) {
    // Only the separate token "-f" counts as a sender. The pair is put in front, so the test's own
    // arguments follow it.
    if (std::find(args.begin(), args.end(), "-f") == args.end()) {
        const std::vector<std::string> sender = {"-f", "me@example.com"};
        args.insert(args.begin(), sender.begin(), sender.end());
    }
    return ParseArguments(args, world.Env());
}

TEST(CliOptions, ServerPortTlsAndDefaults) {
    struct Case {
        std::vector<std::string> args;
        std::string host;
        int port;
        sendmail::TlsMode tls;
    };
    using sendmail::TlsMode;
    // Without a port, the default is 25, or 465 with --tls-on-connect. "-p 025" reads as 25 and
    // matches ":25", so they do not conflict. Glued forms such as "-smail.test" and "-p587" parse
    // the same as separate ones. "[::1]:2525" loses its brackets, while a bare "::1" is not split
    // at its colons and gets 25.
    const Case cases[] = {
        {{"-s", "mail.test", "-t", "a@b"}, "mail.test", 25, TlsMode::None},
        {{"--server=mail.test:587", "--starttls", "-t", "a@b"},
         "mail.test",
         587,
         TlsMode::StartTls},
        {{"-s", "mail.test", "--tls-on-connect", "-t", "a@b"}, "mail.test", 465, TlsMode::Implicit},
        {{"-s", "mail.test:25", "-p", "025", "-t", "a@b"}, "mail.test", 25, TlsMode::None},
        {{"-smail.test", "-p587", "-t", "a@b"}, "mail.test", 587, TlsMode::None},
        {{"-s", "[::1]:2525", "-t", "a@b"}, "::1", 2525, TlsMode::None},
        {{"-s", "::1", "-t", "a@b"}, "::1", 25, TlsMode::None},
    };
    for (const auto& c : cases) {
        FakeWorld world;
        CliOptions o = Parse(c.args, world);
        // Failures are labelled with the second argument, which tells the cases apart.
        EXPECT_EQ(o.send.host, c.host) << c.args[1];
        EXPECT_EQ(o.send.port, c.port) << c.args[1];
        EXPECT_EQ(o.send.tls, c.tls) << c.args[1];
        // These defaults hold when the case gives no subject, body or user, so nothing
        // authenticates.
        EXPECT_EQ(o.send.subject, "Test");
        EXPECT_EQ(o.send.body, "Hello,\r\nworld!");
        EXPECT_EQ(o.send.authType, TSmtpAuthType::smtpAuthNone) << "no login, no AUTH";
    }
}

// Bad input is refused before anything connects, with the text the user reads after "Ошибка: ".
TEST(CliOptions, BadInputIsRefusedWithAClearText) {
    // The temporary directory yields a path that surely does not exist, for the read errors below.
    testsupport::TempDir dir;
    std::string missing = dir.File("missing.bin");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A port list is split at commas and each item is checked, so "25,0" fails on 0 and "25,"
    // fails on the empty item. dir.File("") names the directory itself, which is not a regular
    // file.
    const Case cases[] = {
        {{"-s", "h", "-p", "abc", "-t", "a@b"}, "'abc' is not a valid integer value"},
        {{"-s", "h", "-p", "", "-t", "a@b"}, "'' is not a valid integer value"},
        {{"-s", "h:2x5", "-t", "a@b"}, "'2x5' is not a valid integer value"},
        {{"-s", "h", "-p", "70000", "-t", "a@b"}, "port 70000 is out of range (1-65535)"},
        {{"-s", "h", "-a", "smtpAuthplain", "-t", "a@b"},
         "--auth: unknown type 'smtpAuthplain'; valid types: none, plain, login, cram-md5, "
         "cram-sha1, ntlm, auto, scram-sha-1, scram-sha-256, xoauth2, oauthbearer (or the "
         "window's names smtpAuthNone ... smtpAuthAutoSelect)"},
        {{"-s", "h:587", "-p", "25", "-t", "a@b"},
         "--port 25 and the port in --server h:587 disagree: give the port once"},
        {{"-s", "h", "-p", "25,0", "-t", "a@b"}, "port 0 is out of range (1-65535)"},
        {{"-s", "h", "-p", "25,", "-t", "a@b"}, "'' is not a valid integer value"},
        {{"-s", "h", "-t", "a@b", "-hx"}, "unknown option '-hx'"},
        {{"-t", "a@b"}, "no server given: use --server HOST[:PORT]"},
        {{"-s", "", "-t", "a@b"}, "no server given: use --server HOST[:PORT]"},
        {{"-s", "h"}, "no recipient given: use --to ADDRESS"},
        {{"-s", "h", "-t", "a@b", "--attach", missing},
         "cannot read attachment '" + missing + "': No such file or directory"},
        {{"-s", "h", "-t", "a@b", "--attach", dir.File("")},
         "cannot read attachment '" + dir.File("") + "': not a regular file"},
        {{"-s", "h", "-t", "a@b", "--body", "@" + missing},
         "cannot read body file '" + missing + "': No such file or directory"},
        {{"-s", "h", "-t", "a@b", "--charset", "x-unknown"},
         "Charset \"x-unknown\" is not supported"},
        {{"-s", "h", "-t", "a@b", "--bogus"}, "unknown option '--bogus'"},
        {{"-s", "h", "-t"}, "option '-t' needs a value"},
        {{"-s", "h", "-t", "a@b", "--trace=yes"}, "option '--trace' takes no value"},
        {{"-s", "h", "-t", "a@b", "-x", "ftp://p:1"},
         "bad proxy 'ftp://p:1': unknown scheme 'ftp'"},
    };
    // A case that parses is a failure. Catching std::exception compares the message of any
    // exception type thrown.
    for (const auto& c : cases) {
        FakeWorld world;
        try {
            Parse(c.args, world);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CliOptions, AuthNamesShortAndAsInTheWindow) {
    // Names match regardless of case ("LOGIN"), and the window's own names such as
    // "smtpAuthCramSha1" are accepted too.
    const std::pair<const char*, TSmtpAuthType> cases[] = {
        {"plain", TSmtpAuthType::smtpAuthPlain},
        {"LOGIN", TSmtpAuthType::smtpAuthLogin},
        {"cram-md5", TSmtpAuthType::smtpAuthCramMD5},
        {"cram-sha1", TSmtpAuthType::smtpAuthCramSha1},
        {"ntlm", TSmtpAuthType::smtpAuthNtlm},
        {"auto", TSmtpAuthType::smtpAuthAutoSelect},
        {"none", TSmtpAuthType::smtpAuthNone},
        {"smtpAuthCramSha1", TSmtpAuthType::smtpAuthCramSha1},
        {"smtpAuthAutoSelect", TSmtpAuthType::smtpAuthAutoSelect},
    };
    for (const auto& [name, type] : cases) {
        FakeWorld world;
        // A user and password are given, so the only thing that varies is the -a value.
        CliOptions o =
            Parse({"-s", "h", "-t", "a@b", "-a", name, "-u", "me", "--password", "pw"}, world);
        EXPECT_EQ(o.send.authType, type) << name;
    }
}

// The password is taken from --password first, then from SMTPTEST_PASSWORD, and only then from a
// prompt.
TEST(CliOptions, PasswordFromOptionThenEnvironmentThenPrompt) {
    FakeWorld world;
    world.vars["SMTPTEST_PASSWORD"] = "from-env";
    world.typed = "typed";
    EXPECT_EQ(
        Parse({"-s", "h", "-t", "a@b", "-u", "me", "--password", "given"}, world).send.password,
        "given");
    // The environment variable suffices, so the prompt counter stays at 0.
    EXPECT_EQ(Parse({"-s", "h", "-t", "a@b", "-u", "me"}, world).send.password, "from-env");
    EXPECT_EQ(world.prompts, 0);
    world.vars.clear();
    // With the variable gone, the typed answer is used. A user without -a selects
    // smtpAuthAutoSelect.
    CliOptions prompted = Parse({"-s", "h", "-t", "a@b", "-u", "me"}, world);
    EXPECT_EQ(prompted.send.password, "typed");
    EXPECT_EQ(prompted.send.authType, TSmtpAuthType::smtpAuthAutoSelect);
    EXPECT_EQ(world.prompts, 1);
    // With -a none no password is needed, so the counter stays at 1.
    Parse({"-s", "h", "-t", "a@b", "-u", "me", "-a", "none"}, world);
    EXPECT_EQ(world.prompts, 1) << "no prompt when nothing authenticates";
}

TEST(CliOptions, MessageFromFilesStdinAndRepeatedOptions) {
    testsupport::TempDir dir;
    std::string bodyFile = dir.Write("body.txt", "line one\nline two\n");
    std::string attachment = dir.Write("a.bin", std::string(3000, 'x'));
    FakeWorld world;
    world.stdinText = "from stdin";
    // The argument list mixes repeated options, a body file, a charset, a timeout and a proxy URL,
    // so that one parse shows them all resolved together.
    CliOptions o = Parse({"-s", "h", "-t", "a@b", "--to", "c@d;e@f", "--body-file", bodyFile,
                          "--attach", attachment, "--attach", attachment, "--charset",
                          "windows-1251", "--timeout", "30", "-x", "socks5://u:p@127.0.0.1:9050"},
                         world);
    // Repeated --to values are joined with ", ", and a semicolon list inside one value is kept as
    // given.
    EXPECT_EQ(o.send.to, "a@b, c@d;e@f");
    // The file is read while the message goes out (what the server gets: cli_body_file_test).
    EXPECT_EQ(o.send.bodyFile, bodyFile);
    // The same file attached twice stays in the list twice, in order.
    EXPECT_EQ(o.send.attachments, (std::vector<std::string>{attachment, attachment}));
    // With two 3000-byte attachments, the estimate must exceed 8000 bytes.
    EXPECT_GT(o.expectedBytes, 8000u);
    EXPECT_EQ(o.send.charset, "windows-1251");
    EXPECT_EQ(o.send.timeoutSeconds, 30);
    // The socks5 URL splits into user "u", password "p", host and port, with the port kept as
    // text.
    EXPECT_EQ(o.send.proxyType, smtp::TSmtpProxyType::smtpSocks5);
    EXPECT_EQ(o.send.proxyHost, "127.0.0.1");
    EXPECT_EQ(o.send.proxyPort, "9050");
    EXPECT_EQ(o.send.proxyUser, "u");
    EXPECT_EQ(o.send.proxyPassword, "p");
    // "--body -" takes the body from stdin, while any other value is the body itself.
    EXPECT_EQ(Parse({"-s", "h", "-t", "a@b", "--body", "-"}, world).send.body, "from stdin");
    EXPECT_EQ(Parse({"-s", "h", "-t", "a@b", "--body", "plain text"}, world).send.body,
              "plain text");
    // An http proxy without a port gets 8080, and the brackets of an IPv6 host are removed.
    CliOptions http = Parse({"-s", "h", "-t", "a@b", "--proxy", "http://[::1]"}, world);
    EXPECT_EQ(http.send.proxyType, smtp::TSmtpProxyType::smtpHttpProxy);
    EXPECT_EQ(http.send.proxyHost, "::1");
    EXPECT_EQ(http.send.proxyPort, "8080");
}

TEST(CliOptions, HelpNamesEveryExitCode) {
    // Each exit code must appear with its stage, the number followed by two spaces.
    std::string help = cli::HelpText("smtptest-cli");
    for (const char* text :
         {"3  connection", "4  EHLO", "5  STARTTLS", "6  authentication", "7  MAIL FROM",
          "8  RCPT TO", "9  DATA", "10  QUIT", "2  bad arguments"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

} // namespace
