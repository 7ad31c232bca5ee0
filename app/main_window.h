#pragma once
// The tool's one window: the settings of one SMTP server and one test message, a send button, an
// exit button and the time-stamped log pane. It holds no state beyond its controls.

#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class TDiagnoseAction;

class TForm4 : public QWidget {
    Q_OBJECT

public:
    // Builds the controls and runs FormCreate, before the window is first shown.
    explicit TForm4(QWidget* parent = nullptr);

    // Appends "<short date> <long time> - text" in the formats of the user's locale; at exactly
    // midnight the time part is left out.
    void AddLogLine(const QString& text);
    // Appends lines (separated by '\n') under one time stamp: the stamp and " - " before the
    // first, the others as they are.
    void AddLogBlock(const QString& text);

signals:
    // The window was closed (exit button or close box).
    void Closed();

public slots:
    void Button1Click();
    void Button2Click();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    // The log pane's "apply the recommended settings": the last diagnosis's window settings into
    // the fields, or, when the window cannot use what worked, a log line and the fields as they
    // were.
    void ApplyRecommendation();

    QGroupBox* GroupBox21;
    QLineEdit* edNotifySMTPAddr;
    QLineEdit* edNotifySMTPLogin;
    QLineEdit* edNotifySMTPPassw;
    QLineEdit* edNotifySMTPPort;
    QLineEdit* edNotifySMTPFrom;
    QCheckBox* cbNotifySMTPUseSSL;
    QComboBox* cbAuthType;
    QLineEdit* edSubj;
    QPlainTextEdit* memBody;
    QPushButton* Button1;
    QPlainTextEdit* memLog;
    QPushButton* Button2;
    QLineEdit* edTo;
    TDiagnoseAction* diagnoseAction_;
};
