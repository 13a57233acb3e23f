// The fixtures of port 1 on Linux, on a pseudo-terminal or on the rig's real devices.
#include "PortOne.h"
#include "Deadlines.h"
#include "PortOneParts.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

void stopTest(StopCode code, const char *why)
{
    std::fprintf(stderr, "%s; stopping\n", why);
    ::_exit(static_cast<int>(code));
}

dev_t deviceOf(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : dev_t{0};
}

namespace {

bool realDevices = false;
QString reason = QStringLiteral("the private mount namespace was not entered");

// Starts a helper program of the tests, its standard error passed on to the test's own.
void start(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(Deadlines::scaled(10000)))
        qFatal("%s did not start: %s", qPrintable(program), qPrintable(process.errorString()));
}

// Ends a helper program: at the end of its input, or with SIGTERM.
void end(QProcess &process, bool terminate)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.closeWriteChannel();
    if (terminate)
        process.terminate();
    if (!process.waitForFinished(Deadlines::scaled(10000)))
        qFatal("%s did not end", qPrintable(process.program()));
}

} // namespace

namespace PortOne {

bool enterPrivateNamespace(QString *why)
{
    QString text;
    if (::geteuid() != 0)
        text = QStringLiteral("needs root for a private mount namespace");
    else if (RigDevices::asked())
        realDevices = RigDevices::check(&text);
    else
        PseudoTerminals::enterNamespace(&text);
    if (!text.isEmpty()) {
        reason = text;
        if (why)
            *why = text;
        return false;
    }
    return true;
}

bool available()
{
    return PseudoTerminals::entered() || realDevices;
}

bool onRealDevices()
{
    return realDevices;
}

QString adapter()
{
    return realDevices ? QString::fromLocal8Bit(RigDevices::adapterDevice()) : QString();
}

QString unavailableReason()
{
    return reason;
}

QString openAsNobody()
{
    QProcess holder;
    holder.setChildProcessModifier([] {
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(126);
    });
    holder.start(QStringLiteral(PORT_HOLDER_PATH), QStringList{});
    holder.closeWriteChannel();
    // A holder that cannot be run, or that says nothing, is told apart from one that reports.
    if (!holder.waitForFinished(Deadlines::scaled(30000)))
        return QStringLiteral("portholder did not end: ") + holder.errorString();
    const QString said = QString::fromLocal8Bit(holder.readAllStandardError()).trimmed();
    if (said.isEmpty())
        return QStringLiteral("portholder said nothing, exit code %1: %2")
            .arg(holder.exitCode())
            .arg(holder.errorString());
    return said;
}

} // namespace PortOne

LockLine::LockLine(Mapping mapping) : mapping_(mapping)
{
    if (PortOne::onRealDevices()) {
        // Port 1 raw first: a port left with the settings it had before the program opened it would
        // echo what the lock sent last back to the lock.
        slave_ = RigDevices::openRawLine(RigDevices::portOneDevice().constData());
        master_ = RigDevices::openRawLine(RigDevices::lockDevice().constData());
        return;
    }
    const PseudoTerminals::Pair pair = PseudoTerminals::open();
    master_ = pair.master;
    slave_ = pair.slave;
    path_ = pair.path;
    if (mapping_ == Mapping::PortOne)
        PseudoTerminals::mapPortOne(qPrintable(path_));
}

LockLine::~LockLine()
{
    if (!PortOne::onRealDevices() && mapping_ == Mapping::PortOne)
        PseudoTerminals::unmapPortOne();
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    RigDevices::restorePlug();
}

void LockLine::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd room{master_, POLLOUT, 0};
            ::poll(&room, 1, 100); // the port reads on; wait for room instead of spinning
        } else if (n < 0 && errno != EINTR) {
            qFatal("write to the lock's end: %s", std::strerror(errno));
        }
    }
}

QByteArray LockLine::readAvailable()
{
    QByteArray got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.append(buf, n);
    }
}

int LockLine::unreadByPort() const
{
    int n = -1;
    if (::ioctl(slave_, FIONREAD, &n) != 0)
        qFatal("FIONREAD on port 1: %s", std::strerror(errno));
    return n;
}

int LockLine::slaveFd() const
{
    return slave_;
}

int LockLine::masterFd() const
{
    return master_;
}

QString LockLine::path() const
{
    return path_;
}

void LockLine::unplug()
{
    if (PortOne::onRealDevices()) {
        RigDevices::pullPlug();
        return;
    }
    ::close(master_);
    master_ = -1;
}

void LockLine::plugIn()
{
    if (!PortOne::onRealDevices())
        qFatal("only the rig's USB adapter can be plugged in again");
    // The driver gives the adapter its old name only once no descriptor of the pulled one is left.
    ::close(slave_);
    slave_ = -1;
    RigDevices::restorePlug();
}

namespace {

void writeSettingsFile(const QString &folder, const QByteArray &text)
{
    QDir().mkpath(folder + QStringLiteral("/kellnerschloss"));
    QFile file(folder + QStringLiteral("/kellnerschloss/kellnerschloss.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
}

void pointSettingsAt(const QString &user, const QString &system)
{
    ::setenv("XDG_CONFIG_HOME", QFile::encodeName(user).constData(), 1);
    ::setenv("XDG_CONFIG_DIRS", QFile::encodeName(system).constData(), 1);
}

} // namespace

// A fresh folder each time: a file in the same place that looks unchanged (QSettings compares its time
// stamp and size) would not be read again.
PortSettings::PortSettings() : before_(qEnvironmentVariable("XDG_CONFIG_HOME"), qEnvironmentVariable("XDG_CONFIG_DIRS"))
{
    if (!PortOne::available() || !dir_.isValid())
        qFatal("no scratch folder for settings outside the private namespace");
    pointSettingsAt(dir_.filePath(QStringLiteral("user")), dir_.filePath(QStringLiteral("system")));
}

PortSettings::~PortSettings()
{
    pointSettingsAt(before_.first, before_.second);
}

void PortSettings::writeUser(const QByteArray &text)
{
    writeSettingsFile(dir_.filePath(QStringLiteral("user")), text);
}

void PortSettings::writeSystem(const QByteArray &text)
{
    writeSettingsFile(dir_.filePath(QStringLiteral("system")), text);
}

QString PortSettings::scratch() const
{
    QDir().mkpath(dir_.filePath(QStringLiteral("scratch")));
    return dir_.filePath(QStringLiteral("scratch"));
}

NoPortOne::NoPortOne()
{
    if (!PortOne::available() || ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        qFatal("cannot hide /dev: %s", std::strerror(errno));
}

NoPortOne::~NoPortOne()
{
    ::umount2("/dev", MNT_DETACH);
}

PortHolder::PortHolder()
{
    start(holder_, QStringLiteral(PORT_HOLDER_PATH), QStringList{});
    // A constructor cannot fail a test and go on: a holder that does not take the port ends the run.
    // The port is held once the lock file names the holder: the file is made first and written after.
    const QByteArray owner = QByteArray::number(holder_.processId());
    const auto held = [&owner] {
        QFile lock(QStringLiteral("/run/lock/LCK..ttyS0"));
        return lock.open(QIODevice::ReadOnly) && lock.readLine().trimmed() == owner;
    };
    for (QDeadlineTimer deadline(Deadlines::scaled(10000)); !held();) {
        if (holder_.state() == QProcess::NotRunning)
            qFatal("portholder ended with %d before it held port 1", holder_.exitCode());
        if (deadline.hasExpired())
            qFatal("portholder did not take port 1");
        QTest::qWait(10);
    }
}

PortHolder::~PortHolder()
{
    // The holder lets go at the end of its input.
    end(holder_, false);
}

SimulatedLock::SimulatedLock(const QStringList &options)
{
    QStringList arguments = options;
    if (PortOne::onRealDevices())
        arguments << QStringLiteral("--device") << QString::fromLocal8Bit(RigDevices::lockDevice());
    start(lock_, QStringLiteral(SIMLOCK_PATH), arguments);
    // Its first line names the device it plays on.
    for (QDeadlineTimer deadline(Deadlines::scaled(10000)); !lock_.canReadLine();) {
        if (lock_.state() == QProcess::NotRunning || deadline.hasExpired())
            qFatal("simlock named no device");
        lock_.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    const QByteArray device = lock_.readLine().trimmed();
    if (PortOne::onRealDevices()) {
        if (device != RigDevices::lockDevice())
            qFatal("simlock did not take the lock's device: '%s'", device.constData());
        return;
    }
    if (!device.startsWith("/dev/pts/"))
        qFatal("simlock named no pseudo-terminal: '%s'", device.constData());
    PseudoTerminals::mapPortOne(device.constData());
}

SimulatedLock::~SimulatedLock()
{
    if (!PortOne::onRealDevices())
        PseudoTerminals::unmapPortOne();
    end(lock_, true);
    RigDevices::restorePlug();
}

void SimulatedLock::sendLine(const QByteArray &line)
{
    const QByteArray text = line + '\n';
    if (lock_.write(text) != text.size() || !lock_.waitForBytesWritten(Deadlines::scaled(5000)))
        qFatal("simlock's input: %s", qPrintable(lock_.errorString()));
}

void SimulatedLock::unplug()
{
    // A real lock's line goes nowhere when the lock stops; the adapter is what can go away.
    if (PortOne::onRealDevices())
        RigDevices::pullPlug();
    end(lock_, true);
}
