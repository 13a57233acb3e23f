#pragma once

#include <string>
#include <vector>

// What the settings say about handing keys on to the till's own software, read once at start from
// the sections [Events] and [Keyboard] of the file that names port 1 (the registry on Windows). A
// value that is not understood turns its feature off and is reported, naming the file and the key.
struct TillSettings {
    bool stream = true; // [Events] Stream: only the same user can connect, so it is on by default
    bool type = false;  // [Keyboard] Type
    std::string prefix; // [Keyboard] Prefix, Suffix and Out: UTF-8, "\n" for Enter, "\t" for Tab
    std::string suffix = "\n";
    std::string out;
    bool dallas = true; // [Keyboard] Panels: "Dallas", "Orvelo" or both, comma separated
    bool orvelo = true;
    std::vector<std::string> problems; // the texts of the boxes to show

    static TillSettings read();
};
