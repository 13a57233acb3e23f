#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// What the waiter lock and the reader say to each other in polled mode, and the hexadecimal digits
// of both modes. The readers, the simulated lock, the tests, the fuzzers and the benchmarks take it
// from here, so that a change to the frame is made in one place.
namespace LockProtocol {

// The requests, one byte each, sent in turn.
inline constexpr std::uint8_t OrveloRequest = '9'; // the key of the lock maker's own make
inline constexpr std::uint8_t DallasRequest = '1'; // a Dallas key

// The answer: a frame byte, the key number (most significant byte first), a byte the check covers,
// the check byte and a closing frame byte. The reader examines neither frame byte.
inline constexpr std::size_t KeyFirst = 1;
inline constexpr std::size_t KeyLength = 6;
inline constexpr std::size_t CoveredByte = KeyFirst + KeyLength;
inline constexpr std::size_t CheckByte = CoveredByte + 1;
inline constexpr std::size_t AnswerLength = CheckByte + 2;
inline constexpr std::uint8_t FrameStart = 0x02; // what the lock sends in the frame bytes
inline constexpr std::uint8_t FrameEnd = 0x03;

using Key = std::array<std::uint8_t, KeyLength>;
using Answer = std::array<std::uint8_t, AnswerLength>;

// The XOR of the key bytes and the covered byte. Frame is any sequence of bytes indexed by size_t
// that holds at least the bytes up to the check byte.
template <typename Frame> constexpr std::uint8_t checkByte(const Frame &frame)
{
    std::uint8_t x = 0;
    for (std::size_t i = KeyFirst; i <= CoveredByte; ++i)
        x ^= static_cast<std::uint8_t>(frame[i]);
    return x;
}

template <typename Frame> constexpr bool checkPasses(const Frame &frame)
{
    return static_cast<std::uint8_t>(frame[CheckByte]) == checkByte(frame);
}

// The lock's answer carrying the key, with `covered` in the covered byte and a right check byte.
constexpr Answer answer(const Key &key, std::uint8_t covered)
{
    Answer frame{};
    frame[0] = FrameStart;
    for (std::size_t i = 0; i < KeyLength; ++i)
        frame[KeyFirst + i] = key[i];
    frame[CoveredByte] = covered;
    frame[CheckByte] = checkByte(frame);
    frame[AnswerLength - 1] = FrameEnd;
    return frame;
}

// The upper-case digit of a value's low four bits.
constexpr char hexDigit(std::uint8_t value)
{
    return "0123456789ABCDEF"[value & 0x0F];
}

// The value of the digit 0-9, A-F or a-f.
constexpr std::optional<std::uint8_t> HexNibble(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

} // namespace LockProtocol
