/*
 * Converts between Qt strings and byte strings in the local code page through UTF-16. Client text
 * is decoded as UTF-8 and re-read whole in the local code page when any of it is not valid UTF-8.
 */
#include "app/local_text.h"

#include "platform/codepage.h"

#include <QStringDecoder>

std::string ToLocalText(const QString& text) {
    return platform::WideToMultiByte(platform::LocalCodePage(), text.toStdU16String());
}

QString FromLocalText(std::string_view bytes) {
    return QString::fromStdU16String(platform::MultiByteToWide(platform::LocalCodePage(), bytes));
}

QString FromClientText(std::string_view bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // Any invalid sequence sends the entire string to the local code page, so one string never
    // mixes the two decodings.
    return utf8.hasError() ? FromLocalText(bytes) : text;
}
