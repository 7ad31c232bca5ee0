#pragma once
// The window's texts and the library's byte strings in the local code page.

#include <QString>
#include <string>
#include <string_view>

std::string ToLocalText(const QString& text);
QString FromLocalText(std::string_view bytes);
// What the SMTP client reports (its ErrorMessage): a server's reply as it came off the wire, or
// the client's own words, which may quote caller values in the local code page. Read as UTF-8
// when it is valid UTF-8 (plain ASCII, and servers that answer in UTF-8), else in the local
// code page.
QString FromClientText(std::string_view bytes);
