#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The files in which the ports' devices are set on Linux: kellnerschloss/kellnerschloss.conf in the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), then in each of the machine's
// ($XDG_CONFIG_DIRS, else /etc/xdg); relative folders in either are ignored, as the XDG base directory
// rules say. The first file that has the key Port<N> names port N's device.
//
// They are read again only when one of them changed, since a port that is down asks for its device
// about once a second; each change is read once, by this class and not through QSettings, whose
// process-wide cache takes a file of the same size and time for the same. Only regular files of at most
// MaxBytes are read: opening a FIFO would wait for a writer, and a huge file would hold up the window.
class SettingsFiles {
public:
    static constexpr std::size_t MaxBytes = std::size_t{1} << 20;

    // What Port<N> says, or nothing where no file has the key; then the log names the files and the
    // keys they hold, once for each state of the files. Throws EBadSettings for a file that may well
    // have named the device: one that is there but cannot be read whole or is no settings file, a
    // dangling link, one with a key that is none of the program's (a misspelt port), and the file that
    // named port N for this run once it names none (caught in the middle of a rewrite).
    std::optional<std::string> port(std::uint16_t comNumber);

    // What a key of the program's other settings, in its section ("Keyboard/Type"), says in the first
    // file that has it, with that file's path. Throws as port() does.
    struct Found {
        std::string file;
        std::string value;
    };
    std::optional<Found> value(const std::string &key);

private:
    // A file is the same while these stay the same; a file written anew gets another change time.
    struct Stamp {
        struct stat link {};   // of the path itself; zero where there is nothing
        struct stat target {}; // of what it leads to; zero where there is nothing
        int error = 0;         // where stat() could not tell
    };

    struct File {
        std::string path;
        Stamp stamp;
        std::exception_ptr failure;
        std::vector<std::string> keys;                              // all of them, for the log
        std::vector<std::pair<std::string, std::string>> ports;     // the Port<N> keys, with their values
        std::vector<std::pair<std::string, std::string>> sectioned; // the keys of sections, with theirs
    };

    static std::vector<std::string> paths();
    static Stamp stampOf(const std::string &path);
    static bool same(const Stamp &a, const Stamp &b);
    static File read(const std::string &path);
    void refresh();
    void logMissing(std::uint16_t comNumber);

    std::vector<File> files_;
    std::vector<std::uint16_t> missingLogged_;     // ports whose missing key the log has for these files
    std::map<std::uint16_t, std::string> namedBy_; // the file that named each port's device in this run
};
