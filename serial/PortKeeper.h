#pragma once

#include "ApdComPort.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>

// Keeps a port open for as long as it is wanted. A port whose opening failed, or whose device went away
// while open (an adapter pulled out), is tried again about once a second with the settings it has,
// until it opens or is no longer wanted. The component's own contract is untouched: while it is down
// the port counts as closed.
class PortKeeper : public QObject {
    Q_OBJECT
public:
    enum class PortEvent {
        Opened,  // the first opening succeeded
        Refused, // an opening failed; at a retry only when the reason differs from the last one
        Lost,    // the device went away while open
        Back,    // a retry opened the port
    };
    // why: the failure for Refused and Lost; for Back, the last of those noted while the port was down.
    using TPortEvent = std::function<void(PortEvent event, const std::exception_ptr &why)>;

    static constexpr std::chrono::milliseconds RetryInterval{1000};

    explicit PortKeeper(TApdComPort &port, QObject *owner = nullptr);

    // Opens the port. A failure is raised as the component raises it, and the port is tried again.
    void open();
    // Closes the port and tries no more.
    void close();
    bool retrying() const { return retry_.isActive(); }

    TPortEvent OnPortEvent;

private:
    void down(const std::exception_ptr &why, PortEvent event);
    void retry();
    void note(PortEvent event, const std::exception_ptr &why) const;

    TApdComPort &port_;
    QTimer retry_;
    std::exception_ptr down_; // what keeps the port down, while it is
};
