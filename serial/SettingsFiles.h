#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

// The files in which the ports' devices are set on Linux: kellnerschloss/kellnerschloss.conf in the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), then in each of the machine's
// ($XDG_CONFIG_DIRS, else /etc/xdg). The first file that has the key Port<N> names port N's device.
//
// They are read again only when one of them changed, since a port that is down asks for its device
// about once a second. Only regular files are read: opening a FIFO would wait for a writer.
class SettingsFiles {
public:
    // What Port<N> says, or nothing where no file has the key; then the log names the files and the
    // keys they hold, once for each state of the files. Throws EBadSettings for a file that is there
    // but cannot be read or is no settings file: it may well have named the device.
    std::optional<std::string> port(std::uint16_t comNumber);

    // What a key of a section ("Keyboard/Type") says in the first file that has it, with that file's
    // path; a list value ("Dallas, Orvelo") is joined with commas. Throws as port() does.
    struct Found {
        std::string file;
        std::string value;
    };
    std::optional<Found> value(const std::string &key);

private:
    struct File {
        std::string path;
        struct stat stamp {}; // zero where there is no file
        int statError = 0;    // where stat() could not tell
        std::exception_ptr failure;
        std::vector<std::string> keys; // the first few, for the log
        std::size_t keyCount = 0;
        std::vector<std::pair<std::string, std::string>> ports;     // the Port<N> keys, with their values
        std::vector<std::pair<std::string, std::string>> sectioned; // the keys of sections, with theirs
    };

    static std::vector<std::string> paths();
    static File read(const std::string &path);
    void refresh();
    void logMissing(std::uint16_t comNumber);

    std::vector<File> files_;
    std::vector<std::uint16_t> missingLogged_; // ports whose missing key the log has for these files
};
