#include "KeyWedge.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QString>
#include <QWidget>
#include <QWindow>

#include <utility>

#ifndef _WIN32
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

Q_LOGGING_CATEGORY(lcKeyboard, "kellnerschloss.keyboard", QtInfoMsg)

#ifndef _WIN32
namespace {

Display *x(void *display)
{
    return static_cast<Display *>(display);
}

// The keysym of a character: Latin-1 ones are their own code, the others are offset by 0x01000000.
KeySym keysymOf(char32_t c)
{
    if (c == U'\n')
        return XK_Return;
    if (c == U'\t')
        return XK_Tab;
    if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c < 0x100))
        return c;
    return 0x01000000 | c;
}

} // namespace
#endif

KeyWedge::KeyWedge(QWidget &window) : QObject(&window)
{
    window.installEventFilter(this);
#ifdef _WIN32
    refusal_ = "[Keyboard] Type=true: this version types no keys on Windows yet";
#else
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("wayland")) {
        refusal_ =
            "[Keyboard] Type=true: under Wayland no program may type into another's window, so no keys are typed";
    } else if (platform != QLatin1String("xcb")) {
        refusal_ = "[Keyboard] Type=true: keys are typed on X11 only, not on the platform " + platform.toStdString();
    } else {
        display_ = XOpenDisplay(nullptr);
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        if (display_ == nullptr)
            refusal_ = "[Keyboard] Type=true: the X display cannot be opened, so no keys are typed";
        else if (!XTestQueryExtension(x(display_), &event, &error, &major, &minor))
            refusal_ = "[Keyboard] Type=true: the X server has no XTEST extension, so no keys are typed";
    }
#endif
    if (refusal_)
        qCWarning(lcKeyboard, "%s", refusal_->c_str());
}

KeyWedge::~KeyWedge()
{
#ifndef _WIN32
    if (display_ != nullptr)
        XCloseDisplay(x(display_));
#endif
}

bool KeyWedge::eventFilter(QObject *, QEvent *event)
{
    if (event->type() == QEvent::Close)
        closing_ = true;
    return false;
}

// The reader's own windows: the main window, its boxes, an open menu. Qt knows when one of them has the
// focus; X is asked too, for the focus may have moved a moment ago.
bool KeyWedge::focusIsOurs() const
{
    if (QGuiApplication::focusWindow() != nullptr)
        return true;
#ifdef _WIN32
    return false;
#else
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x(display_), &focus, &revert);
    const QWindowList ours = QGuiApplication::allWindows();
    // The focus may be on a window inside a top-level one.
    for (Window w = focus; w != None && w != PointerRoot;) {
        for (const QWindow *own : ours)
            if (own->handle() != nullptr && own->winId() == w)
                return true;
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x(display_), w, &root, &parent, &children, &count))
            break;
        if (children != nullptr)
            XFree(children);
        if (parent == root)
            break;
        w = parent;
    }
    return false;
#endif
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
#ifndef _WIN32
    Display *d = x(display_);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const char32_t c : QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4()) {
        const KeySym keysym = keysymOf(c);
        const KeyCode code = XKeysymToKeycode(d, keysym);
        // The first two levels of the keyboard's first group: plain and with Shift.
        int level = -1;
        for (int l = 0; code != 0 && l < 2 && level < 0; ++l)
            if (XkbKeycodeToKeysym(d, code, 0, l) == keysym)
                level = l;
        if (level < 0 || (level == 1 && shift == 0)) {
            if (!std::exchange(missingKeyLogged_, true))
                qCWarning(lcKeyboard, "a character of a key or its prefix or suffix has no key in this keyboard "
                                      "layout, and is left out");
            continue;
        }
        if (level == 1)
            XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (level == 1)
            XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    XFlush(d);
#endif
}
