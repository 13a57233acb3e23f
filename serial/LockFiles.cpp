#include "LockFiles.h"

#include "ApdExceptions.h"
#include "SystemText.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace LockFiles {

namespace {

// Where QSerialPort and the terminal programs put their lock files: /var/lock on older systems,
// /run/lock (to which /var/lock points) on current ones.
constexpr std::array<const char *, 2> LockDirectories{"/run/lock", "/var/lock"};

// No process id is larger (PID_MAX_LIMIT); four bytes of text read as a number mostly are.
constexpr long LargestPid = 4194304;

constexpr std::string_view LockPrefix = "LCK..";

// QSerialPort's name for a device's lock file: the path below /dev with '/' as '_', after "LCK..".
std::string lockName(const std::string &device)
{
    std::string name = device.starts_with("/dev/") ? device.substr(5) : device;
    for (char &c : name)
        if (c == '/')
            c = '_';
    return std::string(LockPrefix) + name;
}

std::string inFolder(const std::string &directory, const std::string &name)
{
    std::string path = directory;
    path += '/';
    path += name;
    return path;
}

// The folder in which QSerialPort makes a device's lock file: the first of its list that can be read
// and either holds the file already or can be written.
std::string qtLockDirectory(const std::string &name)
{
    const char *temp = std::getenv("TMPDIR");
    const std::array<std::string, 9> candidates{
        "/var/lock",         "/etc/locks", "/var/spool/locks",
        "/var/spool/uucp",   "/tmp",       "/var/tmp",
        "/var/lock/lockdev", "/run/lock",  temp != nullptr && *temp != '\0' ? temp : "/tmp"};
    for (const std::string &directory : candidates) {
        if (::access(directory.c_str(), R_OK) != 0)
            continue;
        const std::string file = inFolder(directory, name);
        if (::access(file.c_str(), F_OK) == 0 || ::access(directory.c_str(), W_OK) == 0)
            return directory;
    }
    return {};
}

// The folders whose lock files are judged: those that serial programs use, and QSerialPort's own where
// that is another (/tmp when /run/lock is missing).
std::vector<std::string> lockDirectories(const std::string &name)
{
    std::vector<std::string> directories(LockDirectories.begin(), LockDirectories.end());
    if (std::string own = qtLockDirectory(name);
        !own.empty() && std::ranges::find(directories, own) == directories.end())
        directories.push_back(std::move(own));
    return directories;
}

// Whether a lock file's name stands for the device: QSerialPort's name for it, or the name of another
// path to the same device node, with '_' read as '/' or as itself.
bool namesDevice(std::string_view lockFile, const struct stat &device)
{
    if (!lockFile.starts_with(LockPrefix))
        return false;
    std::string path = "/dev/" + std::string(lockFile.substr(LockPrefix.size()));
    for (int form = 0; form < 2; ++form) {
        struct stat other {};
        if (::stat(path.c_str(), &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == device.st_rdev)
            return true;
        std::ranges::replace(path.begin() + 5, path.end(), '_', '/');
    }
    return false;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::optional<pid_t> asciiOwner(std::string_view contents)
{
    const std::size_t start = contents.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    const char *first = contents.data() + start;
    const char *last = contents.data() + contents.size();
    long pid = 0;
    const auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc{} || end == first || pid <= 0 || pid > LargestPid)
        return std::nullopt;
    if (end != last && !isBlank(*end) && *end != '\n' && *end != '\r')
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The program a live process runs, as QLockFile names it: the file name of its executable.
std::optional<std::string> programOf(pid_t pid)
{
    std::array<char, 4096> target{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0)
        return std::nullopt;
    const std::string_view path(target.data(), static_cast<std::size_t>(n));
    return std::string(path.substr(path.rfind('/') + 1));
}

// Qt's format names the owner's program on its second line. When the process id now belongs to
// another program, the owner is gone and the id was given out again, as QLockFile itself judges.
bool idReused(std::string_view contents, pid_t pid)
{
    const std::size_t firstEnd = contents.find('\n');
    if (firstEnd == std::string_view::npos)
        return false;
    std::string_view second = contents.substr(firstEnd + 1);
    const std::size_t secondEnd = second.find('\n');
    if (secondEnd == std::string_view::npos || secondEnd == 0)
        return false; // not Qt's format: the classic forms have one line
    second = second.substr(0, secondEnd);
    const std::optional<std::string> program = programOf(pid);
    return program && second != *program && second.substr(second.rfind('/') + 1) != *program;
}

bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Whether the process with the id began after the lock file was last written: then it is not the
// file's owner, whose id was given out again. Its start is in clock ticks after boot (proc(5)), the
// boot in whole seconds: two seconds of margin keep an owner that wrote its file at once.
bool startedAfter(pid_t pid, const struct stat &file)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::ifstream system("/proc/stat");
    std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name = fields.rfind(')'); // the program's name may hold blanks and parentheses
    if (name == std::string::npos)
        return false;
    std::istringstream after(fields.substr(name + 1));
    std::string field;
    for (int i = 3; i < 22 && after >> field; ++i) { // fields 3 to 21
    }
    unsigned long long startTicks = 0;
    long long bootTime = -1;
    for (std::string key; system >> key;) {
        if (key == "btime") {
            system >> bootTime;
            break;
        }
        system.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!(after >> startTicks) || bootTime < 0 || ticks <= 0)
        return false;
    const long long started = bootTime + static_cast<long long>(startTicks / static_cast<unsigned long long>(ticks));
    return started > static_cast<long long>(file.st_mtim.tv_sec) + 2;
}

// The name of the user with the id, or the number where there is none.
std::string userName(uid_t uid)
{
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// A descriptor closed on every way out of judge().
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    const int fd;
};

using LockBuffer = std::array<char, 256>;

int openLockFile(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The beginning of an open lock file, which names its owner.
std::string_view contentsOf(const OpenFile &file, LockBuffer &buffer)
{
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    return {buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0};
}

void judge(const std::string &path)
{
    const OpenFile file(openLockFile(path));
    if (file.fd < 0)
        return; // none, or unreadable: QSerialPort's own rule
    LockBuffer buffer{};
    const std::string_view contents = contentsOf(file, buffer);
    const std::optional<pid_t> owner = ownerOf(contents);
    struct stat opened {};
    if (!owner || *owner == ::getpid() || ::fstat(file.fd, &opened) != 0)
        return;
    if (alive(*owner) && !idReused(contents, *owner) && !startedAfter(*owner, opened))
        throw EAlreadyOpen();
    // The owner is gone. A process that still holds the file's flock (QLockFile takes one) keeps it;
    // and only the file read here is removed, not one that another program has put in its place since.
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0)
        throw EAlreadyOpen();
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return;
    // Another user's file in the sticky /run/lock: "device already open" would send the technician
    // looking for a program that does not run.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw EStaleLock(path, userName(opened.st_uid), *owner);
}

} // namespace

std::optional<pid_t> ownerOf(std::string_view contents)
{
    if (const std::optional<pid_t> pid = asciiOwner(contents))
        return pid;
    if (contents.size() == sizeof(std::int32_t)) {
        std::int32_t pid = 0;
        std::memcpy(&pid, contents.data(), sizeof pid);
        if (pid > 0 && pid <= LargestPid)
            return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

void claimable(const std::string &device)
{
    const std::string name = lockName(device);
    struct stat node {};
    const bool known = ::stat(device.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
    for (const std::string &directory : lockDirectories(name)) {
        judge(inFolder(directory, name));
        if (!known)
            continue;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
            const std::string other = entry.path().filename().string();
            if (other != name && namesDevice(other, node))
                judge(entry.path().string());
        }
    }
}

void raiseLockRefusal(const std::string &device, const std::string &qtText)
{
    claimable(device); // a holder that came since the first look
    const std::string name = lockName(device);
    const std::string directory = qtLockDirectory(name);
    if (directory.empty())
        throw EInOutError(systemText(EACCES));
    // A file that QSerialPort keeps to (young and of no known owner, or another port's of this process).
    if (::access(inFolder(directory, name).c_str(), F_OK) == 0)
        throw EAlreadyOpen();
    // A file such as QSerialPort makes, removed at once: it fails as QSerialPort's did (a full or
    // read-only file system, too few descriptors).
    std::string probe = inFolder(directory, name) + ".XXXXXX";
    const OpenFile file(::mkostemp(probe.data(), O_CLOEXEC));
    if (file.fd < 0)
        throw EInOutError(systemText(errno));
    constexpr std::string_view contents = "0000000000\n"; // as long as the classic form
    const ssize_t written = ::write(file.fd, contents.data(), contents.size());
    const int why = errno;
    ::unlink(probe.c_str());
    if (written != static_cast<ssize_t>(contents.size()))
        throw EInOutError(systemText(written < 0 ? why : ENOSPC));
    throw EInOutError(qtText);
}

std::string heldIn(const std::string &device)
{
    const std::string name = lockName(device);
    for (const std::string &directory : lockDirectories(name)) {
        const OpenFile file(openLockFile(inFolder(directory, name)));
        LockBuffer buffer{};
        if (file.fd >= 0 && ownerOf(contentsOf(file, buffer)) == ::getpid())
            return directory;
    }
    return {};
}

} // namespace LockFiles
