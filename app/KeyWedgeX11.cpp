/*
 * Types text by looking up each character's key in the current layout and faking its press and
 * release. open() settles whether that is possible and opens a display connection, which the other
 * methods then use and close() gives back. The connection must be there before systemFocusIsOurs()
 * or press() runs; type() sees to that by returning early on a refusal.
 */
#include "KeyWedge.h"

#include "AppLog.h"

#include <QGuiApplication>
#include <QWindow>

#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// The typing on X11: key presses faked through XTEST, with the keys that the current layout has for the
// characters.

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
    // U+4E2D, for instance, becomes 0x01004E2D.
    return 0x01000000 | c;
}

} // namespace

std::optional<std::string> KeyWedge::open()
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("wayland"))
        return "[Keyboard] Type=true: under Wayland no program may type into another's window, so no keys are typed";
    if (platform != QLatin1String("xcb"))
        return "[Keyboard] Type=true: keys are typed on X11 only, not on the platform " + platform.toStdString();
    display_ = XOpenDisplay(nullptr);
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (display_ == nullptr)
        return "[Keyboard] Type=true: the X display cannot be opened, so no keys are typed";
    // On this refusal the display stays open until close() runs.
    if (!XTestQueryExtension(x(display_), &event, &error, &major, &minor))
        return "[Keyboard] Type=true: the X server has no XTEST extension, so no keys are typed";
    return std::nullopt;
}

void KeyWedge::close()
{
    // The pointer is emptied as it is handed over, so a second call does nothing.
    if (display_ != nullptr)
        XCloseDisplay(x(std::exchange(display_, nullptr)));
}

bool KeyWedge::systemFocusIsOurs() const
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x(display_), &focus, &revert);
    // The walk climbs from the focused window to its top-level one and compares each with Qt's
    // windows. None and PointerRoot are special values, not windows, and end it at once.
    const QWindowList ours = QGuiApplication::allWindows();
    // The focus may be on a window inside a top-level one.
    for (Window w = focus; w != None && w != PointerRoot;) {
        // handle() is tested first because winId() would create a native window for one that has
        // none yet.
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
        // The window just compared was a top-level one, so nothing of ours can lie above it.
        if (parent == root)
            break;
        w = parent;
    }
    return false;
}

void KeyWedge::press(const QString &text)
{
    Display *d = x(display_);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    // In UCS-4 a surrogate pair is one character and gets one lookup.
    for (const char32_t c : text.toUcs4()) {
        const KeySym keysym = keysymOf(c);
        const KeyCode code = XKeysymToKeycode(d, keysym);
        // The first two levels of the keyboard's first group: plain and with Shift.
        int level = -1;
        // On a US layout "a" is found at level 0 and "A" at level 1 of the same key. Code 0 means
        // no key has the keysym, and level stays -1.
        for (int l = 0; code != 0 && l < 2 && level < 0; ++l)
            if (XkbKeycodeToKeysym(d, code, 0, l) == keysym)
                level = l;
        if (level < 0 || (level == 1 && shift == 0)) {
            if (!std::exchange(missingKeyLogged_, true))
                qCWarning(lcKeyboard, "a character of a key or its prefix or suffix has no key in this keyboard "
                                      "layout, and is left out");
            continue;
        }
        // Shift encloses just this one key, so the next character starts without it.
        if (level == 1)
            XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (level == 1)
            XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    // Xlib buffers requests; without the flush the presses could wait here until some later call
    // sends them.
    XFlush(d);
}
