/*
 * Keeps the received stream with two independent positions in it, one for reading and one for
 * examining. receive() appends, getChar() moves the reading position, and next() moves the
 * examining one byte by byte, queues the triggers that match there and hands out one event per
 * call. Each event must be followed by handlerReturned() before the next call of next(), since a
 * wrong take is noticed there and holds back further events until a byte is kept.
 */
#include "EventModel.h"

#include <algorithm>

namespace {

std::uint8_t lowerAscii(std::uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

} // namespace

// With 100 bytes received, 40 read and 70 examined, 60 are still needed and 8132 fit.
std::size_t EventModel::room() const
{
    // A byte takes room until it has been both read and examined.
    const std::size_t stillNeeded = stream_.size() - std::min(read_, examined_);
    return BufferSize - stillNeeded;
}

std::size_t EventModel::receive(std::span<const std::uint8_t> bytes)
{
    // Bytes beyond the room are dropped. If none is kept, a wait set by handlerReturned() goes on.
    const std::size_t kept = std::min(bytes.size(), room());
    stream_.insert(stream_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    if (kept > 0)
        waitingForBytes_ = false;
    return kept;
}

bool EventModel::matchesEndingAt(const Trigger &t, std::size_t last) const
{
    const std::size_t len = t.match.size();
    // A three-byte trigger added at position 10 can end at 12 at the earliest. The test also keeps
    // first from wrapping below zero.
    if (len == 0 || last + 1 < t.from + len)
        return false;
    const std::size_t first = last + 1 - len;
    for (std::size_t i = 0; i < len; ++i) {
        std::uint8_t got = stream_[first + i];
        auto want = static_cast<std::uint8_t>(t.match[i]);
        if (t.ignoreCase) {
            got = lowerAscii(got);
            want = lowerAscii(want);
        }
        if (got != want)
            return false;
    }
    return true;
}

std::optional<EventModel::Event> EventModel::next()
{
    if (waitingForBytes_)
        return std::nullopt;

    // Room limits the count to 8192, so it fits 16 bits.
    auto avail = [this](std::size_t count) {
        availCount_ = static_cast<std::uint16_t>(count);
        takenInHandler_ = 0;
        caughtUpAvail_.reset();
        availAt_ = examined_;
        return Event{Event::Kind::Avail, *availCount_};
    };

    for (;;) {
        // Data events of the byte examined last, unless their trigger has gone meanwhile.
        while (!pendingData_.empty()) {
            const std::uint64_t serial = pendingData_.front();
            pendingData_.erase(pendingData_.begin());
            const auto t = std::find_if(triggers_.begin(), triggers_.end(),
                                        [serial](const Trigger &x) { return x.serial == serial; });
            if (t != triggers_.end()) {
                caughtUpAvail_.reset();
                availAt_.reset();
                return Event{Event::Kind::Data, t->handle};
            }
        }

        if (examined_ == stream_.size()) {
            if (unread() == 0 || availAt_ == examined_)
                return std::nullopt;
            // avail() clears caughtUpAvail_, so the mark has to be set after the call.
            const Event e = avail(unread());
            caughtUpAvail_ = examined_;
            return e;
        }

        // Moves on before any event is returned, so a trigger added by a handler starts behind
        // this byte.
        const std::size_t at = examined_++;
        std::size_t longest = 0;
        // Newest trigger first, which is also the order of the data events.
        for (auto t = triggers_.rbegin(); t != triggers_.rend(); ++t) {
            if (matchesEndingAt(*t, at)) {
                pendingData_.push_back(t->serial);
                longest = std::max(longest, t->match.size());
            }
        }
        if (pendingData_.empty())
            continue;
        // A match of 3 bytes ending at 9 starts at 7; with read_ at 2, the 5 bytes before it are
        // offered first and the data events wait in pendingData_.
        const std::size_t matchStart = at + 1 - longest;
        const bool offeredWhenNext = caughtUpAvail_ == at;
        if (matchStart > read_ && !offeredWhenNext)
            return avail(matchStart - read_);
    }
}

void EventModel::handlerReturned()
{
    // After a data event availCount_ is empty, so that handler may read any number of bytes.
    if (availCount_ && takenInHandler_ != *availCount_)
        waitingForBytes_ = true;
    availCount_.reset();
}

std::optional<std::uint8_t> EventModel::getChar()
{
    if (read_ == stream_.size())
        return std::nullopt;
    ++takenInHandler_;
    return stream_[read_++];
}

bool EventModel::addTrigger(std::string_view match, bool ignoreCase, std::uint16_t handle)
{
    if (match.size() > LongestTrigger)
        return false;
    triggers_.push_back(Trigger{serials_++, handle, std::string(match), ignoreCase, examined_});
    return true;
}

bool EventModel::removeTrigger(std::uint16_t handle)
{
    const auto t =
        std::find_if(triggers_.begin(), triggers_.end(), [handle](const Trigger &x) { return x.handle == handle; });
    if (t == triggers_.end())
        return false;
    // A serial still queued in pendingData_ may stay, as next() skips those without a trigger.
    triggers_.erase(t);
    return true;
}

void EventModel::reset()
{
    // serials_ runs on, so later triggers get new numbers.
    stream_.clear();
    read_ = examined_ = 0;
    triggers_.clear();
    pendingData_.clear();
    caughtUpAvail_.reset();
    availAt_.reset();
    waitingForBytes_ = false;
    // A handler that closed the port leaves nothing to wait for, whatever it took.
    availCount_.reset();
}
