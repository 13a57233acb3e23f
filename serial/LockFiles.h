#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The lock files (LCK..<name> in /run/lock) by which serial programs claim a device. QSerialPort
// respects only its own QLockFile format, and even that only for 30 s unless its owner holds an
// flock on it; terminal programs write the classic forms, so their lock is judged here first.
namespace LockFiles {

// The process id a lock file names: ASCII digits, leading blanks allowed, ending the file or followed
// by a blank or a new line (the "%10d\n" form, the same followed by a program name, and the first
// line of Qt's own format), or the old form of exactly four bytes holding the binary number.
std::optional<pid_t> ownerOf(std::string_view contents);

// Throws EAlreadyOpen while a live process other than ours holds the device's lock file, however old
// the file is, and removes one whose process is gone: ended, or its id given to a process that began
// after the file was written. Throws EStaleLock for such a file that this user may not remove. A lock file made under
// another name of the same device (a bind mount, /dev/pts/N) counts as the device's own. An empty, unreadable or
// unknown file is left to QSerialPort, which takes it once it is 30 s old.
void claimable(const std::string &device);

// Why QSerialPort refused to take the device's lock file, asked once it has: EAlreadyOpen for a live
// holder, else the system's error for making a lock file where QSerialPort makes it; qtText where that
// succeeds too.
[[noreturn]] void raiseLockRefusal(const std::string &device, const std::string &qtText);

// The folder of the device's lock file that this process holds, or empty where it holds none.
std::string heldIn(const std::string &device);

// Where every serial program looks for lock files.
inline constexpr const char *CommonLockDirectory = "/run/lock";

} // namespace LockFiles
