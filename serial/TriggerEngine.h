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
// with any byte stream in any chunks.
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

    // Appends received bytes (at most room()); new bytes release a stalled engine.
    void receive(std::span<const std::uint8_t> bytes);
    // Raises every event that is due. Calls from inside a handler return at once: the outer run
    // goes on after the handler has returned.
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

    std::vector<std::uint64_t> due_; // data events of the byte just examined, newest trigger first
    std::size_t dueNext_ = 0;

    // Examination point at which the last OnTriggerAvail was raised by catching up, if no other event
    // came since; it stops the same bytes from being offered twice for one arrival.
    std::optional<std::uint64_t> caughtUpAvailAt_;
    // Examination point at which the last OnTriggerAvail was raised under either rule, if no data event
    // came since: catching up offers the unread bytes again only once examination has moved on.
    std::optional<std::uint64_t> availAt_;
    bool stalled_ = false;
    bool inHandler_ = false;
    std::size_t taken_ = 0;
    std::uint64_t epoch_ = 0; // bumped by reset(), so a run notices a handler that closed the port
};
