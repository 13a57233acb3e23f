#include "LogFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cstdio>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>
#endif

namespace {

LogFile *target = nullptr;
QtMessageHandler previous = nullptr;

void toFileAndOn(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    target->append(logLine(type, context, message));
    if (previous != nullptr)
        previous(type, context, message);
}

StandardErrorLog::Queue *stream = nullptr;

void toStream(QtMsgType type, const QMessageLogContext &context, const QString &message);

enum class Written {
    Done,  // written, or lost to a failure of the moment
    Ended, // the stream's reader has gone (EPIPE): nothing written to it will ever be read
};

// Straight to the descriptor: stdio's stream holds its lock while a write waits, and other code that
// flushes standard error (libdbus does, while the window is built) would wait for that lock. A stream
// left non-blocking by whoever started the program is waited for as a blocking one would be: this is
// the writer's own thread.
Written writeOut(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const int n = ::_write(2, bytes.data() + done, static_cast<unsigned int>(bytes.size() - done));
#else
        const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            return Written::Ended;
        if (n <= 0)
            return Written::Done;
        done += static_cast<std::size_t>(n);
    }
    return Written::Done;
}

std::string droppedNotice(std::size_t count)
{
    const QMessageLogContext context(nullptr, 0, nullptr, "kellnerschloss.log");
    const QString text = QStringLiteral("%1 lines of the log dropped: the standard error stream took none").arg(count);
    return (logLine(QtWarningMsg, context, text) + QLatin1Char('\n')).toLocal8Bit().toStdString();
}

} // namespace

QString logTimeStamp(const QDateTime &time)
{
    const int offset = time.offsetFromUtc() / 60;
    const int minutes = std::abs(offset);
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QLatin1Char(offset < 0 ? '-' : '+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString logLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // QT_MESSAGE_PATTERN, where given, is the whole line, its time included.
    static const bool stamped = !qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN");
    const QString line = qFormatLogMessage(type, context, message);
    return stamped ? logTimeStamp(QDateTime::currentDateTime()) + QLatin1Char(' ') + line : line;
}

LogFile::LogFile(QString path, qint64 maxBytes) : path_(std::move(path)), maxBytes_(maxBytes), file_(path_) {}

bool LogFile::openForAppend()
{
    if (file_.isOpen())
        return true;
    QDir().mkpath(QFileInfo(path_).absolutePath());
#ifdef _WIN32
    // Shared for deletion too, which Qt's own opening is not: a second instance, or a viewer, that
    // holds the log must not keep this one from moving it aside.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path_).utf16()),
                                      FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND);
    if (fd < 0) {
        CloseHandle(handle);
        return false;
    }
    return file_.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle);
#else
    return file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
#endif
}

void LogFile::rotate()
{
    // Windows renames no file that is open, so the file is closed first.
    file_.close();
    // Moved onto the older file in one step, which replaces it: where the log cannot be moved (another
    // program holds it without delete sharing), the log and the older file stay as they are, the log
    // is written on, and the next line past the limit tries again.
    const QString older = path_ + QStringLiteral(".1");
#ifdef _WIN32
    MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path_).utf16()),
                reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(older).utf16()), MOVEFILE_REPLACE_EXISTING);
#else
    ::rename(QFile::encodeName(path_).constData(), QFile::encodeName(older).constData());
#endif
}

void LogFile::append(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    const QMutexLocker lock(&mutex_);
    if (!openForAppend())
        return; // a log that cannot be written must not stop the key reader
    if (file_.size() > 0 && file_.size() + bytes.size() > maxBytes_) {
        rotate();
        if (!openForAppend())
            return;
    }
    file_.write(bytes);
    file_.flush();
}

LogFile::Installed::Installed(LogFile &file)
{
    if (file.path().isEmpty())
        return;
    target = &file;
    previous = qInstallMessageHandler(toFileAndOn);
}

LogFile::Installed::~Installed()
{
    if (target == nullptr)
        return;
    qInstallMessageHandler(previous);
    target = nullptr;
    previous = nullptr;
}

QString LogFile::defaultPath()
{
#ifdef _WIN32
    // Never at the drive's root, where a location that Windows cannot tell would put it.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return {};
    return data + QStringLiteral("/kellnerschloss/kellnerschloss.log");
#else
    return {};
#endif
}

struct StandardErrorLog::Queue {
    explicit Queue(std::size_t max) : maxBytes(max) {}

    // Queues a line unless that would take the lines not yet written past the limit.
    void push(std::string line)
    {
        const std::scoped_lock lock(mutex);
        if (ended)
            return;
        if (dropped > 0) {
            std::string notice = droppedNotice(dropped);
            if (bytes + notice.size() + line.size() > maxBytes) {
                ++dropped;
                return;
            }
            dropped = 0;
            queue(std::move(notice));
        }
        if (bytes + line.size() > maxBytes) {
            ++dropped;
            return;
        }
        queue(std::move(line));
    }

    void queue(std::string line)
    {
        bytes += line.size();
        lines.push_back(std::move(line));
        wake.notify_one();
    }

    // Writes until told to stop with nothing left. A batch is counted until it is written, so that a
    // stalled write keeps to the limit.
    void write()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !lines.empty(); });
            if (lines.empty())
                return;
            std::string batch;
            for (const std::string &line : lines)
                batch += line;
            lines.clear();
            lock.unlock();
            const bool endsNow = !ended && writeOut(batch) == Written::Ended;
            if (endsNow)
                sayEnded();
            lock.lock();
            ended = ended || endsNow;
            bytes -= batch.size();
            if (bytes == 0)
                drained.notify_all();
        }
    }

    // Whether every line queued, and the number of those dropped, were written within the timeout.
    bool flush(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        if (dropped > 0) {
            queue(droppedNotice(dropped));
            dropped = 0;
        }
        return drained.wait_for(lock, timeout, [this] { return bytes == 0; });
    }

    // Once, where the lines may still be read: the handler before this log's (Qt's own, which may
    // have another channel than the stream) and the system's log, which is the journal under systemd.
    void sayEnded() const
    {
        static const char text[] = "the standard error stream's reader has gone: the log is no longer written there";
        if (next != nullptr)
            next(QtWarningMsg, QMessageLogContext(nullptr, 0, nullptr, "kellnerschloss.log"), QLatin1String(text));
#ifndef _WIN32
        ::syslog(LOG_USER | LOG_WARNING, "kellnerschloss.log: %s", text);
#endif
    }

    const std::size_t maxBytes;
    QtMessageHandler next = nullptr; // the handler installed before this log's
    std::mutex mutex;                // Qt may log from any thread
    std::condition_variable wake, drained;
    std::deque<std::string> lines;
    std::size_t bytes = 0;   // of the lines queued or being written
    std::size_t dropped = 0; // lines dropped since the last one queued
    bool stop = false;
    bool ended = false; // the stream's reader has gone: lines are no longer queued
    std::thread writer;
};

namespace {

void toStream(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    stream->push((logLine(type, context, message) + QLatin1Char('\n')).toLocal8Bit().toStdString());
    // Qt ends the program after a fatal message: it is the one line worth waiting for.
    if (type == QtFatalMsg)
        stream->flush(StandardErrorLog::flushTimeout);
}

} // namespace

StandardErrorLog::StandardErrorLog(std::size_t maxBytes) : queue_(std::make_shared<Queue>(maxBytes))
{
    previousQueue_ = std::exchange(stream, queue_.get());
    previous_ = qInstallMessageHandler(toStream);
    queue_->next = previous_;
    queue_->writer = std::thread([queue = queue_] { queue->write(); });
}

StandardErrorLog::~StandardErrorLog()
{
    if (!queue_->flush(flushTimeout)) {
        queue_->writer.detach();
        return;
    }
    qInstallMessageHandler(previous_);
    stream = previousQueue_;
    {
        const std::scoped_lock lock(queue_->mutex);
        queue_->stop = true;
        queue_->wake.notify_one();
    }
    queue_->writer.join();
}
