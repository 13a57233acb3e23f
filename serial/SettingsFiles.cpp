/*
 * Finds the program's settings files in the XDG folders, parses them and answers lookups of a
 * port's device or of another setting. Each lookup first calls refresh, which compares the paths
 * and stamps with those kept in files_ and reads all files again on a difference. A problem found
 * in a file is stored with it and thrown only when a lookup reaches that file, so an earlier file
 * that has the key hides it. The kept state has no lock here, so calls must come one at a time.
 */
#include "SettingsFiles.h"

#include "ApdExceptions.h"
#include "PortLog.h"
#include "SystemText.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QString>
#include <QUtf8StringView>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace {

constexpr std::size_t LoggedKeys = 12;
constexpr const char *NotSettings = "not in the settings file format";

// Settings files are UTF-8 text, in lines.
bool text(const QByteArray &bytes)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // for controls. They are left to the UTF-8 check.
    const bool controls = std::ranges::any_of(bytes, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f;
    });
    return !controls && QUtf8StringView(bytes).isValidUtf8();
}

bool sameStat(const struct stat &a, const struct stat &b)
{
    // The inode tells a file replaced by renaming, and the ctime a change whose mtime was set
    // back. The access time stays out, since reading the file can itself move it.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool absent(int error)
{
    // ENOTDIR means that a part of the path is no folder, so no file can be there either.
    return error == ENOENT || error == ENOTDIR;
}

// A value's escapes as QSettings reads them: \n, \t, \r, \", \\ and \x with up to four hexadecimal
// digits (a character); any other backslash stays.
QByteArray unescaped(const QByteArray &value)
{
    QByteArray out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char next = i + 1 < value.size() ? value[i + 1] : '\0';
        // The test for '\0' must come before strchr, which also finds the terminating zero of its
        // string and would take a backslash at the value's end for an escape.
        if (c != '\\' || next == '\0' || std::strchr("ntr\"\\x", next) == nullptr) {
            out += c;
            continue;
        }
        ++i;
        if (next != 'x') {
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
            continue;
        }
        qsizetype digits = 0;
        while (digits < 4 && i + 1 + digits < value.size() &&
               std::isxdigit(static_cast<unsigned char>(value[i + 1 + digits])))
            ++digits;
        // For \x41 the digits are "41", which gives 'A'; \xe9 becomes the two UTF-8 bytes C3 A9.
        // Afterwards i stands on the last digit, and the loop steps past it.
        const auto code = static_cast<char16_t>(value.mid(i + 1, digits).toUInt(nullptr, 16));
        out += QString(QChar(code)).toUtf8();
        i += digits;
    }
    return out;
}

// The keys and values of an INI file as QSettings writes one: "key=value" lines, "[group]" lines (the
// group General is none), comment lines beginning with ';' or '#', a value in double quotes taken
// without them, its escapes resolved. A group's keys are named "group/key". Nothing where a line is
// none of these.
std::optional<std::vector<std::pair<std::string, std::string>>> entriesOf(const QByteArray &bytes)
{
    std::vector<std::pair<std::string, std::string>> entries;
    QByteArray group;
    for (QByteArray line : bytes.split('\n')) {
        line = line.trimmed(); // a CR before the line feed too
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            if (!line.endsWith(']'))
                return std::nullopt;
            group = line.mid(1, line.size() - 2).trimmed();
            if (group == "General")
                group.clear();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        // -1 is a line without '=', 0 one without a key. Only the first '=' divides, so a value
        // may contain more of them.
        if (equals <= 0)
            return std::nullopt;
        const QByteArray key = line.left(equals).trimmed();
        QByteArray value = line.mid(equals + 1).trimmed();
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        // Trimming came before, so blanks inside the quotes survive.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        // Repeated keys are all kept in the order of the file; the lookups search from the back
        // and so find the last.
        entries.emplace_back((group.isEmpty() ? key : group + '/' + key).toStdString(), unescaped(value).toStdString());
    }
    return entries;
}

// The program's keys: Port<N> for ports 1 to 65535, outside any group.
bool portKey(const std::string &key)
{
    constexpr std::string_view prefix = "Port";
    // Refuses Port0 and also Port01: port() builds its key without leading zeros, so such a line
    // could never be found.
    if (!key.starts_with(prefix) || key.size() == prefix.size() || key[prefix.size()] == '0')
        return false;
    unsigned number = 0;
    const char *end = key.data() + key.size();
    const auto [at, error] = std::from_chars(key.data() + prefix.size(), end, number);
    // The whole rest must be digits, so Port1x fails at the x, and a number too large for unsigned
    // fails by its error.
    return error == std::errc() && at == end && number <= 65535;
}

// The keys of the program's other settings, in their sections.
bool sectionKey(const std::string &key)
{
    static constexpr std::string_view keys[] = {"Events/Stream",   "Keyboard/Type", "Keyboard/Prefix",
                                                "Keyboard/Suffix", "Keyboard/Out",  "Keyboard/Panels"};
    return std::ranges::find(keys, key) != std::end(keys);
}

std::string listed(const std::vector<std::string> &keys)
{
    // With 14 keys this gives the first 12, then " and 2 more", which keeps messages and log lines
    // short.
    std::string list;
    for (std::size_t i = 0; i < keys.size() && i < LoggedKeys; ++i)
        list += (list.empty() ? "" : ", ") + keys[i];
    if (keys.size() > LoggedKeys) {
        char more[48];
        std::snprintf(more, sizeof more, " and %zu more", keys.size() - LoggedKeys);
        list += more;
    }
    return list;
}

} // namespace

std::vector<std::string> SettingsFiles::paths()
{
    // The XDG base directory rules: a relative folder in either variable is ignored.
    auto absolute = [](const std::string &folder) { return !folder.empty() && folder.front() == '/'; };
    // The order is the precedence: the user's folder comes first, and lookups stop at the first
    // file that has the key.
    std::vector<std::string> folders;
    const char *home = std::getenv("XDG_CONFIG_HOME");
    if (home != nullptr && absolute(home))
        folders.emplace_back(home);
    else if (const char *user = std::getenv("HOME"); user != nullptr && absolute(user))
        folders.push_back(std::string(user) + "/.config");
    // Shows below whether XDG_CONFIG_DIRS added a usable folder. If it is unset or holds relative
    // ones only, /etc/xdg is taken, so the list is never empty.
    const std::size_t before = folders.size();
    if (const char *dirs = std::getenv("XDG_CONFIG_DIRS"))
        for (const QByteArray &folder : QByteArray(dirs).split(':'))
            if (absolute(folder.toStdString()))
                folders.push_back(folder.toStdString());
    if (folders.size() == before)
        folders.emplace_back("/etc/xdg");
    std::vector<std::string> paths;
    for (std::string &folder : folders) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        paths.push_back(folder + "/kellnerschloss/kellnerschloss.conf");
    }
    return paths;
}

SettingsFiles::Stamp SettingsFiles::stampOf(const std::string &path)
{
    // Link and target are both stamped, so a link pointed elsewhere is noticed as well as a
    // changed target. A mode of 0 marks what is absent, as an existing file has type bits in its
    // mode; error stays 0 then, for absence is no error.
    Stamp stamp;
    if (::lstat(path.c_str(), &stamp.link) != 0) {
        stamp.link = {};
        stamp.error = absent(errno) ? 0 : errno;
        return stamp;
    }
    if (::stat(path.c_str(), &stamp.target) != 0) {
        stamp.target = {};
        stamp.error = absent(errno) ? 0 : errno;
    }
    return stamp;
}

bool SettingsFiles::same(const Stamp &a, const Stamp &b)
{
    // Stats are zeroed when their call fails, so a file that stays absent compares equal and
    // causes no new reading.
    return sameStat(a.link, b.link) && sameStat(a.target, b.target) && a.error == b.error;
}

SettingsFiles::File SettingsFiles::read(const std::string &path)
{
    File file;
    file.path = path;
    // The File returned with a failure keeps its stamp, so the same failure is thrown at each
    // lookup that reaches it, without reading again until something changes.
    auto fail = [&](const std::exception_ptr &failure) {
        file.failure = failure;
        return file;
    };
    auto cannot = [&](const std::string &cause) { return fail(std::make_exception_ptr(EBadSettings(path, cause))); };
    // Taken before the file is opened: a change made during or after the reading then differs from
    // this stamp, and the next refresh sees it.
    file.stamp = stampOf(path);
    if (file.stamp.error != 0)
        return cannot(systemText(file.stamp.error));
    if (file.stamp.link.st_mode == 0)
        return file; // no file: nothing to say
    // A link without its target is a failure, not a missing file, so the lookup does not pass
    // silently to the next folder. readlink writes no terminating zero, hence the length.
    if (file.stamp.target.st_mode == 0) {
        char target[4096] = {};
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        return cannot("it is a link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) +
                      ", which is not there");
    }
    if (S_ISDIR(file.stamp.target.st_mode))
        return cannot(systemText(EISDIR));
    if (!S_ISREG(file.stamp.target.st_mode))
        return cannot("not a regular file");
    if (static_cast<std::size_t>(file.stamp.target.st_size) > MaxBytes)
        return cannot("larger than 1 MiB");
    // Not blocking, should a FIFO have taken the file's place since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return cannot(systemText(errno));
    QFile contents;
    struct stat before {};
    // Asked of the descriptor, as the path may lead to another file by now. Once open succeeds,
    // contents owns the descriptor and closes it; the close below is for the cases before that.
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) ||
        !contents.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return cannot("not a regular file");
    }
    // One byte above the limit is enough to tell that the file has grown past it, without reading
    // all of it.
    const QByteArray bytes = contents.read(static_cast<qint64>(MaxBytes) + 1);
    struct stat after {};
    const bool whole = ::fstat(fd, &after) == 0 && sameStat(before, after) && bytes.size() == before.st_size;
    contents.close();
    if (static_cast<std::size_t>(bytes.size()) > MaxBytes)
        return cannot("larger than 1 MiB");
    if (!whole) // written to while it was read: read again at the next try, as its stamp has changed
        return cannot("it changed while it was read");
    const auto entries = text(bytes) ? entriesOf(bytes) : std::nullopt;
    if (!entries)
        return cannot(NotSettings);
    std::vector<std::string> unknown;
    for (const auto &[key, value] : *entries) {
        file.keys.push_back(key);
        if (portKey(key))
            file.ports.emplace_back(key, value);
        else if (sectionKey(key))
            file.sectioned.emplace_back(key, value);
        else
            unknown.push_back(key);
    }
    // One unknown key, such as Port0 or a misspelt name, fails the whole file: lookups throw its
    // failure before they look at the entries gathered above.
    if (!unknown.empty())
        return fail(std::make_exception_ptr(EBadSettings::unknownKeys(path, listed(unknown))));
    return file;
}

void SettingsFiles::refresh()
{
    const std::vector<std::string> now = paths();
    // The sizes are compared first, so the index stays valid in files_. At the first call files_
    // is empty and now is not, so the files get read.
    bool unchanged = now.size() == files_.size();
    for (std::size_t i = 0; unchanged && i < now.size(); ++i)
        unchanged = now[i] == files_[i].path && same(stampOf(now[i]), files_[i].stamp);
    if (unchanged)
        return;
    files_.clear();
    for (const std::string &path : now)
        files_.push_back(read(path));
    // After a change a missing port may be logged again. namedBy_ is left alone, since port()
    // needs it to notice a key that the change took away.
    missingLogged_.clear();
}

std::optional<std::string> SettingsFiles::port(std::uint16_t comNumber)
{
    refresh();
    const std::string key = "Port" + std::to_string(comNumber);
    const auto named = namedBy_.find(comNumber);
    for (const File &file : files_) {
        // A failed file ends the search, so that a later file or the default device does not
        // quietly replace what it may have named.
        if (file.failure)
            std::rethrow_exception(file.failure);
        // The last of a key is the one that counts, as with QSettings.
        const auto it =
            std::find_if(file.ports.rbegin(), file.ports.rend(), [&](const auto &p) { return p.first == key; });
        if (it != file.ports.rend()) {
            namedBy_[comNumber] = file.path;
            return it->second;
        }
        // If this file named /dev/ttyUSB0 for port 3 and the line or the file is gone, falling
        // through could open /dev/ttyS2 instead. namedBy_ keeps its entry, so later calls throw
        // too until the key is back or an earlier file names the port.
        if (named != namedBy_.end() && named->second == file.path)
            throw EBadSettings::keyGone(file.path, key);
    }
    logMissing(comNumber);
    return std::nullopt;
}

std::optional<SettingsFiles::Found> SettingsFiles::value(const std::string &key)
{
    // Unlike port(), this remembers no earlier answer: a key that is removed just gives way to the
    // next file or to none.
    refresh();
    for (const File &file : files_) {
        if (file.failure)
            std::rethrow_exception(file.failure);
        // The last of a key is the one that counts, as with QSettings.
        const auto it =
            std::find_if(file.sectioned.rbegin(), file.sectioned.rend(), [&](const auto &p) { return p.first == key; });
        if (it != file.sectioned.rend())
            return Found{file.path, it->second};
    }
    return std::nullopt;
}

// A file that names no device for the port names others only, or none.
void SettingsFiles::logMissing(std::uint16_t comNumber)
{
    bool any = false;
    std::string where;
    for (const File &file : files_) {
        any = any || file.stamp.link.st_mode != 0;
        where += (where.empty() ? "" : "; ") + file.path + ": " +
                 (file.stamp.link.st_mode == 0 ? "no file"
                  : file.keys.empty()          ? "no keys"
                                               : "keys " + listed(file.keys));
    }
    // Without any settings file the default device is the normal case and not logged. Otherwise
    // each port is logged once until the files are read again, though it is looked up at every
    // opening.
    if (!any || std::ranges::find(missingLogged_, comNumber) != missingLogged_.end())
        return;
    missingLogged_.push_back(comNumber);
    qCWarning(lcPort, "port %u: no key Port%u in the settings, its default device is taken (%s)", unsigned{comNumber},
              unsigned{comNumber}, where.c_str());
}
