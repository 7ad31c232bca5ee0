// Captions as they reach the screen, measured on the pixels of the grabbed controls: each one
// whole inside its control, in Tahoma 13 px, the buttons' in the bold face with bold strokes.

#include "app/main_window.h"
#include "caption_ink.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace captionink;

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
