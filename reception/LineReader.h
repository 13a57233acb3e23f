#pragma once

#include "FormFields.h"

#include <cstdint>
#include <optional>
#include <string>

// Line mode: the lock sends "OUT" or a key number of 16 hexadecimal digits, each line ended by a line
// feed that the serial component reports as a data event.
namespace LineReader {

inline constexpr std::uint8_t MaxLineLength = 29; // RxBuf keeps room for the terminating 0

// One received character of the current line: blanks and control characters are dropped. Inline, as
// it runs for every byte.
inline void takeChar(FormFields &f, std::uint8_t c)
{
    if (c > ' ' && f.RxLen < MaxLineLength)
        f.RxBuf[f.RxLen++] = c;
}

// The end of a line, reported with the handle of the trigger that matched. Returns the text for the
// Dallas panel, or nothing when the line carries neither "OUT" nor a key number.
std::optional<std::string> endLine(FormFields &f, std::uint16_t triggerHandle);

} // namespace LineReader
