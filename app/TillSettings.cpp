/*
 * Fills the settings through a key lookup, which asks the registry on Windows and the settings
 * files elsewhere. read() hands the lookup to a Reader, whose methods fetch a value, check it, and
 * either store it or turn the feature it belongs to off and add a text to the problems. An absent
 * value leaves the default standing. A lookup that throws ends the reading with both features off.
 */
#include "TillSettings.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>

#ifdef _WIN32
#include "PortPlatform.h"
#else
#include "SettingsFiles.h"
#endif

namespace {

struct Found {
    std::string file;
    std::string value;
};
using Lookup = std::function<std::optional<Found>(const std::string &key)>;

class Reader {
public:
    Reader(Lookup lookup, TillSettings &settings) : lookup_(std::move(lookup)), settings_(settings) {}

    // The setting's value, or nothing where no file has it; a problem noted is reported as "what
    // follows" its key.
    std::optional<std::string> value(const char *section, const char *key)
    {
        // Kept in members because problem() builds its text from them, so a setting has to be
        // checked before the next one is fetched.
        found_ = lookup_(std::string(section) + '/' + key);
        section_ = section;
        key_ = key;
        return found_ ? std::optional(found_->value) : std::nullopt;
    }

    // Case and surrounding blanks do not count: " TRUE " is true, while "yes" or "1" is reported
    // and sets feature to false. read() passes the same field as target and feature.
    void flag(const char *section, const char *key, bool &target, bool &feature, const char *off)
    {
        const std::optional<std::string> text = value(section, key);
        if (!text)
            return;
        const QString word = QString::fromStdString(*text).trimmed().toLower();
        if (word == QLatin1String("true") || word == QLatin1String("false"))
            target = word == QLatin1String("true");
        else
            problem("is neither true nor false", feature, off);
    }

    void text(const char *key, std::string &target)
    {
        const std::optional<std::string> found = value("Keyboard", key);
        if (!found)
            return;
        // Only what a keyboard types: no other control characters.
        if (std::ranges::any_of(*found, [](char c) {
                // Compared unsigned: where char is signed, the bytes of a UTF-8 "ä" are negative
                // and would count as below 0x20.
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f;
            }))
            problem("holds a control character other than \\n and \\t", settings_.type, typingOff);
        else
            target = *found;
    }

    void panels()
    {
        const std::optional<std::string> found = value("Keyboard", "Panels");
        if (!found)
            return;
        // Gathered in locals and stored after the loop, so a bad name leaves both panel fields as
        // they were. "Dallas" alone ends with orvelo false; "Dallas," is refused, because split()
        // keeps the empty name after the comma.
        bool dallas = false;
        bool orvelo = false;
        for (const QString &name : QString::fromStdString(*found).split(QLatin1Char(','))) {
            const QString panel = name.trimmed().toLower();
            if (panel == QLatin1String("dallas")) {
                dallas = true;
            } else if (panel == QLatin1String("orvelo")) {
                orvelo = true;
            } else {
                problem("names a panel other than Dallas and Orvelo", settings_.type, typingOff);
                return;
            }
        }
        settings_.dallas = dallas;
        settings_.orvelo = orvelo;
    }

    static constexpr const char *typingOff = "no keys are typed";

private:
    // Needs a found value, since found_ is dereferenced; the callers return early when value()
    // gave nothing. For Type=yes the text ends "[Keyboard] Type=yes is neither true nor false; no
    // keys are typed".
    void problem(const char *what, bool &feature, const char *off)
    {
        feature = false;
        settings_.problems.push_back("Settings file " + found_->file + ": [" + section_ + "] " + key_ + "=" +
                                     found_->value + " " + what + "; " + off);
    }

    Lookup lookup_;
    TillSettings &settings_;
    std::optional<Found> found_;
    std::string section_;
    std::string key_;
};

} // namespace

TillSettings TillSettings::read()
{
    TillSettings settings;
#ifdef _WIN32
    // Read as port 1's setting is, which makes no key where none is.
    const Lookup lookup = [](const std::string &key) -> std::optional<Found> {
        if (const std::optional<std::string> value = PortPlatform::setting(key))
            return Found{"HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE\\Software\\kellnerschloss\\kellnerschloss", *value};
        return std::nullopt;
    };
#else
    SettingsFiles files;
    const Lookup lookup = [&files](const std::string &key) -> std::optional<Found> {
        if (const std::optional<SettingsFiles::Found> found = files.value(key))
            return Found{found->file, found->value};
        return std::nullopt;
    };
#endif
    Reader reader(lookup, settings);
    try {
        reader.flag("Events", "Stream", settings.stream, settings.stream, "the event stream is off");
        // Type is read before the other keyboard settings: a bad one of those sets type to false,
        // and reading Type after it could set it to true again.
        reader.flag("Keyboard", "Type", settings.type, settings.type, Reader::typingOff);
        reader.text("Prefix", settings.prefix);
        reader.text("Suffix", settings.suffix);
        reader.text("Out", settings.out);
        reader.panels();
    } catch (const std::exception &e) {
        // A file that cannot be read may well have turned either off.
        settings.stream = false;
        settings.type = false;
        settings.problems.emplace_back(e.what());
    }
    return settings;
}
