#include "LineReader.h"

#include "LockProtocol.h"

#include <array>
#include <cstring>

namespace LineReader {

namespace {

constexpr std::uint8_t ShortLineLimit = 10; // shorter lines can only say "OUT"
constexpr std::size_t KeyDigits = 16;

std::optional<std::string> decode(FormFields &f)
{
    f.RxBuf[f.RxLen] = 0;
    if (f.RxLen < ShortLineLimit) {
        f.RxBuf[3] = 0; // only the first three characters count: "OUTPUT" still says "OUT"
        if (std::strcmp(reinterpret_cast<const char *>(f.RxBuf.data()), "OUT") == 0)
            return "OUT";
        return std::nullopt;
    }
    // A key line needs 16 digits; a shorter or damaged one must not show as a key number.
    if (f.RxLen < KeyDigits)
        return std::nullopt;
    // Filled in place and made a string once: this runs for every line of a flood.
    std::array<char, KeyDigits + 3> shown{};
    for (std::size_t i = 0; i < KeyDigits; ++i) {
        const auto value = LockProtocol::HexNibble(f.RxBuf[i]);
        if (!value)
            return std::nullopt;
        shown[i] = LockProtocol::hexDigit(*value);
    }
    std::memcpy(shown.data() + KeyDigits, "OUT", 3);
    return std::string(shown.data(), shown.size());
}

} // namespace

std::optional<std::string> endLine(FormFields &f, std::uint16_t triggerHandle)
{
    std::optional<std::string> shown;
    if (triggerHandle == f.LineTrigger && f.Polling == FlagOff)
        shown = decode(f);
    f.RxLen = 0;
    return shown;
}

} // namespace LineReader
