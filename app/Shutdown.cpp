#include "Shutdown.h"

#include "Application.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QWidget>

#ifndef _WIN32
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>
#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define KELLNER_XCB_EVENTS // Qt's xcb platform may run here, on X11 or XWayland
#endif
#endif

namespace Shutdown {

namespace {

#ifndef _WIN32

void end(QWidget &window)
{
    window.close();
    QCoreApplication::quit(); // even while another top-level window is open
}

constexpr std::array<int, 3> EndingSignals{SIGTERM, SIGINT, SIGHUP};

// A pipe to itself: written by the signal handler (and when the window is gone), read by the event
// loop. Both ends stay open for the life of the process, so a signal that comes while the program is
// going down never writes to a descriptor reused since. Every POSIX system has pipes.
std::array<int, 2> wakeUp{-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeUp[1], &one, sizeof one); // a full pipe is already awake
    errno = saved;
}

void openWakeUp()
{
    std::array<int, 2> ends{-1, -1};
    if (wakeUp[0] >= 0 || ::pipe(ends.data()) != 0)
        return;
    // Neither end blocks: the handler must not wait, and the reader empties the pipe and stops.
    for (const int fd : ends) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeUp = ends;
}

void drainWakeUp()
{
    std::array<char, 64> bytes{};
    while (::read(wakeUp[0], bytes.data(), bytes.size()) > 0) {
    }
}

// What each signal did before it was taken, put back as it was when the watch ends. A signal ignored
// when the program started (nohup, a background job) is not taken and stays ignored.
std::array<std::optional<struct sigaction>, EndingSignals.size()> before;

void takeSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < EndingSignals.size(); ++i) {
        struct sigaction previous {};
        if (::sigaction(EndingSignals[i], nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN &&
            ::sigaction(EndingSignals[i], &action, nullptr) == 0)
            before[i] = previous;
    }
}

void releaseSignals()
{
    for (std::size_t i = 0; i < EndingSignals.size(); ++i)
        if (const std::optional<struct sigaction> previous = std::exchange(before[i], std::nullopt))
            ::sigaction(EndingSignals[i], &*previous, nullptr);
}

class SignalWatch : public QObject {
public:
    explicit SignalWatch(QWidget &window) : QObject(&window)
    {
        openWakeUp();
        auto *notifier = new QSocketNotifier(wakeUp[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, Application::guarded([&window] {
                    drainWakeUp();
                    end(window);
                }));
        takeSignals();
    }
    ~SignalWatch() override { releaseSignals(); }
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;
};

#ifdef KELLNER_XCB_EVENTS
// The X server tells a window's owner with DestroyNotify when another client destroys the window;
// Qt keeps the widget for shown then. A window Qt destroys itself no longer has that id.
class WindowGone : public QObject, public QAbstractNativeEventFilter {
public:
    explicit WindowGone(QWidget &window) : QObject(&window), window_(window)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY)
            return false;
        const auto *destroyed = static_cast<const xcb_destroy_notify_event_t *>(message);
        if (destroyed->window == window_.internalWinId())
            onSignal(0); // ended from the event loop, as a signal is, not inside Qt's handling of this event
        return false;
    }

private:
    QWidget &window_;
};
#endif

#endif

} // namespace

void closeOnRequest(QWidget &window)
{
#ifdef _WIN32
    // A Windows program without a console gets no such signals; Qt closes its windows itself when the
    // session ends.
    (void)window;
#else
    new SignalWatch(window);
#ifdef KELLNER_XCB_EVENTS
    new WindowGone(window);
#endif
#endif
}

} // namespace Shutdown
