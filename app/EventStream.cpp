#include "EventStream.h"

#include "AppLog.h"
#include "Application.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <QDir>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// ISO 8601 in local time, with milliseconds and the offset in digits ("Z" would hide that the till's
// clock is local).
std::string now()
{
    const QDateTime t = QDateTime::currentDateTime();
    const int offset = t.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return (t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
            QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60))
        .toStdString();
}

#ifndef _WIN32
QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}
#endif

std::string quoted(const std::string &text)
{
    std::string json = "\"";
    for (const char c : text) {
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

EventStream::EventStream(QObject *owner) : QObject(owner)
{
    connect(&server_, &QLocalServer::newConnection, this, Application::guarded([this] { accept(); }));
}

EventStream::~EventStream()
{
    // The clients are the server's children and go with it; this object is half gone by then.
    for (QLocalSocket *client : std::as_const(clients_))
        client->disconnect(this);
    release();
}

QString EventStream::endpoint()
{
#ifdef _WIN32
    // Pipes are named for the whole machine: the user's name keeps one user's reader from another's.
    return QStringLiteral("kellnerschloss-events-") + qEnvironmentVariable("USERNAME");
#else
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/kellnerschloss.events");
#endif
}

void EventStream::take()
{
    const QString path = endpoint();
    server_.setSocketOptions(QLocalServer::UserAccessOption);
#ifdef _WIN32
    if (server_.isListening())
        return;
    if (!server_.listen(path)) {
        qCWarning(lcEvents).noquote() << "event stream not offered at" << path << ":" << server_.errorString();
        return;
    }
#else
    struct stat named {};
    if (server_.isListening()) {
        if (::lstat(encoded(path).constData(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_)
            return;      // still ours
        server_.close(); // another instance's socket is there now: not ours to remove
    }
    // Qt removes the socket file of a server it closes. It is made under a name of this process's own and
    // moved into place, so that what Qt removes is never the file of an instance that took over since, and
    // the move replaces a file left there (a killed instance's) in one step.
    const QString staging = path + QLatin1Char('.') + QString::number(::getpid());
    QLocalServer::removeServer(staging);
    if (!server_.listen(staging)) {
        qCWarning(lcEvents).noquote() << "event stream not offered at" << path << ":" << server_.errorString();
        return;
    }
    // Qt leaves the socket read, write and execute for the user; a socket needs no more than the first two.
    const QByteArray made = encoded(staging);
    struct stat own {};
    if (::chmod(made.constData(), S_IRUSR | S_IWUSR) != 0 || ::lstat(made.constData(), &own) != 0 ||
        !S_ISSOCK(own.st_mode) || (own.st_mode & 07777) != (S_IRUSR | S_IWUSR) || own.st_uid != ::geteuid() ||
        ::rename(made.constData(), encoded(path).constData()) != 0) {
        qCWarning(lcEvents).noquote() << "event stream not offered at" << path << ": its socket could not be made"
                                      << "for this user only";
        server_.close();
        return;
    }
    device_ = own.st_dev;
    inode_ = own.st_ino;
#endif
    qCInfo(lcEvents).noquote() << "event stream offered at" << path;
}

void EventStream::release()
{
#ifndef _WIN32
    struct stat named {};
    const QByteArray path = encoded(endpoint());
    if (inode_ != 0 && ::lstat(path.constData(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_)
        ::unlink(path.constData());
    inode_ = 0;
#endif
    server_.close();
}

void EventStream::accept()
{
    while (QLocalSocket *client = server_.nextPendingConnection()) {
        if (clients_.size() >= MaxClients) {
            if (!std::exchange(crowdLogged_, true))
                qCWarning(lcEvents, "event stream: more than %lld clients at a time, the next are turned away",
                          static_cast<long long>(MaxClients));
            client->abort();
            client->deleteLater();
            continue;
        }
        clients_.append(client);
        // What a client sends is not asked for: it is read, so that it takes no room, and forgotten.
        client->setReadBufferSize(4096);
        connect(client, &QLocalSocket::readyRead, this, Application::guarded([client] { client->readAll(); }));
        connect(client, &QLocalSocket::disconnected, this, Application::guarded([this, client] { drop(client); }));
    }
}

void EventStream::drop(QLocalSocket *client)
{
    if (!clients_.removeOne(client))
        return;
    client->disconnect(this);
    client->abort();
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
    for (QLocalSocket *client : QList(clients_)) {
        if (client->bytesToWrite() + size > QueueLimit) {
            qCWarning(lcEvents, "event stream: a client that did not read %lld bytes of events was dropped",
                      static_cast<long long>(client->bytesToWrite()));
            drop(client);
            continue;
        }
        client->write(line.data(), size);
        client->flush();
    }
}

int EventStream::follow()
{
    int argc = 1;
    char name[] = "kellnerschloss";
    char *argv[] = {name, nullptr};
    const QCoreApplication app(argc, argv);
    QLocalSocket socket;
    bool connected = false;
    bool failed = false; // and said so
    auto print = [&socket]() noexcept {
        const QByteArray bytes = socket.readAll();
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    };
    auto refused = [&socket]() noexcept {
        const char *why = "";
        switch (socket.error()) {
        case QLocalSocket::ServerNotFoundError:
            why = "not there";
            break;
        case QLocalSocket::ConnectionRefusedError:
            why = "nobody listens: left by a reader that did not end normally";
            break;
        case QLocalSocket::SocketAccessError:
            why = "permission denied: another user's";
            break;
        default:
            why = "cannot be reached";
            break;
        }
        std::fprintf(stderr, "kellnerschloss: no key reader runs for this user (%s: %s)\n", qPrintable(endpoint()),
                     why);
        return 1;
    };
    QObject::connect(&socket, &QLocalSocket::connected, [&connected]() noexcept { connected = true; });
    QObject::connect(&socket, &QLocalSocket::readyRead, print);
    QObject::connect(&socket, &QLocalSocket::disconnected, [&print]() noexcept {
        print();
        QCoreApplication::exit(0);
    });
    QObject::connect(&socket, &QLocalSocket::errorOccurred, [&](QLocalSocket::LocalSocketError) noexcept {
        if (!connected && !std::exchange(failed, true))
            QCoreApplication::exit(refused());
    });
    socket.connectToServer(endpoint(), QIODevice::ReadOnly);
    if (socket.state() == QLocalSocket::UnconnectedState)
        return failed ? 1 : refused();
    return QCoreApplication::exec();
}
