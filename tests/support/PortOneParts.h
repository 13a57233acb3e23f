#pragma once

// What the fixtures of PortOne.cpp stand on, one file for each kind of port 1: a pseudo-terminal
// bind-mounted onto /dev/ttyS0 in a private mount namespace (PseudoTerminals.cpp), or the test rig's
// real serial devices in tests/vm/test.sh's guest (RigDevices.cpp).
#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A test stops with one of these before anything could open a device that is not the test's own; each
// names one failure.
enum class StopCode {
    MountsNotPrivate = 111,
    NoPrivateLockFolder = 112,
    PortOneNotTheTerminal = 113,
    PortOneNotNull = 114,
    RigOutsideItsGuest = 115,
    NoSettingsFolder = 116,
};
[[noreturn]] void stopTest(StopCode code, const char *why);

// The character device at path, or 0 where there is none.
dev_t deviceOf(const char *path);

namespace PseudoTerminals {

// Enters a private mount namespace with a private /run/lock, /dev/null as port 1 and empty settings
// folders. False, with the reason, where it cannot be entered.
bool enterNamespace(QString *why);
bool entered();

struct Pair {
    int master = -1;
    int slave = -1;
    QString path; // the slave's device, /dev/pts/N
};
Pair open();

// Bind-mounts the pseudo-terminal's slave onto port 1, checked by device number, and back to /dev/null.
void mapPortOne(const char *slave);
void unmapPortOne();

} // namespace PseudoTerminals

namespace RigDevices {

// True where the rig's devices are asked for; the test stops if that happens outside the rig's guest.
bool asked();
// False, with the reason, where the guest lacks a device.
bool check(QString *why);

QByteArray lockDevice();
QByteArray adapterDevice(); // empty where port 1 is the guest's UART
QByteArray portOneDevice();

// An end of the line: raw 9600 8N1 without flow control, nothing left over.
int openRawLine(const char *device);

// Disconnects port 1's USB adapter, as a pulled plug does; plugs it in again once nothing holds it and
// waits until its device is back (nothing to do if nothing was pulled).
void pullPlug();
void restorePlug();

} // namespace RigDevices
