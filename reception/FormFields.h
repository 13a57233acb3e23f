#pragma once

#include <array>
#include <cstdint>

// The main window's fields that both readers work on. The window holds them privately; the readers
// take them by reference, so they run without any widget.
struct FormFields {
    std::uint8_t PollChar = 0; // the poll request sent last, '1' or '9'
    std::uint8_t HexMode = 0;  // radix of polled key numbers: 0 decimal, otherwise hexadecimal
    std::uint8_t Polling = 0;  // 0 line mode, otherwise polled mode
    std::array<std::uint8_t, 30> RxBuf{};
    std::uint8_t RxLen = 0;        // bytes of the current line or answer held in RxBuf
    std::uint32_t LineTrigger = 0; // handle of the registered line trigger; 0 while there is none
};

// Flags are written as 0 and 0xFF; any value other than 0 counts as on.
inline constexpr std::uint8_t FlagOn = 0xFF;
inline constexpr std::uint8_t FlagOff = 0;
