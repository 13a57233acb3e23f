#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>

// On Windows (tests/support/LockLineWindows.cpp) port 1 is COM1 and the lock's end is COM2, the two
// ends of one line that the Wine rig (tests/windows/qtest.sh) makes; only what the port tests there
// need is declared for it.
//
// Serial port 1 is /dev/ttyS0, which on the test machines is the machine's console. These tests
// therefore run in a private mount namespace of their own, in which a pseudo-terminal is bind-mounted
// onto /dev/ttyS0 and verified by device number before anything opens the port.
//
// In the virtual machine of tests/vm/test.sh the same tests run on real serial drivers instead:
// KELLNER_LOCK_DEVICE names the guest's serial device on which the lock plays, port 1 is the guest's
// own /dev/ttyS0 or, with KELLNER_PORT_ONE set, that device (a USB adapter), which the guest's setting
// names as port 1. That mode runs only where the kernel was booted with the rig's marker, never on a
// development machine.
namespace PortOne {

// Enters the private namespace (with a private /run/lock for the port's lock files) and points the
// program's settings at an empty folder, or enters the rig's real-device mode. Call first in main(),
// before any thread exists. Returns false, with the reason, where this is not possible; stops the
// process if real devices are asked for outside the rig. On Windows there is no namespace: it checks
// that COM2 opens and that no setting names another device as port 1.
bool enterPrivateNamespace(QString *why);
bool available();
QString unavailableReason();
#ifndef _WIN32
// True in the rig: both ends of the line are real serial devices, with modem lines.
bool onRealDevices();
// The rig's USB adapter as the setting names it, or empty where port 1 is no adapter.
QString adapter();

// Opens port 1 from another process that runs as the unprivileged user "nobody", as a user outside the
// dialout group would; returns what that process reports.
QString openAsNobody();
#endif

} // namespace PortOne

// The lock's end of the line whose other end is port 1, for as long as the object lives. On Linux a
// pseudo-terminal whose slave is port 1 (or, unmapped, only a device a setting can name); the test holds
// the master. In the rig the lock's end is the lock's real device, and slaveFd() a descriptor of port 1
// itself. On Windows COM2, which the rig joins to COM1.
class LockLine {
public:
#ifdef _WIN32
    LockLine();
#else
    enum class Mapping { PortOne, Unmapped };
    explicit LockLine(Mapping mapping = Mapping::PortOne);
#endif
    ~LockLine();
    LockLine(const LockLine &) = delete;
    LockLine &operator=(const LockLine &) = delete;

    void write(const QByteArray &bytes);
    QByteArray readAvailable();
    // Waits, turning the event loop, until the port has sent something, and returns it (empty on timeout).
    // Both waits stretch their deadlines as Deadlines.h says.
    QByteArray awaitBytes(int timeoutMs);
    // Waits until the last request the port has sent is the given one; false on timeout. Requests
    // read together ("19") count by their last.
    bool awaitRequest(char request, int timeoutMs);
    // Bytes written to the port that it has not read yet. On Windows only while nothing holds port 1,
    // as it opens COM1 to ask.
    int unreadByPort() const;
#ifndef _WIN32
    // Closes the lock's end, or in the rig pulls port 1's USB adapter: to the port it is a device
    // that went away.
    void unplug();
    // In the rig: plugs the pulled adapter in again and waits until its device is back. slaveFd() is
    // closed then: the program alone opens the new device.
    void plugIn();
    int slaveFd() const;
    int masterFd() const;
    QString path() const; // the slave's device, /dev/pts/N
#endif

private:
#ifdef _WIN32
    void *com2_; // a HANDLE
#else
    Mapping mapping_;
    QString path_;
    int master_ = -1;
    int slave_ = -1; // kept open so the master never sees a hang-up while the port is closed
#endif
};

#ifndef _WIN32
// The simulated lock (simlock/) with the given options, as port 1 for as long as the object lives.
class SimulatedLock {
public:
    explicit SimulatedLock(const QStringList &options);
    ~SimulatedLock();
    SimulatedLock(const SimulatedLock &) = delete;
    SimulatedLock &operator=(const SimulatedLock &) = delete;

    // With --stdin among the options: the lock sends this line, a line feed appended.
    void sendLine(const QByteArray &line);
    // Ends the lock: its end of the line closes, as an unplugged adapter would (in the rig: the
    // adapter is unplugged).
    void unplug();

private:
    QProcess lock_;
};

// The program's settings in a scratch folder for as long as the object lives: the user's file and the
// system's, each written as given.
class PortSettings {
public:
    PortSettings();
    ~PortSettings();
    PortSettings(const PortSettings &) = delete;
    PortSettings &operator=(const PortSettings &) = delete;

    void writeUser(const QByteArray &text);
    void writeSystem(const QByteArray &text);
    QString scratch() const; // a folder for the test's own files, removed with the object

private:
    std::pair<QString, QString> before_; // where the settings were looked for before
    QTemporaryDir dir_;
};
#endif

// Hides /dev altogether for as long as the object lives, so that port 1 does not exist. On Windows the
// user's setting names a COM port that is not there as port 1 meanwhile.
class NoPortOne {
public:
    NoPortOne();
    ~NoPortOne();
};

// Another program that holds port 1 open, as a second instance of the utility would.
class PortHolder {
public:
    PortHolder();
    ~PortHolder();

private:
    QProcess holder_;
};
