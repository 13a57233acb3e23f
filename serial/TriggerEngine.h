#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The component's input buffer and its data triggers: decides, byte by byte, when the two events are
// raised and with which count or handle. It does no I/O, so it can be driven by tests and fuzzers
// with any byte stream in any chunks (tests/fuzz/EventModel.h states the same rules the slow way).
//
// Received bytes stay in the buffer, unread, until getChar() takes them. The engine raises two events
// only, from run(): OnTriggerAvail with a count of unread bytes and OnTriggerData with a trigger's
// handle; it keeps no status, line-error, timer or output triggers. The rules it keeps:
//
// 1. Examination. Every received byte is examined once, in the order of arrival. A trigger matches
//    at the byte that completes its string, comparing only bytes examined since it was added; an
//    empty string never matches, and ignoring case makes only the ASCII letters alike.
// 2. A match. At a byte where triggers match, OnTriggerAvail comes first with the unread bytes in
//    front of the longest matched string, if there is at least one; it is left out when the last
//    event was an OnTriggerAvail of rule 3 raised while this byte was the next to come (that handler
//    had those bytes on offer already). The matched bytes stay unread. Then OnTriggerData comes once
//    for each trigger that matched, the one added last first; then examination goes on.
// 3. Catching up. Once every received byte is examined, OnTriggerAvail comes with all unread bytes,
//    if there is at least one and no OnTriggerAvail, under either rule, was raised at this same
//    point of examination without an OnTriggerData after it. So it comes again only after new bytes
//    or a data event.
// 4. What a handler takes. The next event comes only after the handler of the last has returned.
//    Bytes an OnTriggerAvail handler leaves unread are counted again in the next OnTriggerAvail,
//    with the bytes behind them. An OnTriggerAvail handler that takes exactly the count lets the
//    engine go on at once; one that takes more or fewer stalls it: nothing more is raised until
//    further bytes are received, and then the engine goes on where it stopped, a data event that
//    was due included. What an OnTriggerData handler takes stalls nothing. Taking beyond the unread
//    bytes throws EBufferIsEmpty and takes nothing.
// 5. Changes meanwhile. A trigger removed raises none of its data events that were still due; one
//    added by a handler sees only the bytes examined after it (rule 1). Bytes received by a handler
//    are examined once it has returned: run() returns at once there, and the run that raised the
//    event goes on. reset() forgets bytes, triggers and due events; called by a handler, it ends the
//    run that raised the event, and what that handler took stalls nothing.
// 6. Bounds. The count is 1 to InputBufferSize. Handles are 2 to 65535 and unique among the
//    triggers held. A string longer than MaxTriggerLength throws ETriggerTooLong, a handle not held
//    EBadTriggerHandle, a trigger added while every handle is held ETooManyTriggers.
class TriggerEngine {
public:
    static constexpr std::size_t InputBufferSize = 8192;
    static constexpr std::size_t MaxTriggerLength = 21;

    using AvailHandler = std::function<void(std::uint16_t count)>;
    using DataHandler = std::function<void(std::uint16_t handle)>;

    TriggerEngine();

    // The handlers must not throw; the component catches before they get here.
    void setHandlers(AvailHandler avail, DataHandler data);

    // Bytes that may still be received: unread bytes and bytes not yet examined take room.
    std::size_t room() const;
    std::size_t unread() const { return static_cast<std::size_t>(recvEnd_ - readPos_); }

    // Appends received bytes (at most room()); new bytes release a stalled engine (rule 4).
    void receive(std::span<const std::uint8_t> bytes);
    // Raises every event that is due. Calls from inside a handler return at once (rule 5).
    void run();

    // Per byte on the reader's path, so inline: one check, one read.
    std::uint8_t getChar()
    {
        if (readPos_ == recvEnd_) [[unlikely]]
            bufferEmpty();
        ++taken_;
        return at(readPos_++);
    }
    std::uint16_t addDataTrigger(std::string_view match, bool ignoreCase);
    void removeTrigger(std::uint16_t handle);

    // Forgets bytes, triggers and pending events, as when the port closes or opens.
    void reset();

private:
    struct Trigger {
        std::uint64_t id;
        std::uint16_t handle;
        std::string match;
        bool ignoreCase;
        std::size_t seen; // bytes examined since the trigger was added, up to MaxTriggerLength
    };

    [[noreturn]] static void bufferEmpty();
    std::uint8_t at(std::uint64_t pos) const { return ring_[pos % InputBufferSize]; }
    bool matches(const Trigger &t) const;
    void noteCompletingBytes();
    const std::uint8_t *findCompleting(const std::uint8_t *from, std::size_t size) const;
    void skipToCompleting();
    void examineNext();
    void raiseAvail(std::uint16_t count, std::optional<std::uint64_t> caughtUpAt);

    AvailHandler avail_;
    DataHandler data_;

    std::vector<std::uint8_t> ring_;
    std::uint64_t readPos_ = 0; // next unread byte
    std::uint64_t examPos_ = 0; // next byte to examine
    std::uint64_t recvEnd_ = 0; // one past the newest received byte

    std::array<std::uint8_t, MaxTriggerLength> history_{}; // the last examined bytes, newest at histEnd_-1
    std::size_t histEnd_ = 0;

    std::vector<Trigger> triggers_; // in the order they were added
    // The bytes that end some trigger's string: a match can only be completed at one of them, so the
    // bytes in between are passed over without comparing. The line trigger's line feed alone is
    // found with memchr.
    std::array<bool, 256> completing_{};
    int soleCompleting_ = -1; // the only such byte, or -1 when there are none or several
    bool anyCompleting_ = false;
    std::uint64_t nextId_ = 1;
    std::uint16_t nextHandle_ = 2;

    // Ids of the triggers whose data events are due for the byte just examined, newest trigger first
    // (rule 2), and the next of them to raise.
    std::vector<std::uint64_t> due_;
    std::size_t dueNext_ = 0;

    // Examination point at which the last OnTriggerAvail was raised under rule 3, if no other event
    // came since: rule 2 leaves out its OnTriggerAvail for the byte that was the next to come then.
    std::optional<std::uint64_t> caughtUpAvailAt_;
    // Examination point at which the last OnTriggerAvail was raised under rule 2 or rule 3, if no data
    // event came since: rule 3 raises nothing at that point.
    std::optional<std::uint64_t> availAt_;
    bool stalled_ = false;    // an OnTriggerAvail handler took more or fewer than the count (rule 4)
    bool inHandler_ = false;  // a handler runs: run() returns at once (rule 5)
    std::size_t taken_ = 0;   // bytes getChar() returned since the last OnTriggerAvail was raised
    std::uint64_t epoch_ = 0; // bumped by reset(), so a run notices a handler that closed the port
};
