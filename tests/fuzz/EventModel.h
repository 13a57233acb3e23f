#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the serial component's events must be under the rules stated in TriggerEngine.h, worked out
// the slow and obvious way: the whole received stream is kept, every position is explicit and each
// trigger is compared with the bytes in front of the examined one. The fuzzer runs it in step with
// TriggerEngine and wants the same events.
//
// It is driven like the engine: receive() bytes, then next() for each event until it returns
// nothing. Between an event and handlerReturned() the caller acts as that event's handler (getChar,
// addTrigger, removeTrigger, reset).
class EventModel {
public:
    static constexpr std::size_t BufferSize = 8192;
    static constexpr std::size_t LongestTrigger = 21;

    struct Event {
        enum class Kind { Avail, Data } kind;
        std::uint16_t value; // Count for Avail, the trigger's handle for Data
        bool operator==(const Event &) const = default;
    };

    std::size_t room() const;
    std::size_t unread() const { return stream_.size() - read_; }

    // Keeps as many of the bytes as there is room for and returns how many that was.
    std::size_t receive(std::span<const std::uint8_t> bytes);

    // The next event, or nothing when none is due until more bytes arrive.
    std::optional<Event> next();
    void handlerReturned();

    // Nothing when every received byte has been read.
    std::optional<std::uint8_t> getChar();
    // False when the string is too long to be a trigger. The handle is the one the engine chose.
    bool addTrigger(std::string_view match, bool ignoreCase, std::uint16_t handle);
    // False when no trigger has this handle.
    bool removeTrigger(std::uint16_t handle);
    void reset();

private:
    struct Trigger {
        std::uint64_t serial; // tells a trigger from a later one that got the same handle
        std::uint16_t handle;
        std::string match;
        bool ignoreCase;
        std::size_t from; // the first position it may match over
    };

    bool matchesEndingAt(const Trigger &t, std::size_t last) const;

    std::vector<std::uint8_t> stream_; // every byte received since the last reset, position = index
    std::size_t read_ = 0;             // position of the next byte getChar returns
    std::size_t examined_ = 0;         // position of the next byte to examine

    std::vector<Trigger> triggers_; // oldest first
    std::uint64_t serials_ = 0;

    std::vector<std::uint64_t> pendingData_; // serials of the triggers whose data events are still to come

    // Where examination stood when the last OnTriggerAvail came from catching up (rule 3), as long as
    // no other event has come since: rule 2 offers nothing for the byte that was the next to come then.
    std::optional<std::size_t> caughtUpAvail_;
    // Where examination stood when the last OnTriggerAvail came, by rule 2 or rule 3, as long as no
    // data event has come since: rule 3 offers nothing twice at the same point.
    std::optional<std::size_t> availAt_;
    bool waitingForBytes_ = false; // a handler took more or fewer than its count (rule 4)

    std::optional<std::uint16_t> availCount_; // while an OnTriggerAvail handler runs
    std::size_t takenInHandler_ = 0;
};
