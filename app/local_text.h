#pragma once
// The window's texts and the library's byte strings in the local code page.

#include <QString>
#include <string>
#include <string_view>

std::string ToLocalText(const QString& text);
QString FromLocalText(std::string_view bytes);
