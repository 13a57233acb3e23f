#pragma once

#include <QObject>

#include <optional>
#include <string>

class QWidget;

// Types text into the window that has the keyboard focus, as a USB lock that works as a keyboard does:
// on X11 through the XTEST extension. Never into the reader's own windows (its main window, its boxes),
// and nothing once the main window is being closed. Under Wayland no program may type into another's
// window, and nothing is typed.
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

    std::optional<std::string> refusal_;
    bool closing_ = false;
    bool ownFocusLogged_ = false;
    bool missingKeyLogged_ = false;
    void *display_ = nullptr; // the X display of its own, so that no request of Qt's waits behind ours
};
