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

class TForm4 : public QWidget {
    Q_OBJECT

public:
    // Builds the controls and runs FormCreate, before the window is first shown.
    explicit TForm4(QWidget* parent = nullptr);

    // Appends "<short date> <long time> - text" in the formats of the user's locale; at exactly
    // midnight the time part is left out.
    void AddLogLine(const QString& text);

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
};
