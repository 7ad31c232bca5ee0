#pragma once
// The ink of text on grabbed pixels, and of the same text drawn straight from a font file past
// Qt's font matching: what the caption pixel tests compare.

#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <gtest/gtest.h>
#include <map>

namespace captionink {

inline const QString kRegularFile = "/usr/share/wine/fonts/tahoma.ttf";
inline const QString kBoldFile = "/usr/share/wine/fonts/tahomabd.ttf";

// The text's pixels: darker than mid grey (faces and backgrounds are light, text is black).
struct Ink {
    QRect box;
    int pixels = 0;
    int stem = 0; // the commonest length of a horizontal run of ink: a typical stem's width
    std::map<int, int> runs; // length -> how many
};

inline Ink InkIn(const QImage& image, const QRect& area) {
    Ink ink;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int run = 0;
        for (int x = area.left(); x <= area.right() + 1; ++x) {
            const bool dark = x <= area.right() && qGray(image.pixel(x, y)) < 128;
            if (dark) {
                ++run;
                ++ink.pixels;
                ink.box |= QRect(x, y, 1, 1);
            } else if (run > 0) {
                ++ink.runs[run];
                run = 0;
            }
        }
    }
    int most = 0;
    for (auto [length, count] : ink.runs) {
        if (count > most) {
            most = count;
            ink.stem = length;
        }
    }
    return ink;
}

// The text drawn straight from a font file, past Qt's font matching.
inline QImage ReferenceImage(const QString& fontFile, const QString& text, qreal pixelSize) {
    QRawFont font(fontFile, pixelSize);
    EXPECT_TRUE(font.isValid()) << fontFile.toStdString();
    QImage image(static_cast<int>(pixelSize * 31), static_cast<int>(pixelSize * 3 + 1),
                 QImage::Format_RGB32);
    image.fill(Qt::white);
    const QList<quint32> glyphs = font.glyphIndexesForString(text);
    QList<QPointF> positions;
    qreal x = 10;
    for (QPointF advance : font.advancesForGlyphIndexes(glyphs)) {
        positions << QPointF(x, pixelSize * 2);
        x += advance.x();
    }
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.drawGlyphRun(QPointF(0, 0), run);
    painter.end();
    return image;
}

// Its ink, at 13 px unless told.
inline Ink ReferenceInk(const QString& fontFile, const QString& text, qreal pixelSize = 13) {
    const QImage image = ReferenceImage(fontFile, text, pixelSize);
    return InkIn(image, image.rect());
}

} // namespace captionink
