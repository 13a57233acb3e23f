#include "KeyWedge.h"

#include "AppLog.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <utility>

// What every platform shares: when nothing is typed. The typing is the platform's (KeyWedgeX11.cpp,
// KeyWedgeWindows.cpp).

KeyWedge::KeyWedge(QWidget &window) : QObject(&window)
{
    window.installEventFilter(this);
    refusal_ = open();
    if (refusal_)
        qCWarning(lcKeyboard, "%s", refusal_->c_str());
}

KeyWedge::~KeyWedge()
{
    close();
}

bool KeyWedge::eventFilter(QObject *, QEvent *event)
{
    if (event->type() == QEvent::Close)
        closing_ = true;
    return false;
}

// The reader's own windows: the main window, its boxes, an open menu. Qt knows when one of them has the
// focus; the window system is asked too, for the focus may have moved a moment ago.
bool KeyWedge::focusIsOurs() const
{
    return QGuiApplication::focusWindow() != nullptr || systemFocusIsOurs();
}

void KeyWedge::type(const std::string &text)
{
    if (refusal_ || closing_ || text.empty())
        return;
    if (focusIsOurs()) {
        if (!std::exchange(ownFocusLogged_, true))
            qCInfo(lcKeyboard, "a key is not typed while the reader's own window has the focus");
        return;
    }
    press(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}
