// Captions as they reach the screen, measured on the pixels of the grabbed controls: each one
// whole inside its control, in Tahoma 13 px, the buttons' in the bold face with bold strokes.

#include "app/main_window.h"

#include <QApplication>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace {

const QString kRegularFile = "/usr/share/wine/fonts/tahoma.ttf";
const QString kBoldFile = "/usr/share/wine/fonts/tahomabd.ttf";

// The text's pixels: darker than mid grey (faces and backgrounds are light, text is black).
struct Ink {
    QRect box;
    int pixels = 0;
    int stem = 0; // the commonest length of a horizontal run of ink: a typical stem's width
    std::map<int, int> runs; // length -> how many
};

Ink InkIn(const QImage& image, const QRect& area) {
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

// The text drawn straight from a font file at 13 px, past Qt's font matching.
Ink ReferenceInk(const QString& fontFile, const QString& text) {
    QRawFont font(fontFile, 13);
    EXPECT_TRUE(font.isValid()) << fontFile.toStdString();
    QImage image(400, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QList<quint32> glyphs = font.glyphIndexesForString(text);
    QList<QPointF> positions;
    qreal x = 10;
    for (QPointF advance : font.advancesForGlyphIndexes(glyphs)) {
        positions << QPointF(x, 25);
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
    return InkIn(image, image.rect());
}

class CaptionPixels : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kRegularFile.toStdString()) &&
                    std::filesystem::exists(kBoldFile.toStdString()))
            << "fonts-wine is not installed";
        form_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
    }
    TForm4 form_;
};

TEST_F(CaptionPixels, ButtonCaptionsAreWholeAndBold) {
    for (const char* name : {"Button1", "Button2"}) {
        auto* button = form_.findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr);
        SCOPED_TRACE(name);
        const QImage image = button->grab().toImage();
        // Inside the frame the style draws around the face.
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect face =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const Ink caption = InkIn(image, face);
        const Ink bold = ReferenceInk(kBoldFile, button->text());
        const Ink regular = ReferenceInk(kRegularFile, button->text());
        ASSERT_GT(caption.pixels, 0);

        // Whole: as wide and as tall as the text itself, and clear of the face's edges.
        EXPECT_NEAR(caption.box.width(), bold.box.width(), 1)
            << "regular would be " << regular.box.width();
        EXPECT_NEAR(caption.box.height(), bold.box.height(), 1);
        EXPECT_TRUE(face.adjusted(1, 1, -1, -1).contains(caption.box))
            << caption.box.x() << "," << caption.box.y() << " " << caption.box.width() << "x"
            << caption.box.height();

        // Bold: stems two pixels wide, and clearly more ink than the regular face gives.
        EXPECT_EQ(caption.stem, 2);
        EXPECT_GT(caption.pixels, regular.pixels * 6 / 5) << "regular gives " << regular.pixels;
    }
}

TEST_F(CaptionPixels, LabelsAndFieldsShowTheirTextWholeInTheRegularFace) {
    // No text cursor in the way.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    QList<QWidget*> controls;
    for (QLabel* label : form_.findChildren<QLabel*>())
        controls << label;
    for (QLineEdit* edit : form_.findChildren<QLineEdit*>()) {
        if (!edit->text().isEmpty() && edit->echoMode() == QLineEdit::Normal)
            controls << edit;
    }
    ASSERT_EQ(controls.size(), 10 + 5);
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString());
        const QString text = control->property("text").toString();
        const QImage image = control->grab().toImage();
        // Inside an edit's frame.
        const int frame = qobject_cast<QLineEdit*>(control) ? 2 : 0;
        const Ink caption = InkIn(image, image.rect().adjusted(frame, frame, -frame, -frame));
        const Ink regular = ReferenceInk(kRegularFile, text);
        ASSERT_GT(caption.pixels, 0);
        // A text cut by its control's edge comes out narrower or shorter than the text. (The
        // straight drawing leaves out kerning, which moves a pair such as "Te" by a pixel.)
        EXPECT_NEAR(caption.box.width(), regular.box.width(), 2);
        EXPECT_NEAR(caption.box.height(), regular.box.height(), 1);
        EXPECT_EQ(caption.stem, 1);
    }
}

} // namespace
