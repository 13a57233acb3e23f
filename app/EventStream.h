#pragma once

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <string>
#include <utility>
#include <vector>

class QLocalSocket;

// The reader's events for local programs of the same user: one JSON object per line, UTF-8, each line
// written as soon as it is made. The endpoint is a Unix socket in $XDG_RUNTIME_DIR (a named pipe of the
// user on Windows), and it belongs to the instance that holds port 1: take() is called when the port
// opens, and takes the endpoint over from an instance that held it before (one that ended, or a killed
// one's stale socket). A client that reads too slowly is dropped, so none holds up the window or the
// others; what a client sends is read and ignored.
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

private:
    void accept();
    void drop(QLocalSocket *client);
    void release();

    QLocalServer server_;
    QList<QLocalSocket *> clients_;
    bool crowdLogged_ = false; // that clients beyond MaxClients were turned away, once
#ifndef _WIN32
    // The socket file that this instance put at endpoint(), as stat() names it; removed at its end
    // unless another instance has put its own there since.
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
#endif
};
