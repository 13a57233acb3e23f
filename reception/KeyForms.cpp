/*
 * Keeps a received key as raw bytes and derives its other forms from them on demand. fromLine and
 * fromAnswer build a Reading; copyText and rows then choose by its mode, and a Reading without key
 * bytes gives an empty copy and a single placeholder row. For a line key, both byte orders are
 * tested as a ROM code, and serial numbers are listed only for an order whose CRC holds. No state
 * is kept between calls.
 */
#include "KeyForms.h"

#include "LockProtocol.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace KeyForms {

namespace {

constexpr std::size_t LineKeyBytes = 8;

std::string hex(std::span<const std::uint8_t> bytes, std::string_view separator = {})
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += separator;
        text += LockProtocol::hexDigit(static_cast<std::uint8_t>(bytes[i] >> 4));
        // No mask is needed for the low half, as hexDigit looks at the low four bits only.
        text += LockProtocol::hexDigit(bytes[i]);
    }
    return text;
}

// A 1-Wire ROM code read family byte first: the family, six serial bytes low byte first, the CRC.
struct RomCode {
    std::uint8_t family;
    std::array<std::uint8_t, 6> serial; // most significant first, as the number is written
    std::uint8_t sent;
    std::uint8_t computed;

    bool holds() const { return sent == computed; }
    std::uint64_t serialValue() const
    {
        // Six bytes fill 48 bits, so the shifts lose nothing.
        std::uint64_t value = 0;
        for (const std::uint8_t b : serial)
            value = value << 8 | b;
        return value;
    }
};

RomCode romCode(const std::array<std::uint8_t, LineKeyBytes> &b)
{
    RomCode code{b[0], {}, b[7], crc8(std::span(b).first(7))};
    // The serial arrives low byte first; turned round here, it prints and adds up as one ordinary
    // number.
    std::reverse_copy(b.begin() + 1, b.begin() + 7, code.serial.begin());
    return code;
}

std::string verdict(const RomCode &code)
{
    if (code.holds())
        return "stimmt (" + hex(std::span(&code.sent, 1)) + ")";
    return "stimmt nicht (Prüfbyte " + hex(std::span(&code.sent, 1)) + ", berechnet " +
           hex(std::span(&code.computed, 1)) + ")";
}

void addSerialRows(std::vector<Row> &rows, const RomCode &code, std::string_view order)
{
    const std::string suffix = order.empty() ? std::string() : " (" + std::string(order) + ")";
    rows.push_back({"Familiencode" + suffix, hex(std::span(&code.family, 1)), true});
    rows.push_back({"Seriennummer" + suffix, hex(code.serial), true});
    rows.push_back({"Seriennummer dezimal" + suffix, std::to_string(code.serialValue()), true});
}

std::vector<Row> lineRows(const std::vector<std::uint8_t> &key)
{
    std::array<std::uint8_t, LineKeyBytes> sent{};
    // The copy has no bound of its own: it relies on a key of at most LineKeyBytes bytes, which
    // fromLine ensures by its length check.
    std::copy(key.begin(), key.end(), sent.begin());
    std::array<std::uint8_t, LineKeyBytes> reversed{};
    std::reverse_copy(sent.begin(), sent.end(), reversed.begin());
    const RomCode asSent = romCode(sent);
    const RomCode turned = romCode(reversed);

    std::vector<Row> rows{
        {"Wie gesendet", hex(sent), true},
        {"Bytes umgekehrt", hex(reversed), true},
        {"CRC-8 wie gesendet", verdict(asSent), false},
        {"CRC-8 umgekehrt", verdict(turned), false},
    };
    // Both orders can hold at once: eight zero bytes give a computed CRC of 0, equal to the byte
    // sent, and read the same reversed, so they are listed once.
    if (asSent.holds() && turned.holds()) {
        rows.push_back({"Reihenfolge", "beide stimmen", false});
        // A code that reads the same both ways is one key; otherwise both readings are offered.
        if (sent == reversed) {
            addSerialRows(rows, asSent, {});
        } else {
            addSerialRows(rows, asSent, "wie gesendet");
            addSerialRows(rows, turned, "umgekehrt");
        }
    } else if (asSent.holds()) {
        rows.push_back({"Reihenfolge", "wie gesendet (Familiencode zuerst)", false});
        addSerialRows(rows, asSent, {});
    } else if (turned.holds()) {
        rows.push_back({"Reihenfolge", "umgekehrt (Prüfbyte zuerst)", false});
        addSerialRows(rows, turned, {});
    } else {
        rows.push_back({"Reihenfolge", "keine stimmt: ein schlechter Kontakt, oder kein 1-Wire-Schlüssel", false});
    }
    return rows;
}

std::vector<Row> polledRows(const std::vector<std::uint8_t> &key)
{
    std::uint64_t value = 0;
    // The first byte ends up highest: 00 00 0A 1B 2C FF becomes 0x0A1B2CFF, shown as 169553151.
    for (const std::uint8_t b : key)
        value = value << 8 | b;
    return {{"Hexadezimal", hex(key, " "), true}, {"Dezimal", std::to_string(value), true}};
}

} // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes)
{
    std::uint8_t crc = 0;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        // Each round shifts out the low bit and applies the polynomial if that bit was 1. A single
        // byte 0x01 goes through 8C, 46, 23, 9D, C2, 61 and BC to 5E.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

Reading fromLine(std::string_view line, std::string shown)
{
    Reading reading{Mode::Line, std::move(shown), {}};
    if (line.size() != 2 * LineKeyBytes)
        return reading;
    // Collected apart from the reading, so that a bad digit halfway leaves reading.key empty and
    // isKey() false, not a partial key.
    std::vector<std::uint8_t> key;
    key.reserve(LineKeyBytes);
    for (std::size_t i = 0; i < line.size(); i += 2) {
        const auto high = LockProtocol::HexNibble(static_cast<std::uint8_t>(line[i]));
        const auto low = LockProtocol::HexNibble(static_cast<std::uint8_t>(line[i + 1]));
        if (!high || !low)
            return reading;
        // Two digits make one byte: 'A' and '5' give 0xA0 | 0x05 = 0xA5.
        key.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    reading.key = std::move(key);
    return reading;
}

Reading fromAnswer(std::span<const std::uint8_t, 6> key, std::string shown)
{
    return {Mode::Polled, std::move(shown), {key.begin(), key.end()}};
}

std::string copyText(const Reading &reading)
{
    if (!reading.isKey())
        return {};
    // Line digits are rebuilt from the bytes, so they come out in upper case however they were
    // sent; a polled key keeps the radix it was shown in, even if HexMode has changed since.
    return reading.mode == Mode::Line ? hex(reading.key) : reading.shown;
}

std::vector<Row> rows(const Reading &reading)
{
    if (!reading.isKey())
        return {{"Schlüsselnummer", std::string(NoKey), false}};
    return reading.mode == Mode::Line ? lineRows(reading.key) : polledRows(reading.key);
}

} // namespace KeyForms
