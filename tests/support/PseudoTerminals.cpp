// Port 1 on a development machine: a pseudo-terminal, bind-mounted onto /dev/ttyS0 in a private mount
// namespace. /dev/ttyS0 is the machine's console there, so every step is checked before the next.
#include "PortOneParts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *PortOnePath = "/dev/ttyS0";
bool inNamespace = false;

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

namespace PseudoTerminals {

bool enterNamespace(QString *why)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        *why = systemError("unshare");
        return false;
    }
    // Nothing mounted from here on may reach the machine's own namespace.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        stopTest(StopCode::MountsNotPrivate, std::strerror(errno));
    if (::mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=0755") != 0)
        stopTest(StopCode::NoPrivateLockFolder, std::strerror(errno));
    if (deviceOf(PortOnePath) == 0) {
        *why = QStringLiteral("this machine has no /dev/ttyS0 to stand in for");
        return false;
    }
    // Between two lock lines port 1 is /dev/null, never the console: opening it fails harmlessly.
    if (::mount("/dev/null", PortOnePath, "none", MS_BIND, nullptr) != 0 ||
        deviceOf(PortOnePath) != deviceOf("/dev/null"))
        stopTest(StopCode::PortOneNotNull, "/dev/ttyS0 is not /dev/null");
    // Neither the user's nor the system's settings reach a test or the programs it starts: they look
    // in an empty folder of the test's own (a test that needs a setting writes one of its own).
    static char settings[] = "/tmp/kellnerschloss-settings.XXXXXX";
    // Open to every user, as configuration folders are: a folder that hides the files is a refusal.
    if (::mkdtemp(settings) == nullptr || ::chmod(settings, 0755) != 0)
        stopTest(StopCode::NoSettingsFolder, std::strerror(errno));
    std::atexit([] { ::rmdir(settings); });
    ::setenv("XDG_CONFIG_HOME", settings, 1);
    ::setenv("XDG_CONFIG_DIRS", settings, 1);
    inNamespace = true;
    return true;
}

bool entered()
{
    return inNamespace;
}

Pair open()
{
    Pair pair;
    char name[256] = {};
    if (::openpty(&pair.master, &pair.slave, name, nullptr, nullptr) != 0)
        qFatal("openpty: %s", std::strerror(errno));
    ::fcntl(pair.master, F_SETFL, ::fcntl(pair.master, F_GETFL) | O_NONBLOCK);
    ::fcntl(pair.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(pair.slave, F_SETFD, FD_CLOEXEC);
    pair.path = QString::fromLocal8Bit(name);
    return pair;
}

void mapPortOne(const char *slave)
{
    if (!inNamespace)
        qFatal("port 1 mapped outside the private namespace");
    if (::mount(slave, PortOnePath, "none", MS_BIND, nullptr) != 0)
        qFatal("bind mount onto %s: %s", PortOnePath, std::strerror(errno));
    // The port must now be this pseudo-terminal and nothing else; otherwise stop before anything opens it.
    if (deviceOf(PortOnePath) != deviceOf(slave) || deviceOf(slave) == 0)
        stopTest(StopCode::PortOneNotTheTerminal, "/dev/ttyS0 is not the test's pseudo-terminal");
}

void unmapPortOne()
{
    if (::umount2(PortOnePath, MNT_DETACH) != 0)
        qFatal("umount %s: %s", PortOnePath, std::strerror(errno));
}

} // namespace PseudoTerminals
