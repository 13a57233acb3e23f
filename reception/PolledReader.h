#pragma once

#include "FormFields.h"

#include <cstdint>
#include <optional>
#include <string>

// Polled mode: each request, '9' for the lock maker's own key and '1' for a Dallas key, is answered
// with a 10-byte frame: the key number in bytes 1 to 6 and, in byte 8, the XOR of bytes 1 to 7.
namespace PolledReader {

inline constexpr std::uint8_t AnswerLength = 10;

enum class Panel { Orvelo, Dallas };

struct Shown {
    Panel panel;
    std::string text;
};

// The request for the next tick, stored in PollChar; the answer being assembled starts empty.
std::uint8_t nextRequest(FormFields &f);

// Starts a new, empty answer: what was assembled so far is dropped.
void startAnswer(FormFields &f);

// One received byte of the answer to the last request. Returns the key number and its panel when the
// byte completes an answer that passes the check; bytes after the tenth are ignored.
std::optional<Shown> takeByte(FormFields &f, std::uint8_t c);

// The key number of bytes 1 to 6 as HexMode chooses: "00 00 0A 1B 2C FF" or "169553151".
std::string renderKey(const FormFields &f);

} // namespace PolledReader
