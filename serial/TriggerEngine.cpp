/*
 * Keeps received bytes in a ring and turns them into the two events. Three positions that only
 * grow between resets share that ring: bytes enter at recvEnd_, are compared at examPos_ and leave
 * at readPos_, each taken modulo the ring's size for access. run() passes over bytes that can
 * complete no string, examines the next one, and raises what is due before it goes on. Handlers
 * may call back into the object meanwhile, so what run() and raiseAvail() use after a handler is
 * looked up again or guarded by epoch_.
 */
#include "TriggerEngine.h"

#include "ApdExceptions.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint8_t foldCase(std::uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - ('a' - 'A')) : c;
}

} // namespace

TriggerEngine::TriggerEngine() : ring_(InputBufferSize) {}

void TriggerEngine::setHandlers(AvailHandler avail, DataHandler data)
{
    avail_ = std::move(avail);
    data_ = std::move(data);
}

std::size_t TriggerEngine::room() const
{
    // A handler may read ahead of examination as well as lag behind it, so the position further
    // back decides which bytes are still needed. With readPos_ 100, examPos_ 300 and recvEnd_ 500,
    // 400 bytes are held and 7792 are free.
    const std::uint64_t oldest = std::min(readPos_, examPos_);
    return InputBufferSize - static_cast<std::size_t>(recvEnd_ - oldest);
}

void TriggerEngine::receive(std::span<const std::uint8_t> bytes)
{
    // Bytes beyond the room are dropped without notice, so a caller that must lose none asks
    // room() first.
    const std::size_t n = std::min(bytes.size(), room());
    if (n == 0)
        return; // nothing to copy, and an empty span may have no data at all
    // With recvEnd_ at slot 8190, five bytes go two to the end and three to the start of the ring.
    const std::size_t offset = recvEnd_ % InputBufferSize;
    const std::size_t first = std::min(n, InputBufferSize - offset); // up to the end of the ring
    std::memcpy(ring_.data() + offset, bytes.data(), first);
    std::memcpy(ring_.data(), bytes.data() + first, n - first);
    recvEnd_ += n;
    stalled_ = false;
}

void TriggerEngine::bufferEmpty()
{
    throw EBufferIsEmpty();
}

std::uint16_t TriggerEngine::addDataTrigger(std::string_view match, bool ignoreCase)
{
    if (match.size() > MaxTriggerLength)
        throw ETriggerTooLong();
    // Handles are 16 bits, never 0 or 1, and unique among the triggers held.
    constexpr std::size_t usableHandles = 65534;
    // Below this limit at least one handle is free, so the search below ends.
    if (triggers_.size() >= usableHandles)
        throw ETooManyTriggers();
    auto inUse = [this](std::uint16_t h) {
        return std::any_of(triggers_.begin(), triggers_.end(), [h](const Trigger &t) { return t.handle == h; });
    };
    while (inUse(nextHandle_))
        nextHandle_ = nextHandle_ == 0xFFFF ? 2 : static_cast<std::uint16_t>(nextHandle_ + 1);
    const std::uint16_t handle = nextHandle_;
    nextHandle_ = nextHandle_ == 0xFFFF ? 2 : static_cast<std::uint16_t>(nextHandle_ + 1);
    // The id is not used again even after reset(), unlike the handle, so a due event cannot reach
    // a later trigger that got the same handle.
    triggers_.push_back(Trigger{nextId_++, handle, std::string(match), ignoreCase, 0});
    noteCompletingBytes();
    return handle;
}

void TriggerEngine::removeTrigger(std::uint16_t handle)
{
    const auto it =
        std::find_if(triggers_.begin(), triggers_.end(), [handle](const Trigger &t) { return t.handle == handle; });
    if (it == triggers_.end())
        throw EBadTriggerHandle();
    triggers_.erase(it); // a data event it matched and that is still due goes with it: run() skips it
    noteCompletingBytes();
}

void TriggerEngine::reset()
{
    readPos_ = examPos_ = recvEnd_ = 0;
    histEnd_ = 0;
    triggers_.clear();
    noteCompletingBytes();
    due_.clear();
    dueNext_ = 0;
    caughtUpAvailAt_.reset();
    availAt_.reset();
    stalled_ = false;
    ++epoch_;
}

bool TriggerEngine::matches(const Trigger &t) const
{
    const std::size_t len = t.match.size();
    // Once a trigger has seen len bytes the history holds at least that many, so histEnd_ - len
    // below cannot go under zero.
    if (len == 0 || t.seen < len)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t got = history_[(histEnd_ - len + i) % MaxTriggerLength];
        const auto want = static_cast<std::uint8_t>(t.match[i]);
        if (t.ignoreCase ? foldCase(got) != foldCase(want) : got != want)
            return false;
    }
    return true;
}

void TriggerEngine::noteCompletingBytes()
{
    // Rebuilt from nothing whenever triggers_ changes, since a byte may end the strings of several
    // triggers and removing one must not unmark it. A stale table would let skipToCompleting()
    // pass over a match.
    completing_.fill(false);
    for (const Trigger &t : triggers_) {
        if (t.match.empty())
            continue; // never matches
        const auto last = static_cast<std::uint8_t>(t.match.back());
        completing_[last] = true;
        const std::uint8_t upper = foldCase(last);
        if (t.ignoreCase && upper >= 'A' && upper <= 'Z') {
            completing_[upper] = true;
            completing_[upper + ('a' - 'A')] = true;
        }
    }
    const auto count = std::count(completing_.begin(), completing_.end(), true);
    anyCompleting_ = count > 0;
    soleCompleting_ =
        count == 1 ? static_cast<int>(std::find(completing_.begin(), completing_.end(), true) - completing_.begin())
                   : -1;
}

const std::uint8_t *TriggerEngine::findCompleting(const std::uint8_t *from, std::size_t size) const
{
    if (!anyCompleting_)
        return nullptr;
    if (soleCompleting_ >= 0)
        return static_cast<const std::uint8_t *>(std::memchr(from, soleCompleting_, size));
    const std::uint8_t *const end = from + size;
    const std::uint8_t *const hit = std::find_if(from, end, [this](std::uint8_t c) { return completing_[c]; });
    return hit == end ? nullptr : hit;
}

// Examining a byte at which no trigger can complete its string raises nothing: such bytes only enter
// the history and count as seen by every trigger, so a run of them is passed over at once.
void TriggerEngine::skipToCompleting()
{
    std::uint64_t stop = examPos_;
    while (stop < recvEnd_) {
        const std::size_t offset = stop % InputBufferSize;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(recvEnd_ - stop, InputBufferSize - offset));
        const std::uint8_t *const from = ring_.data() + offset;
        if (const std::uint8_t *const hit = findCompleting(from, size)) {
            stop += static_cast<std::uint64_t>(hit - from);
            break;
        }
        stop += size;
    }
    const auto skipped = static_cast<std::size_t>(stop - examPos_);
    if (skipped == 0)
        return;
    // Skipped bytes that the history would lose again only move its end: of 100 skipped, 79 are
    // counted and the last 21 copied, so each lands in the slot it would have had one by one.
    const std::size_t kept = std::min(skipped, MaxTriggerLength); // the history holds no more
    histEnd_ += skipped - kept;
    for (std::uint64_t pos = stop - kept; pos < stop; ++pos)
        history_[histEnd_++ % MaxTriggerLength] = at(pos);
    for (Trigger &t : triggers_)
        t.seen = std::min(t.seen + skipped, MaxTriggerLength);
    examPos_ = stop;
}

void TriggerEngine::examineNext()
{
    const std::uint64_t pos = examPos_++;
    history_[histEnd_ % MaxTriggerLength] = at(pos);
    ++histEnd_;

    std::size_t longest = 0;
    for (Trigger &t : triggers_)
        t.seen = std::min(t.seen + 1, MaxTriggerLength);
    for (std::size_t i = triggers_.size(); i-- > 0;) { // newest first
        const Trigger &t = triggers_[i];
        if (matches(t)) {
            due_.push_back(t.id);
            longest = std::max(longest, t.match.size());
        }
    }
    if (due_.empty())
        return;

    // With "abcOK" unread from position 0 and the trigger "OK", examPos_ is 5 after the K,
    // matchStart is 3 and the handler is offered 3 bytes.
    const std::uint64_t matchStart = examPos_ - longest;
    // A handler that was offered these bytes when this byte was the next to come has seen them.
    const bool offeredAlready = caughtUpAvailAt_ == pos;
    if (matchStart > readPos_ && !offeredAlready)
        raiseAvail(static_cast<std::uint16_t>(matchStart - readPos_), std::nullopt);
}

void TriggerEngine::raiseAvail(std::uint16_t count, std::optional<std::uint64_t> caughtUpAt)
{
    // Both points are set before the call, so that a reset() in the handler clears them for good;
    // set afterwards, they would describe bytes that are gone.
    caughtUpAvailAt_ = caughtUpAt;
    availAt_ = examPos_;
    taken_ = 0;
    inHandler_ = true;
    const std::uint64_t epoch = epoch_;
    avail_(count);
    inHandler_ = false;
    if (epoch == epoch_ && taken_ != count)
        stalled_ = true;
}

void TriggerEngine::run()
{
    if (inHandler_)
        return;
    const std::uint64_t epoch = epoch_;
    while (epoch == epoch_ && !stalled_) {
        if (dueNext_ < due_.size()) {
            // Stepped on before the handler runs, so that a reset() in it leaves dueNext_ at zero.
            // The trigger is looked up by its id each time, because an earlier handler may have
            // removed it or moved the others.
            const std::uint64_t id = due_[dueNext_++];
            const auto t =
                std::find_if(triggers_.begin(), triggers_.end(), [id](const Trigger &tr) { return tr.id == id; });
            if (t == triggers_.end())
                continue;
            caughtUpAvailAt_.reset();
            availAt_.reset();
            inHandler_ = true;
            data_(t->handle);
            inHandler_ = false;
            continue;
        }
        due_.clear();
        dueNext_ = 0;

        if (examPos_ < recvEnd_) {
            skipToCompleting();
            if (examPos_ < recvEnd_)
                examineNext();
            continue;
        }

        // Caught up with the newest byte (rule 3). Bytes a handler received meanwhile are examined next.
        if (unread() == 0 || availAt_ == examPos_)
            return;
        raiseAvail(static_cast<std::uint16_t>(unread()), examPos_);
    }
}
