#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The reader's events for local programs of the same user: one JSON object per line, UTF-8, each line
// written as soon as it is made. The endpoint is a Unix socket in $XDG_RUNTIME_DIR (EventStreamLocal.cpp),
// or a named pipe of the user's session on Windows (EventStreamPipe.cpp), and it belongs to the instance
// that holds port 1: take() is called when the port opens, and takes the endpoint over from an instance
// that held it before (one that ended, or a killed one's stale socket). A client that reads too slowly is
// dropped, so none holds up the window or the others; what a client sends is read and ignored.
class EventStream : public QObject {
    Q_OBJECT
public:
    // The bytes that may wait for one client: a few hundred lines, far more than a reading client ever
    // lets pile up.
    static constexpr qint64 QueueLimit = qint64{64} * 1024;
    // Clients at a time; each holds a descriptor.
    static constexpr qsizetype MaxClients = 32;

    explicit EventStream(QObject *owner = nullptr);
    ~EventStream() override;

    // Where the stream is offered: the socket's path, or the pipe's name.
    static QString endpoint();

    // Makes this instance the endpoint's owner, listening anew; a failure is logged, the reader goes on.
    void take();

    // One event: the members after "time" and "event", each a name and a text, in this order.
    using Members = std::vector<std::pair<const char *, std::string>>;
    void send(const char *event, const Members &members = {});

    // kellnerschloss --events: prints the running instance's stream on standard output until the instance
    // ends (0), or says on standard error that none runs (1).
    static int follow();

    // A connected program, as the platform's transport keeps it; the stream owns it.
    class Client : public QObject {
    public:
        explicit Client(EventStream &stream) : QObject(&stream), stream_(stream) {}
        // The bytes written to it that it has not taken yet: its queue.
        virtual qint64 queued() const = 0;
        virtual void write(const std::string &line) = 0;

    protected:
        // The transport found it gone.
        void ended() { stream_.drop(this); }

    private:
        EventStream &stream_;
    };

private:
    class Endpoint; // the platform's listening end

    // A program connected: taken on unless there are MaxClients already.
    void accept(Client *client);
    void drop(Client *client);
    void release();

    std::unique_ptr<Endpoint> endpoint_;
    QList<Client *> clients_;
    bool crowdLogged_ = false; // that clients beyond MaxClients were turned away, once
};
