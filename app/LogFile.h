#pragma once

#include <QFile>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// The log of a program that has no standard error to speak of: a GUI program on Windows, whose Qt
// messages would otherwise go to a debugger that no till runs. One file the technician can find,
// kept small: when a line would take it past its limit, it becomes the one older file (".1", which
// replaces the one before) and a new file begins.
class LogFile {
public:
    LogFile(QString path, qint64 maxBytes);

    // Appends the line and a line end, and flushes, so a crash loses nothing that was written.
    void append(const QString &line);

    QString path() const { return path_; }

    // Sends every Qt message, formatted as qFormatLogMessage formats it, to the file as well as to the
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
    // %LOCALAPPDATA%\kellnerschloss\kellnerschloss.log.
    static QString defaultPath();
    static constexpr qint64 defaultMaxBytes = 512 * 1024;

private:
    bool openForAppend();
    void rotate();

    const QString path_;
    const qint64 maxBytes_;
    QMutex mutex_; // Qt may log from any thread
    QFile file_;
};
