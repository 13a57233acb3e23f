#include "PortKeeper.h"

#include "PortLog.h"

#include <utility>

PortKeeper::PortKeeper(TApdComPort &port, QObject *owner) : QObject(owner), port_(port)
{
    retry_.setInterval(RetryInterval);
    connect(&retry_, &QTimer::timeout, this, &PortKeeper::retry);
    port_.OnDeviceLost = [this](const std::exception_ptr &why) { down(why, PortEvent::Lost); };
}

void PortKeeper::open()
{
    try {
        port_.setOpen(true);
    } catch (...) {
        down(std::current_exception(), PortEvent::Refused);
        throw;
    }
    note(PortEvent::Opened, nullptr);
}

void PortKeeper::close()
{
    retry_.stop();
    down_ = nullptr;
    port_.setOpen(false);
}

void PortKeeper::down(const std::exception_ptr &why, PortEvent event)
{
    down_ = why;
    retry_.start();
    note(event, why);
}

void PortKeeper::retry()
{
    try {
        port_.setOpen(true);
    } catch (...) {
        // A reason that lasts is noted once, not at every try. A new one is what keeps the port down now,
        // and what the port is back after.
        if (!port_.RefusalRepeated()) {
            down_ = std::current_exception();
            note(PortEvent::Refused, down_);
        }
        return;
    }
    retry_.stop();
    note(PortEvent::Back, std::exchange(down_, nullptr));
}

// Every event of the port passes here, and on through the component's delivery, as the component's own
// events do: what escapes the handler goes to the component's OnException, not to the caller of open() or
// to the retry's timer.
void PortKeeper::note(PortEvent event, const std::exception_ptr &why) const
{
    // The component logs each opening, refusal and loss itself; that the lock is back after one is this
    // layer's news for the technician.
    if (event == PortEvent::Back)
        qCInfo(lcPort, "port %u back after: %s", unsigned{port_.ComNumber()}, failureText(why).c_str());
    port_.deliver([&] {
        if (OnPortEvent)
            OnPortEvent(event, why);
    });
}
