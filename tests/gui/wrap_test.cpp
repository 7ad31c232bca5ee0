// Long lines in the window's multi-line fields wrap at the field's width: what the user sees is
// several lines inside the field, never one line running out of it.

#include "app/main_window.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <gtest/gtest.h>

namespace {

// Lines the last paragraph of the field is laid out in, and the widest of them.
struct Laid {
    int lines = 0;
    qreal widest = 0;
};

Laid LastParagraph(QPlainTextEdit* field) {
    QApplication::processEvents();
    const QTextBlock block = field->document()->lastBlock();
    Laid laid;
    QTextLayout* layout = block.layout();
    laid.lines = layout ? layout->lineCount() : 0;
    for (int i = 0; i < laid.lines; ++i)
        laid.widest = std::max(laid.widest, layout->lineAt(i).naturalTextWidth());
    return laid;
}

TEST(WindowWrap, LongLinesWrapInsideTheLogPaneAndTheBody) {
    TForm4 form;
    form.show();
    QString words;
    for (int i = 0; i < 60; ++i)
        words += QStringLiteral("слово%1 ").arg(i);

    auto* log = form.findChild<QPlainTextEdit*>("memLog");
    form.AddLogLine(words);
    const Laid inLog = LastParagraph(log);
    EXPECT_GE(inLog.lines, 3) << "the log line does not wrap";
    EXPECT_LE(inLog.widest, log->viewport()->width());

    auto* body = form.findChild<QPlainTextEdit*>("memBody");
    body->setPlainText(words);
    const Laid inBody = LastParagraph(body);
    EXPECT_GE(inBody.lines, 5) << "the body does not wrap";
    EXPECT_LE(inBody.widest, body->viewport()->width());
}

} // namespace
