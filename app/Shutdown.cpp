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
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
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

// Written by the signal handler (and when the window is gone), read by the event loop. It stays open for the life of
// the process, so a signal that comes while the program is going down never writes to a descriptor reused since.
int wakeUp = -1;

void onSignal(int)
{
    const int saved = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeUp, &one, sizeof one); // a full counter is already awake
    errno = saved;
}

// A signal ignored when the program started (nohup, a background job) stays ignored.
std::array<bool, EndingSignals.size()> taken{};

void takeSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < EndingSignals.size(); ++i) {
        struct sigaction before {};
        ::sigaction(EndingSignals[i], nullptr, &before);
        taken[i] = before.sa_handler != SIG_IGN && ::sigaction(EndingSignals[i], &action, nullptr) == 0;
    }
}

void releaseSignals()
{
    for (std::size_t i = 0; i < EndingSignals.size(); ++i)
        if (taken[i])
            std::signal(EndingSignals[i], SIG_DFL);
}

class SignalWatch : public QObject {
public:
    explicit SignalWatch(QWidget &window) : QObject(&window)
    {
        if (wakeUp < 0)
            wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        auto *notifier = new QSocketNotifier(wakeUp, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, Application::guarded([&window] {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const ssize_t n = ::read(wakeUp, &count, sizeof count);
                    end(window);
                }));
        takeSignals();
    }
    ~SignalWatch() override { releaseSignals(); }
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;
};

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

} // namespace

void closeOnRequest(QWidget &window)
{
#ifdef _WIN32
    // A Windows program without a console gets no such signals; Qt closes its windows itself when the
    // session ends.
    (void)window;
#else
    new SignalWatch(window);
    new WindowGone(window);
#endif
}

} // namespace Shutdown
