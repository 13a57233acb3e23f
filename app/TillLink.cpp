/*
 * Turns new panel texts and the loss or return of the port into stream events and, for the panels
 * the settings choose, into keystrokes. The constructor creates each output only where the
 * settings ask for it, so a null pointer means that output is off and the other methods test for
 * it. Events are sent through publish(), while typing is done in shown() alone.
 */
#include "TillLink.h"

#include "AppLog.h"
#include "Application.h"
#include "EventStream.h"
#include "KeyWedge.h"
#include "PortLog.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace {

constexpr const char *Out = "OUT";

} // namespace

TillLink::TillLink(QWidget &window) : QObject(&window), settings_(TillSettings::read())
{
    if (settings_.stream)
        stream_ = new EventStream(this);
    if (settings_.type) {
        wedge_ = new KeyWedge(window);
        if (wedge_->refusal())
            settings_.problems.push_back(*wedge_->refusal());
    }
    // The refusal above has to be in the list by now: the handler keeps its own copy of it.
    Application::onFirstEvent(&window, QEvent::Show, Application::guarded([problems = settings_.problems] {
        for (const std::string &problem : problems)
            Application::HandleException(std::make_exception_ptr(std::runtime_error(problem)));
    }));
}

void TillLink::portOpened()
{
    if (stream_ != nullptr)
        stream_->take();
}

void TillLink::portLost(const std::exception_ptr &why)
{
    publish("lost", {{"cause", Application::errorText(QString::fromLocal8Bit(failureText(why))).toStdString()}});
}

void TillLink::portBack()
{
    // Goes first, so "back" is sent only after the stream has been taken for this instance.
    portOpened();
    publish("back");
}

void TillLink::shown(Panel panel, bool polled, bool hex, const std::string &text)
{
    const bool out = text == Out;
    // A line's key is shown with "OUT" after it; a polled one in hexadecimal with a blank between bytes.
    std::string key;
    // Cuts three characters off the end, so a line's text has to carry the word: "123OUT" gives
    // "123". A polled "01 A2" gives "01A2".
    if (!out && !polled)
        key = text.substr(0, text.size() - std::char_traits<char>::length(Out));
    else if (!out)
        std::ranges::remove_copy(text, std::back_inserter(key), ' ');
    // Typed first: once a client has the event, the keystrokes are on their way.
    if (wedge_ != nullptr && (panel == Panel::Dallas ? settings_.dallas : settings_.orvelo))
        wedge_->type(out ? settings_.out : settings_.prefix + key + settings_.suffix);
    Members members{{"panel", panel == Panel::Dallas ? "dallas" : "orvelo"}, {"mode", polled ? "polled" : "line"}};
    if (!out)
        members.emplace_back("key", key);
    if (!out && polled)
        members.emplace_back("radix", hex ? "hex" : "dec");
    members.emplace_back("shown", text);
    publish(out ? "out" : "key", members);
}

void TillLink::publish(const char *event, const Members &members)
{
    if (stream_ != nullptr)
        stream_->send(event, members);
}
