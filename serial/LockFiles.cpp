#include "LockFiles.h"

#include "ApdExceptions.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LockFiles {

namespace {

// Where QSerialPort and the terminal programs put their lock files: /var/lock on older systems,
// /run/lock (to which /var/lock points) on current ones.
constexpr std::array<const char *, 2> LockDirectories{"/run/lock", "/var/lock"};

// No process id is larger (PID_MAX_LIMIT); four bytes of text read as a number mostly are.
constexpr long LargestPid = 4194304;

// QSerialPort's name for a device's lock file: the path below /dev with '/' as '_', after "LCK..".
std::string lockName(const std::string &device)
{
    std::string name = device.starts_with("/dev/") ? device.substr(5) : device;
    for (char &c : name)
        if (c == '/')
            c = '_';
    return "LCK.." + name;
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

void judge(const std::string &path)
{
    const OpenFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        return; // none, or unreadable: QSerialPort's own rule
    std::array<char, 256> buffer{};
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    const std::string_view contents(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::optional<pid_t> owner = ownerOf(contents);
    if (!owner || *owner == ::getpid())
        return;
    if (alive(*owner) && !idReused(contents, *owner))
        throw EAlreadyOpen();
    // The owner is gone. A process that still holds the file's flock (QLockFile takes one) keeps it;
    // and only the file read here is removed, not one that another program has put in its place since.
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0)
        throw EAlreadyOpen();
    struct stat opened {};
    struct stat named {};
    if (::fstat(file.fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
        ::unlink(path.c_str()); // may fail in a sticky directory; QSerialPort then refuses as before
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
    for (const char *directory : LockDirectories)
        judge(std::string(directory) + "/" + name);
}

} // namespace LockFiles
