/*
 * Reads the extension lines of an EHLO reply into the flags, size limit and mechanism list of
 * EhloInfo.
 */
#include "diagnose/ehlo_facts.h"

#include "diagnose/words.h"

#include <algorithm>
#include <cstdlib>

namespace diagnose {

void ParseEhlo(EhloInfo& e) {
    for (std::size_t i = 1; i < e.lines.size(); ++i) {
        // Anything shorter than the code, its separator and one character holds no keyword.
        if (e.lines[i].size() < 5)
            continue;
        // This drops the reply code and separator, as in "250-" or "250 ".
        std::string body = e.lines[i].substr(4);
        std::vector<std::string> words = Words(body);
        if (words.empty())
            continue;
        std::string key = Upper(words[0]);
        // "AUTH=LOGIN PLAIN", the form of old clients, lists mechanisms too.
        if (key.starts_with("AUTH=")) {
            words[0] = words[0].substr(5);
            words.insert(words.begin(), "AUTH");
            key = "AUTH";
        }
        if (key == "SIZE") {
            e.size = true;
            if (words.size() > 1)
                e.sizeLimit = std::strtoll(words[1].c_str(), nullptr, 10);
        } else if (key == "8BITMIME") {
            e.eightBitMime = true;
        } else if (key == "SMTPUTF8") {
            e.smtpUtf8 = true;
        } else if (key == "PIPELINING") {
            e.pipelining = true;
        } else if (key == "STARTTLS") {
            e.startTls = true;
        } else if (key == "AUTH") {
            for (std::size_t w = 1; w < words.size(); ++w) {
                std::string m = Upper(words[w]);
                // Names are upper-cased and deduplicated, so "AUTH LOGIN PLAIN" together with
                // "AUTH=login" lists LOGIN and PLAIN once each.
                if (!m.empty() && std::find(e.auth.begin(), e.auth.end(), m) == e.auth.end())
                    e.auth.push_back(m);
            }
        }
    }
}

} // namespace diagnose
