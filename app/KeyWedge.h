#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <string>

class QWidget;

// Types text into the window that has the keyboard focus, as a USB lock that works as a keyboard does:
// on X11 through the XTEST extension (KeyWedgeX11.cpp), on Windows with SendInput (KeyWedgeWindows.cpp).
// Never into the reader's own windows (its main window, its boxes), and nothing once the main window is
// being closed. Under Wayland no program may type into another's window, and nothing is typed.
class KeyWedge : public QObject {
    Q_OBJECT
public:
    explicit KeyWedge(QWidget &window);
    ~KeyWedge() override;

    // Why nothing can be typed here, said once in the log; nothing where typing works.
    const std::optional<std::string> &refusal() const { return refusal_; }

    // UTF-8 text; '\n' is typed as Enter, '\t' as Tab.
    void type(const std::string &text);

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusIsOurs() const;

    // The platform's part: what keeps it from typing (nothing where it can), whether the window system
    // gives the focus to one of this process's windows, and the typing itself.
    std::optional<std::string> open();
    void close();
    bool systemFocusIsOurs() const;
    void press(const QString &text);

    std::optional<std::string> refusal_;
    bool closing_ = false;
    bool ownFocusLogged_ = false;
#ifdef _WIN32
    bool refusedLogged_ = false; // a window of higher integrity, which Windows keeps the keys from
#else
    bool missingKeyLogged_ = false; // a character that the layout has no key for
    void *display_ = nullptr;       // the X display of its own, so that no request of Qt's waits behind ours
#endif
};
