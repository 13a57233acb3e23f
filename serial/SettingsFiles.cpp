#include "SettingsFiles.h"

#include "ApdExceptions.h"
#include "PortLog.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t LoggedKeys = 12;
constexpr const char *NotSettings = "not in the settings file format";

// Settings files are UTF-8 text, in lines.
bool text(const QByteArray &bytes)
{
    const bool controls = std::ranges::any_of(bytes, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f;
    });
    return !controls && QUtf8StringView(bytes).isValidUtf8();
}

// A file is the same while these stay the same; a file written anew gets another change time.
bool sameStamp(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool absent(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The file's stamp, zero where there is none; the error of stat() where it cannot say.
int stampOf(const std::string &path, struct stat &stamp)
{
    if (::stat(path.c_str(), &stamp) == 0)
        return 0;
    stamp = {};
    return absent(errno) ? 0 : errno;
}

} // namespace

std::vector<std::string> SettingsFiles::paths()
{
    std::vector<std::string> paths;
    for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        paths.push_back(
            QFile::encodeName(folder + QStringLiteral("/kellnerschloss/kellnerschloss.conf")).toStdString());
    return paths;
}

SettingsFiles::File SettingsFiles::read(const std::string &path)
{
    File file;
    file.path = path;
    auto fail = [&](const std::string &cause) {
        file.failure = std::make_exception_ptr(EBadSettings(path, cause));
        return file;
    };
    file.statError = stampOf(path, file.stamp);
    if (file.statError != 0)
        return fail(std::strerror(file.statError));
    if (file.stamp.st_mode == 0)
        return file; // no file: nothing to say
    if (S_ISDIR(file.stamp.st_mode))
        return fail(std::strerror(EISDIR));
    if (!S_ISREG(file.stamp.st_mode))
        return fail("not a regular file");
    // Read here first: QSettings takes a file that it may not read for an empty one, and much binary
    // data for settings.
    QFile contents(QFile::decodeName(path.c_str()));
    if (!contents.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(std::strerror(errno));
    if (!text(contents.readAll()))
        return fail(NotSettings);
    contents.close();
    const QSettings settings(contents.fileName(), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return fail(NotSettings);
    const QStringList keys = settings.allKeys();
    file.keyCount = static_cast<std::size_t>(keys.size());
    for (const QString &key : keys) {
        if (file.keys.size() < LoggedKeys)
            file.keys.push_back(key.toStdString());
        if (key.startsWith(QLatin1String("Port")))
            file.ports.emplace_back(key.toStdString(), QFile::encodeName(settings.value(key).toString()).toStdString());
        else if (key.contains(QLatin1Char('/')))
            file.sectioned.emplace_back(key.toStdString(), settings.value(key).toStringList().join(u',').toStdString());
    }
    return file;
}

void SettingsFiles::refresh()
{
    const std::vector<std::string> now = paths();
    bool same = now.size() == files_.size();
    for (std::size_t i = 0; same && i < now.size(); ++i) {
        struct stat stamp {};
        const int error = stampOf(now[i], stamp);
        same = now[i] == files_[i].path && sameStamp(stamp, files_[i].stamp) && error == files_[i].statError;
    }
    if (same)
        return;
    files_.clear();
    for (const std::string &path : now)
        files_.push_back(read(path));
    missingLogged_.clear();
}

std::optional<std::string> SettingsFiles::port(std::uint16_t comNumber)
{
    refresh();
    const std::string key = "Port" + std::to_string(comNumber);
    for (const File &file : files_) {
        if (file.failure)
            std::rethrow_exception(file.failure);
        for (const auto &[name, value] : file.ports)
            if (name == key)
                return value;
    }
    logMissing(comNumber);
    return std::nullopt;
}

std::optional<SettingsFiles::Found> SettingsFiles::value(const std::string &key)
{
    refresh();
    for (const File &file : files_) {
        if (file.failure)
            std::rethrow_exception(file.failure);
        for (const auto &[name, text] : file.sectioned)
            if (name == key)
                return Found{file.path, text};
    }
    return std::nullopt;
}

// A file that names no device for the port is mostly a misspelt key or one in a section of its own.
void SettingsFiles::logMissing(std::uint16_t comNumber)
{
    bool any = false;
    std::string where;
    for (const File &file : files_) {
        any = any || file.stamp.st_mode != 0;
        std::string keys;
        for (const std::string &name : file.keys)
            keys += (keys.empty() ? "" : ", ") + name;
        if (file.keyCount > file.keys.size()) {
            char more[48];
            std::snprintf(more, sizeof more, " and %zu more", file.keyCount - file.keys.size());
            keys += more;
        }
        where += (where.empty() ? "" : "; ") + file.path + ": " +
                 (file.stamp.st_mode == 0 ? "no file"
                  : file.keyCount == 0    ? "no keys"
                                          : "keys " + keys);
    }
    if (!any || std::ranges::find(missingLogged_, comNumber) != missingLogged_.end())
        return;
    missingLogged_.push_back(comNumber);
    qCWarning(lcPort, "port %u: no key Port%u in the settings, its default device is taken (%s)", unsigned{comNumber},
              unsigned{comNumber}, where.c_str());
}
