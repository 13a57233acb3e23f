#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The forms in which a till's back office may want a key that a panel showed, and the check that tells
// whether a line-mode key is a 1-Wire ROM code and in which byte order the lock sent it. Every row of the
// key details is made here, so the window only lays them out.
namespace KeyForms {

// The 1-Wire CRC-8: polynomial x^8 + x^5 + x^4 + 1, taken low bit first (0x8C reflected), from 0.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);

enum class Mode { Line, Polled };

// What a panel was given: its text, and the key's bytes in the order they arrived where that text is
// a key (8 bytes in line mode, 6 in polled mode). A line of the wrong length or with a character that
// is no hexadecimal digit, and "OUT", carry no bytes: they are no key in any form.
struct Reading {
    Mode mode = Mode::Line;
    std::string shown;
    std::vector<std::uint8_t> key;

    bool isKey() const { return !key.empty(); }
};

// A line as collected (blanks and control characters already dropped), with the text the panel shows.
Reading fromLine(std::string_view line, std::string shown);
// A polled answer's six key bytes, most significant first, with the text the panel shows.
Reading fromAnswer(std::span<const std::uint8_t, 6> key, std::string shown);

// The text a copy puts on the clipboard: the key as the panel shows it (in line mode the 16 digits, not
// the "OUT" the panel shows behind them); empty where the reading is no key.
std::string copyText(const Reading &reading);

struct Row {
    std::string label; // UTF-8, German as the window
    std::string text;
    bool copyable; // a form of the key, not a verdict on it
};

inline constexpr std::string_view NoKey = "keine Schlüsselnummer";

// The key details: every form of the key, and for a line key the CRC-8 verdict for each byte order.
std::vector<Row> rows(const Reading &reading);

} // namespace KeyForms
