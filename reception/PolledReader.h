#pragma once

#include "FormFields.h"

#include <cstdint>
#include <optional>
#include <string>

// Polled mode: the reader asks in turn for the lock maker's own key and for a Dallas key, and shows
// each answer that passes the check (the requests and the answer's frame are in LockProtocol.h).
namespace PolledReader {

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
// byte completes an answer that passes the check; bytes after the answer's last are ignored.
std::optional<Shown> takeByte(FormFields &f, std::uint8_t c);

// The key number of the answer's key bytes as HexMode chooses: "00 00 0A 1B 2C FF" or "169553151".
std::string renderKey(const FormFields &f);

} // namespace PolledReader
