#include "app/local_text.h"

#include "platform/codepage.h"

std::string ToLocalText(const QString& text) {
    return platform::WideToMultiByte(platform::LocalCodePage(), text.toStdU16String());
}

QString FromLocalText(std::string_view bytes) {
    return QString::fromStdU16String(platform::MultiByteToWide(platform::LocalCodePage(), bytes));
}
