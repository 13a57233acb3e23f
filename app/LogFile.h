#pragma once

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <memory>

// The time that begins each line of the log: local time to the millisecond and its numeric offset from
// UTC, as ISO 8601 has it ("2026-12-17 23:14:12.345+01:00"). Never a zone's name: Windows names zones
// in words of its own language, and under Wine a UTC machine's German zone read as UTC+1.
QString logTimeStamp(const QDateTime &time);

// A Qt message as a line of the log: the time now, and the message as the message pattern formats it;
// a pattern from QT_MESSAGE_PATTERN makes the whole line.
QString logLine(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The log of a program that has no standard error to speak of: a GUI program on Windows, whose Qt
// messages would otherwise go to a debugger that no till runs. One file the technician can find,
// kept small: when a line would take it past its limit, it becomes the one older file (".1", which
// replaces the one before) and a new file begins. A file that cannot be moved (held by another program
// without delete sharing) is kept and written on, and moved at the next line past the limit.
class LogFile {
public:
    LogFile(QString path, qint64 maxBytes);

    // Appends the line and a line end, and flushes, so a crash loses nothing that was written.
    void append(const QString &line);

    QString path() const { return path_; }

    // Sends every Qt message, formatted as logLine formats it, to the file as well as to the
    // handler installed before, until the object is destroyed. A file without a path changes nothing.
    class Installed {
    public:
        explicit Installed(LogFile &file);
        Installed(const Installed &) = delete;
        Installed &operator=(const Installed &) = delete;
        ~Installed();
    };

    // Where the program keeps its log on this system, or an empty path where the standard error stream
    // is the log (Linux: the session's journal or the terminal). Windows:
    // %LOCALAPPDATA%\kellnerschloss\kellnerschloss.log; none where that folder is not known.
    static QString defaultPath();
    static constexpr qint64 defaultMaxBytes = qint64{512} * 1024;

private:
    bool openForAppend();
    void rotate();

    const QString path_;
    const qint64 maxBytes_;
    QMutex mutex_; // Qt may log from any thread
    QFile file_;
};

// The log on the standard error stream, where that is the log (Linux), written by a thread of its own:
// a stream that stalls (a terminal stopped with Ctrl+S, a pipe nobody reads, a journal that falls
// behind) must not stop the key reader in the middle of a handler, as Qt's own writing would. While it
// stalls, lines wait up to maxBytes; the lines past that are dropped, and their number is logged in
// their place once the stream takes lines again.
class StandardErrorLog {
public:
    // Sends every Qt message, formatted as logLine formats it, to the stream in place of the
    // handler installed before.
    explicit StandardErrorLog(std::size_t maxBytes);
    StandardErrorLog(const StandardErrorLog &) = delete;
    StandardErrorLog &operator=(const StandardErrorLog &) = delete;
    // Waits for the lines not yet written, then puts the handler before back. A stream that takes them
    // not within flushTimeout must not keep a program that was told to end from ending: the writer is
    // left to the process then, and so is the handler, so that no later line waits on the stream.
    ~StandardErrorLog();

    static constexpr std::size_t defaultMaxBytes = std::size_t{256} * 1024;
    static constexpr std::chrono::milliseconds flushTimeout{2000};

    struct Queue; // LogFile.cpp

private:
    std::shared_ptr<Queue> queue_; // shared with the writer, which may outlive the object
    QtMessageHandler previous_;
    Queue *previousQueue_; // the one a handler before of this kind writes to
};
