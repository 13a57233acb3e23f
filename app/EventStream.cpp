/*
 * Builds one JSON line per event and writes it to the connected clients. The transport hands new
 * clients to accept(), which keeps them in clients_ up to MaxClients, and send() walks that list.
 * A client leaves it through drop(), called by send() when its queue would grow too long, or by
 * the client itself through ended().
 */
#include "EventStream.h"

#include "AppLog.h"

#include <QDateTime>

#include <cstdio>
#include <cstdlib>
#include <utility>

// The events and the clients' queues; the transport is the platform's (EventStreamLocal.cpp,
// EventStreamPipe.cpp).

namespace {

// ISO 8601 in local time, with milliseconds and the offset in digits ("Z" would hide that the till's
// clock is local).
std::string now()
{
    const QDateTime t = QDateTime::currentDateTime();
    const int offset = t.offsetFromUtc();
    // The sign is printed separately: -12600 seconds gives 210 minutes, then "-03:30".
    const int minutes = std::abs(offset) / 60;
    return (t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
            QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60))
        .toStdString();
}

std::string quoted(const std::string &text)
{
    std::string json = "\"";
    for (const char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up pass unchanged instead of counting as
        // negative and below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned{u});
            json += escape;
        } else {
            json += c;
        }
    }
    return json + '"';
}

// "name":"text"
std::string member(const char *name, const std::string &text)
{
    return quoted(name) + ':' + quoted(text);
}

} // namespace

void EventStream::accept(Client *client)
{
    if (clients_.size() >= MaxClients) {
        if (!std::exchange(crowdLogged_, true))
            qCWarning(lcEvents, "event stream: more than %lld clients at a time, the next are turned away",
                      static_cast<long long>(MaxClients));
        delete client;
        return;
    }
    clients_.append(client);
}

void EventStream::drop(Client *client)
{
    // A second drop finds nothing to remove; deletion is deferred because ended() may call this
    // from the client's own code.
    if (clients_.removeOne(client))
        client->deleteLater();
}

void EventStream::send(const char *event, const Members &members)
{
    if (clients_.isEmpty())
        return;
    std::string line = '{' + member("time", now()) + ',' + member("event", event);
    for (const auto &[name, text] : members)
        line += ',' + member(name, text);
    line += "}\n";
    const auto size = static_cast<qint64>(line.size());
    // Iterates over a copy, as drop() changes clients_, also from within write().
    for (Client *client : QList(clients_)) {
        // With 65000 bytes queued, a 600-byte line would exceed 65536.
        if (client->queued() + size > QueueLimit) {
            qCWarning(lcEvents, "event stream: a client that did not read %lld bytes of events was dropped",
                      static_cast<long long>(client->queued()));
            drop(client);
            continue;
        }
        client->write(line);
    }
}
