#include "PortOne.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <libgen.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *PortOnePath = "/dev/ttyS0";
// tools/vm-test.sh boots its guest with this word on the kernel's command line; no other machine has it.
constexpr const char *RigMarker = "kellnerschloss.rig=guest";
bool inNamespace = false;
bool realDevices = false;
std::string pulledPlug; // the adapter's "authorized" file while the adapter is unplugged
QString reason = QStringLiteral("the private mount namespace was not entered");

QByteArray lockDevice()
{
    return qgetenv("KELLNER_LOCK_DEVICE");
}

QByteArray adapterDevice()
{
    return qgetenv("KELLNER_PORT_ONE");
}

// In the rig port 1 is the guest's own /dev/ttyS0, or the USB adapter that the guest's setting names.
QByteArray portOneDevice()
{
    const QByteArray adapter = adapterDevice();
    return adapter.isEmpty() ? QByteArray(PortOnePath) : adapter;
}

bool bootedAsRigGuest()
{
    std::ifstream cmdline("/proc/cmdline");
    for (std::string word; cmdline >> word;)
        if (word == RigMarker)
            return true;
    return false;
}

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

dev_t deviceOf(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : dev_t{0};
}

void mapPortOne(const char *pseudoTerminal)
{
    if (!inNamespace)
        qFatal("port 1 mapped outside the private namespace");
    if (::mount(pseudoTerminal, PortOnePath, "none", MS_BIND, nullptr) != 0)
        qFatal("bind mount onto %s: %s", PortOnePath, std::strerror(errno));
    // The port must now be this pseudo-terminal and nothing else; otherwise stop before anything opens it.
    if (deviceOf(PortOnePath) != deviceOf(pseudoTerminal) || deviceOf(pseudoTerminal) == 0) {
        std::fprintf(stderr, "%s is not the test's pseudo-terminal; stopping\n", PortOnePath);
        ::_exit(113);
    }
}

void unmapPortOne()
{
    if (::umount2(PortOnePath, MNT_DETACH) != 0)
        qFatal("umount %s: %s", PortOnePath, std::strerror(errno));
}

void writeAuthorized(const std::string &file, const char *value)
{
    std::ofstream out(file);
    if (!(out << value << std::flush))
        qFatal("cannot write %s to %s", value, file.c_str());
}

// Disconnects the USB adapter that is port 1, as a pulled plug does.
void pullPlug()
{
    const QByteArray adapter = adapterDevice();
    if (adapter.isEmpty())
        qFatal("port 1 is the guest's built-in UART, which cannot be unplugged");
    // The setting may name the adapter by a link, as /dev/serial/by-id/ has it.
    char device[PATH_MAX];
    if (::realpath(adapter.constData(), device) == nullptr)
        qFatal("%s: %s", adapter.constData(), std::strerror(errno));
    const std::string link = std::string("/sys/class/tty/") + ::basename(device) + "/device";
    char port[PATH_MAX];
    if (::realpath(link.c_str(), port) == nullptr)
        qFatal("%s: %s", link.c_str(), std::strerror(errno));
    // The tty's device is the adapter's serial port, below its USB interface, below the USB device,
    // whose switch is the plug. (The interface has a switch too, but switching it on again does not
    // bring the port back.)
    pulledPlug = std::string(::dirname(::dirname(port))) + "/authorized";
    writeAuthorized(pulledPlug, "0");
}

// Plugs the adapter in again once nothing holds it, so that the next test finds it under its old name.
void restorePlug()
{
    if (pulledPlug.empty())
        return;
    writeAuthorized(pulledPlug, "1");
    pulledPlug.clear();
    QTRY_VERIFY_WITH_TIMEOUT(deviceOf(adapterDevice().constData()) != 0, 10000);
}

// An end of the line in the rig: raw 9600 8N1 without flow control, nothing left over.
int openRawLine(const char *device)
{
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0)
        qFatal("%s: %s", device, std::strerror(errno));
    ::cfmakeraw(&tio);
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB)) | CLOCAL | CREAD;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 || ::tcflush(fd, TCIOFLUSH) != 0)
        qFatal("%s: %s", device, std::strerror(errno));
    return fd;
}

} // namespace

namespace PortOne {

bool enterPrivateNamespace(QString *why)
{
    auto fail = [&](const QString &text) {
        reason = text;
        if (why)
            *why = text;
        return false;
    };
    if (::geteuid() != 0)
        return fail(QStringLiteral("needs root for a private mount namespace"));
    if (!lockDevice().isEmpty()) {
        // Only the rig's guest may open its /dev/ttyS0; anywhere else that may be the console.
        if (!bootedAsRigGuest()) {
            std::fprintf(stderr, "KELLNER_LOCK_DEVICE is set, but this is not the test rig's guest; stopping\n");
            ::_exit(115);
        }
        if (deviceOf(portOneDevice().constData()) == 0 || deviceOf(lockDevice().constData()) == 0)
            return fail(QStringLiteral("the guest lacks %1 or %2")
                            .arg(QString::fromLocal8Bit(portOneDevice()), QString::fromLocal8Bit(lockDevice())));
        realDevices = true;
        return true;
    }
    if (::unshare(CLONE_NEWNS) != 0)
        return fail(systemError("unshare"));
    // Nothing mounted from here on may reach the machine's own namespace.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(111);
    if (::mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=0755") != 0)
        ::_exit(112);
    if (deviceOf(PortOnePath) == 0)
        return fail(QStringLiteral("this machine has no /dev/ttyS0 to stand in for"));
    // Between two lock lines port 1 is /dev/null, never the console: opening it fails harmlessly.
    if (::mount("/dev/null", PortOnePath, "none", MS_BIND, nullptr) != 0 ||
        deviceOf(PortOnePath) != deviceOf("/dev/null"))
        ::_exit(114);
    // Neither the user's nor the system's settings reach a test or the programs it starts: they look
    // in an empty folder of the test's own (a test that needs a setting writes one of its own).
    static char settings[] = "/tmp/kellnerschloss-settings.XXXXXX";
    // Open to every user, as configuration folders are: a folder that hides the files is a refusal.
    if (::mkdtemp(settings) == nullptr || ::chmod(settings, 0755) != 0)
        ::_exit(115);
    std::atexit([] { ::rmdir(settings); });
    ::setenv("XDG_CONFIG_HOME", settings, 1);
    ::setenv("XDG_CONFIG_DIRS", settings, 1);
    inNamespace = true;
    return true;
}

bool available()
{
    return inNamespace || realDevices;
}

bool onRealDevices()
{
    return realDevices;
}

QString adapter()
{
    return realDevices ? QString::fromLocal8Bit(adapterDevice()) : QString();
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
    if (!holder.waitForFinished(30000))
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
        slave_ = openRawLine(portOneDevice().constData());
        master_ = openRawLine(lockDevice().constData());
        return;
    }
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        qFatal("openpty: %s", std::strerror(errno));
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = QString::fromLocal8Bit(name);
    if (mapping_ == Mapping::PortOne)
        mapPortOne(name);
}

LockLine::~LockLine()
{
    if (!PortOne::onRealDevices() && mapping_ == Mapping::PortOne)
        unmapPortOne();
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    restorePlug();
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
        pullPlug();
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
    restorePlug();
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
    int fds[2];
    if (::pipe(fds) != 0)
        qFatal("pipe: %s", std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[1]);
        ::execl(PORT_HOLDER_PATH, PORT_HOLDER_PATH, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    pid_ = pid;
    stdinFd_ = fds[1];
    // The holder says so on its exit code if it cannot open; wait until its lock file exists.
    QTRY_VERIFY_WITH_TIMEOUT(::access("/run/lock/LCK..ttyS0", F_OK) == 0, 5000);
}

PortHolder::~PortHolder()
{
    ::close(stdinFd_);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
}

SimulatedLock::SimulatedLock(const QStringList &options)
{
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
        qFatal("pipe: %s", std::strerror(errno));
    std::vector<QByteArray> args{QByteArray(SIMLOCK_PATH)};
    for (const QString &o : options)
        args.push_back(o.toLocal8Bit());
    if (PortOne::onRealDevices()) {
        args.emplace_back("--device");
        args.push_back(lockDevice());
    }
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    input_ = in[1];
    pid_ = pid;
    QByteArray slave;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        slave.append(c);
    ::close(out[0]);
    if (PortOne::onRealDevices()) {
        if (slave != lockDevice())
            qFatal("simlock did not take the lock's device: '%s'", slave.constData());
        return;
    }
    if (!slave.startsWith("/dev/pts/"))
        qFatal("simlock named no pseudo-terminal: '%s'", slave.constData());
    mapPortOne(slave.constData());
}

SimulatedLock::~SimulatedLock()
{
    if (!PortOne::onRealDevices())
        unmapPortOne();
    end();
    restorePlug();
}

void SimulatedLock::sendLine(const QByteArray &line)
{
    const QByteArray text = line + '\n';
    if (::write(input_, text.constData(), static_cast<size_t>(text.size())) != text.size())
        qFatal("simlock's input: %s", std::strerror(errno));
}

void SimulatedLock::unplug()
{
    // A real lock's line goes nowhere when the lock stops; the adapter is what can go away.
    if (PortOne::onRealDevices())
        pullPlug();
    end();
}

void SimulatedLock::end()
{
    if (pid_ == 0)
        return;
    ::close(input_);
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    pid_ = 0;
}
