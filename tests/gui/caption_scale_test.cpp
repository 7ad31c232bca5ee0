// The buttons' bold captions at the display scale the program runs under (QT_SCALE_FACTOR; the
// tests run this at 1, 1.5 and 2): stems as wide for the scale as the bold face's at 13 px, far
// more ink than the regular face gives at the same size, and letters as close together as the
// regular face sets them.

#include "app/main_window.h"
#include "caption_ink.h"

#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace captionink;

// The widest run of blank columns between the first and the last column with ink: the gap
// between two letters that the text sets apart.
int WidestGap(const QImage& image, const QRect& box) {
    int widest = 0, gap = 0;
    for (int x = box.left(); x <= box.right(); ++x) {
        bool ink = false;
        for (int y = box.top(); y <= box.bottom() && !ink; ++y)
            ink = qGray(image.pixel(x, y)) < 128;
        gap = ink ? 0 : gap + 1;
        widest = std::max(widest, gap);
    }
    return widest;
}

TEST(CaptionScale, ButtonCaptionsStayBoldAtTheDisplayScale) {
    ASSERT_TRUE(std::filesystem::exists(kRegularFile.toStdString())) << "fonts-wine is missing";
    TForm4 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    for (const char* name : {"Button1", "Button2"}) {
        auto* button = form.findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr);
        SCOPED_TRACE(name);
        const QImage image = button->grab().toImage();
        const qreal scale = image.devicePixelRatio();
        SCOPED_TRACE("scale " + std::to_string(scale));
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect face =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const QRect area(QPoint(std::ceil(face.left() * scale), std::ceil(face.top() * scale)),
                         QPoint(std::floor((face.right() + 1) * scale) - 1,
                                std::floor((face.bottom() + 1) * scale) - 1));
        const Ink caption = InkIn(image, area);
        const QImage regularImage = ReferenceImage(kRegularFile, button->text(), 13 * scale);
        const Ink regular = InkIn(regularImage, regularImage.rect());
        ASSERT_GT(caption.pixels, 0);

        // Bold: stems of two pixels of the window's size, where the regular face has one.
        EXPECT_GE(caption.stem, std::lround(2 * scale) - (scale > 1 ? 1 : 0))
            << "regular stems " << regular.stem;
        EXPECT_GT(caption.stem, regular.stem);
        EXPECT_GT(caption.pixels, regular.pixels * 6 / 5) << "regular gives " << regular.pixels;
        // Set evenly: no letter stands apart by more than the regular face's spacing allows.
        EXPECT_LE(WidestGap(image, caption.box), WidestGap(regularImage, regular.box) + scale)
            << "regular " << WidestGap(regularImage, regular.box);
        // Whole inside the face.
        EXPECT_TRUE(area.adjusted(1, 1, -1, -1).contains(caption.box));
    }
}

} // namespace
