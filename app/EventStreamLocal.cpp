#include "EventStream.h"

#include "AppLog.h"
#include "Application.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cstdio>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

// The stream's transport on Linux: a Unix socket through Qt's local sockets.

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// A client on a local socket, which queues what is written to it.
class LocalClient final : public EventStream::Client {
public:
    LocalClient(EventStream &stream, QLocalSocket *socket) : Client(stream), socket_(socket)
    {
        socket_->setParent(this);
        // What a client sends is not asked for: it is read, so that it takes no room, and forgotten.
        socket_->setReadBufferSize(4096);
        connect(socket_, &QLocalSocket::readyRead, this, Application::guarded([this] { socket_->readAll(); }));
        connect(socket_, &QLocalSocket::disconnected, this, Application::guarded([this] { ended(); }));
    }
    ~LocalClient() override
    {
        socket_->disconnect(this);
        socket_->abort();
    }
    LocalClient(const LocalClient &) = delete;
    LocalClient &operator=(const LocalClient &) = delete;

    qint64 queued() const override { return socket_->bytesToWrite(); }
    void write(const std::string &line) override
    {
        socket_->write(line.data(), static_cast<qint64>(line.size()));
        socket_->flush();
    }

private:
    QLocalSocket *socket_;
};

} // namespace

class EventStream::Endpoint {
public:
    QLocalServer server;
    // The socket file that this instance put at endpoint(), as stat() names it; removed at its end
    // unless another instance has put its own there since.
    dev_t device = 0;
    ino_t inode = 0;
};

EventStream::EventStream(QObject *owner) : QObject(owner), endpoint_(std::make_unique<Endpoint>())
{
    connect(&endpoint_->server, &QLocalServer::newConnection, this, Application::guarded([this] {
        while (QLocalSocket *socket = endpoint_->server.nextPendingConnection())
            accept(new LocalClient(*this, socket));
    }));
}

EventStream::~EventStream()
{
    qDeleteAll(std::exchange(clients_, {}));
    release();
}

QString EventStream::endpoint()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/kellnerschloss.events");
}

void EventStream::take()
{
    QLocalServer &server = endpoint_->server;
    const QString path = endpoint();
    server.setSocketOptions(QLocalServer::UserAccessOption);
    struct stat named {};
    if (server.isListening()) {
        if (::lstat(encoded(path).constData(), &named) == 0 && named.st_dev == endpoint_->device &&
            named.st_ino == endpoint_->inode)
            return;     // still ours
        server.close(); // another instance's socket is there now: not ours to remove
    }
    // Qt removes the socket file of a server it closes. It is made under a name of this process's own and
    // moved into place, so that what Qt removes is never the file of an instance that took over since, and
    // the move replaces a file left there (a killed instance's) in one step.
    const QString staging = path + QLatin1Char('.') + QString::number(::getpid());
    QLocalServer::removeServer(staging);
    if (!server.listen(staging)) {
        qCWarning(lcEvents).noquote() << "event stream not offered at" << path << ":" << server.errorString();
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
        server.close();
        return;
    }
    endpoint_->device = own.st_dev;
    endpoint_->inode = own.st_ino;
    qCInfo(lcEvents).noquote() << "event stream offered at" << path;
}

void EventStream::release()
{
    struct stat named {};
    const QByteArray path = encoded(endpoint());
    if (endpoint_->inode != 0 && ::lstat(path.constData(), &named) == 0 && named.st_dev == endpoint_->device &&
        named.st_ino == endpoint_->inode)
        ::unlink(path.constData());
    endpoint_->inode = 0;
    endpoint_->server.close();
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
