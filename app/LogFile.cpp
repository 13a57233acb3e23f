#include "LogFile.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>

#include <utility>

namespace {

LogFile *target = nullptr;
QtMessageHandler previous = nullptr;

void toFileAndOn(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    target->append(qFormatLogMessage(type, context, message));
    if (previous != nullptr)
        previous(type, context, message);
}

} // namespace

LogFile::LogFile(QString path, qint64 maxBytes) : path_(std::move(path)), maxBytes_(maxBytes), file_(path_) {}

bool LogFile::openForAppend()
{
    if (file_.isOpen())
        return true;
    QDir().mkpath(QFileInfo(path_).absolutePath());
    return file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void LogFile::rotate()
{
    // Windows renames no file that is open, so the file is closed first.
    file_.close();
    const QString older = path_ + QStringLiteral(".1");
    QFile::remove(older);
    // Should another program hold the file so that it cannot be moved, it starts again empty: the log
    // stays small either way.
    if (!QFile::rename(path_, older))
        QFile(path_).open(QIODevice::WriteOnly | QIODevice::Truncate);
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
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kellnerschloss/kellnerschloss.log");
#else
    return {};
#endif
}
