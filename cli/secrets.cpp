/*
 * Fills the password, OAuth token and proxy password of the send options, taking each from the
 * command line first, then from the environment, then from a no-echo terminal prompt.
 * ResolveSecrets runs after the auth type is settled, because that type decides which secret is
 * required. AskOnTerminal is the prompt that SystemEnvironment supplies, and ProxyUrlShown masks a
 * proxy URL's password for display.
 */
#include "cli/secrets.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

bool IsOAuth(smtp::TSmtpAuthType t) {
    return t == smtp::TSmtpAuthType::smtpAuthXOAuth2 ||
           t == smtp::TSmtpAuthType::smtpAuthOAuthBearer;
}

} // namespace

void ResolveSecrets(const GivenSecrets& given, CliOptions& result, const Environment& env) {
    sendmail::SendOptions& o = result.send;
    std::optional<std::string> password = given.password;
    const std::optional<std::string>& token = given.token;

    // The environment is read only for a proxy user with no password given; once a password is
    // flagged as given, even an empty one, it is not replaced.
    if (!given.proxyPasswordGiven && !o.proxyUser.empty()) {
        if (auto fromEnv = env.getEnv(kProxyPasswordVariable))
            o.proxyPassword = *fromEnv;
    }

    // OAuth requires a token and returns before the password branch, so no password prompt follows
    // it.
    if (IsOAuth(o.authType)) {
        // A bearer token stands in for the password.
        if (token)
            o.oauthToken = *token;
        else if (auto fromEnv = env.getEnv(kTokenVariable))
            o.oauthToken = *fromEnv;
        else if (auto typed = env.askPassword("OAuth access token for " + o.login + ": "))
            o.oauthToken = *typed;
        else
            throw UsageError(std::string("no access token given: set ") + kTokenVariable +
                             ", use --oauth2-token, or run on a terminal to be asked");
        // The diagnosis tries the password's mechanisms too when a password is at hand.
        if (result.diagnose.on) {
            // In a diagnosis the password comes from the option or from the environment, never
            // from a prompt.
            if (!password)
                password = env.getEnv(kPasswordVariable);
            if (password)
                o.password = *password;
        }
        return;
    }
    // And the token's when a token is at hand.
    if (result.diagnose.on) {
        if (token)
            o.oauthToken = *token;
        else if (auto fromEnv = env.getEnv(kTokenVariable))
            o.oauthToken = *fromEnv;
    }

    if (!password)
        password = env.getEnv(kPasswordVariable);
    // Prompting needs a login to name. Without the environment variable, '--auth plain' without
    // --user skips the prompt and reaches the error below.
    if (!password && o.authType != smtp::TSmtpAuthType::smtpAuthNone && !o.login.empty())
        password = env.askPassword("Password for " + o.login + ": ");
    // Sending AUTH with an empty password would only earn a refusal that reads like a wrong one.
    if (!password && o.authType != smtp::TSmtpAuthType::smtpAuthNone)
        throw UsageError(std::string("no password given: set ") + kPasswordVariable +
                         ", use --password, or run on a terminal to be asked");
    if (password)
        o.password = *password;
}

std::optional<std::string> AskOnTerminal(const std::string& prompt) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        return std::nullopt;
    struct termios saved {};
    if (::tcgetattr(tty, &saved) != 0) {
        ::close(tty);
        return std::nullopt;
    }
    struct termios quiet = saved;
    // Echo is turned off, but ECHONL still echoes the typed Enter, so the output goes on from a
    // fresh line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    (void)!::write(tty, prompt.data(), prompt.size());
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
    std::string line;
    char c = 0;
    while (::read(tty, &c, 1) == 1 && c != '\n')
        line += c;
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An empty line returns an empty string, not nullopt, so it counts as a given secret.
    return line;
}

std::string ProxyUrlShown(const std::string& url) {
    const std::size_t sep = url.find("://");
    const std::size_t start = sep == std::string::npos ? 0 : sep + 3;
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos || at < start)
        return url;
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

} // namespace cli
