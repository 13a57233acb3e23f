#pragma once

#include "TillSettings.h"

#include <QObject>

#include <exception>
#include <string>
#include <utility>
#include <vector>

class EventStream;
class KeyWedge;
class QWidget;

// Hands what the window shows on to the till's own software, as the settings ask: the event stream
// for local programs, and keystrokes into the focused window. The window reports every new panel text and the port's
// events; nothing here changes what the window does.
class TillLink : public QObject {
    Q_OBJECT
public:
    enum class Panel { Orvelo, Dallas };

    // Reads the settings; what is wrong with them is shown in boxes once the window is first shown.
    explicit TillLink(QWidget &window);

    // The port opened, at start or at a retry: the endpoint is this instance's.
    void portOpened();
    void portLost(const std::exception_ptr &why);
    void portBack();
    // A panel shows a text it did not show before: a key number, or "OUT".
    void shown(Panel panel, bool polled, bool hex, const std::string &text);

private:
    using Members = std::vector<std::pair<const char *, std::string>>; // as EventStream takes them
    void publish(const char *event, const Members &members = {});

    TillSettings settings_;
    EventStream *stream_ = nullptr; // none while [Events] Stream=false
    KeyWedge *wedge_ = nullptr;     // none unless [Keyboard] Type=true
};
