#include "ApdExceptions.h"
#include "EventModel.h"
#include "TriggerEngine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Drives TriggerEngine and EventModel side by side with what the input dictates: arrivals in any
// chunks, between events and from inside handlers; triggers added and removed between arrivals and
// from inside handlers; handlers that take fewer, exactly Count or more bytes. Every event the engine raises must be
// the one the model expects next, and every byte read must be the next one of the received stream.
namespace {

constexpr std::size_t HeldTriggerLimit = 32;                            // more only slows every examined byte
constexpr std::size_t StreamLimit = 3 * TriggerEngine::InputBufferSize; // per input: fills the buffer, stays quick
constexpr std::size_t LogLimit = 400;                                   // events kept to show with a failure

std::string describe(const EventModel::Event &e)
{
    return (e.kind == EventModel::Event::Kind::Avail ? "A" : "D") + std::to_string(e.value);
}

class Run {
public:
    Run(const std::uint8_t *data, std::size_t size) : in_(data, size)
    {
        exact_ = in_.ConsumeBool();
        smallAlphabet_ = in_.ConsumeBool();
        engine_.setHandlers([this](std::uint16_t count) { onAvail(count); },
                            [this](std::uint16_t handle) { onData(handle); });
    }

    void play()
    {
        while (in_.remaining_bytes() > 0) {
            switch (in_.ConsumeIntegralInRange(0, 9)) {
            case 0:
            case 1:
            case 2:
            case 3:
                arrive(chunk());
                break;
            case 4:
                arrive(flood());
                break;
            case 5:
            case 6:
                addTrigger();
                break;
            case 7:
                removeTrigger();
                break;
            case 8:
                // In the exact runs every byte must reach a handler, so only the others read between arrivals.
                if (!exact_)
                    take(in_.ConsumeIntegralInRange<std::size_t>(0, 4));
                runEngine();
                break;
            case 9:
                if (in_.ConsumeIntegralInRange(0, 7) == 0)
                    reset();
                else
                    runEngine();
                break;
            }
        }
        if (exact_ && taken_ != received_.size())
            fail("a handler that always took Count left received bytes unread");
    }

private:
    [[noreturn]] void fail(const std::string &what)
    {
        std::string events;
        for (const auto &e : log_)
            events += ' ' + (e ? describe(*e) : "reset");
        std::fprintf(stderr, "fuzz_triggerengine: %s\n  latest events:%s\n", what.c_str(), events.c_str());
        std::abort();
    }

    std::uint8_t byte()
    {
        const auto b = in_.ConsumeIntegral<std::uint8_t>();
        // A few bytes make matches likely: the line feed, both ends of the letters in either case, and
        // the neighbours that differ from a letter by the case bit alone.
        static constexpr std::uint8_t letters[] = {'\n', 'a', 'A', 'z', 'Z', '@', '`', 'b'};
        return smallAlphabet_ ? letters[b & 7] : b;
    }

    std::vector<std::uint8_t> chunk()
    {
        std::vector<std::uint8_t> bytes(in_.ConsumeIntegralInRange<std::size_t>(0, 24));
        for (auto &b : bytes)
            b = byte();
        return bytes;
    }

    // Enough of a short pattern to fill the input buffer, which a chunk-by-chunk input rarely does.
    std::vector<std::uint8_t> flood()
    {
        std::vector<std::uint8_t> pattern(in_.ConsumeIntegralInRange<std::size_t>(1, 3));
        for (auto &b : pattern)
            b = byte();
        std::vector<std::uint8_t> bytes(in_.ConsumeIntegralInRange<std::size_t>(0, 10000));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = pattern[i % pattern.size()];
        return bytes;
    }

    void arrive(const std::vector<std::uint8_t> &bytes)
    {
        receive(bytes);
        runEngine();
    }

    void receive(const std::vector<std::uint8_t> &bytes)
    {
        if (offered_ + bytes.size() > StreamLimit)
            return;
        offered_ += bytes.size();
        if (engine_.room() != model_.room())
            fail("room " + std::to_string(engine_.room()) + ", expected " + std::to_string(model_.room()));
        const std::size_t before = engine_.unread();
        engine_.receive(bytes);
        const std::size_t kept = model_.receive(bytes);
        if (engine_.unread() - before != kept)
            fail("kept " + std::to_string(engine_.unread() - before) + " of " + std::to_string(bytes.size()) +
                 " bytes, expected " + std::to_string(kept));
        received_.insert(received_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    }

    void runEngine()
    {
        engine_.run();
        if (const auto e = model_.next())
            fail("the engine stopped, but " + describe(*e) + " is due");
        if (engine_.unread() != model_.unread() || engine_.room() != model_.room())
            fail("unread " + std::to_string(engine_.unread()) + ", expected " + std::to_string(model_.unread()));
        if (exact_ && engine_.unread() != 0)
            fail("a handler that always took Count left " + std::to_string(engine_.unread()) + " bytes unread");
    }

    void expect(const EventModel::Event &raised)
    {
        if (depth_ > 0)
            fail(describe(raised) + " raised while a handler runs");
        if (log_.size() >= LogLimit)
            log_.erase(log_.begin(), log_.begin() + LogLimit / 2);
        log_.push_back(raised);
        const auto due = model_.next();
        if (!due || *due != raised)
            fail(describe(raised) + " raised, expected " + (due ? describe(*due) : "none"));
    }

    void onAvail(std::uint16_t count)
    {
        if (count < 1 || count > TriggerEngine::InputBufferSize)
            fail("Count " + std::to_string(count));
        expect({EventModel::Event::Kind::Avail, count});
        ++depth_;
        std::size_t n = count;
        if (!exact_) {
            switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 4:
                n = 0;
                break;
            case 5:
                n = in_.ConsumeIntegralInRange<std::size_t>(0, count);
                break;
            case 6:
                n = count + in_.ConsumeIntegralInRange<std::size_t>(1, 4);
                break;
            }
        }
        take(n);
        handlerActions(true);
        --depth_;
        model_.handlerReturned();
    }

    void onData(std::uint16_t handle)
    {
        if (std::find(held_.begin(), held_.end(), handle) == held_.end())
            fail("data event for handle " + std::to_string(handle) + ", which no trigger holds");
        expect({EventModel::Event::Kind::Data, handle});
        ++depth_;
        if (!exact_ && in_.ConsumeIntegralInRange(0, 3) == 0)
            take(in_.ConsumeIntegralInRange<std::size_t>(1, 3));
        handlerActions(false);
        --depth_;
        model_.handlerReturned();
    }

    void handlerActions(bool availHandler)
    {
        switch (in_.ConsumeIntegralInRange(0, 7)) {
        case 4:
            addTrigger();
            break;
        case 5:
            // A trigger removed by an OnTriggerAvail handler drops the data event due after it, and
            // the matched bytes then wait for the next arrival: an exact run could not offer them all.
            if (!exact_ || !availHandler)
                removeTrigger();
            break;
        case 6:
            // Bytes that arrive while a handler runs; the nested run returns at once, and the run this
            // handler belongs to must examine them afterwards.
            if (in_.ConsumeBool())
                receive(chunk());
            engine_.run();
            break;
        case 7:
            // Closing the port from a handler; an exact run could no longer offer every byte.
            if (!exact_ && in_.ConsumeIntegralInRange(0, 3) == 0)
                reset();
            break;
        }
    }

    void take(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const auto due = model_.getChar();
            std::uint8_t c = 0;
            try {
                c = engine_.getChar();
            } catch (const EBufferIsEmpty &e) {
                if (due)
                    fail("GetChar found the buffer empty with " + std::to_string(model_.unread() + 1) +
                         " bytes unread");
                if (std::string(e.what()) != "Buffer is empty")
                    fail(std::string("GetChar failed with \"") + e.what() + '"');
                return;
            }
            if (!due)
                fail("GetChar returned a byte with none unread");
            if (taken_ >= received_.size() || c != received_[taken_] || c != *due)
                fail("GetChar returned byte " + std::to_string(c) + " as byte " + std::to_string(taken_) +
                     " of the stream");
            ++taken_;
        }
    }

    void addTrigger()
    {
        const std::size_t len = in_.ConsumeIntegralInRange(0, 7) < 5 ? in_.ConsumeIntegralInRange<std::size_t>(1, 3)
                                                                     : in_.ConsumeIntegralInRange<std::size_t>(0, 24);
        const bool ignoreCase = in_.ConsumeBool();
        std::string match(len, '\0');
        for (auto &c : match)
            c = static_cast<char>(byte());
        if (held_.size() >= HeldTriggerLimit)
            return;
        std::uint16_t handle = 0;
        try {
            handle = engine_.addDataTrigger(match, ignoreCase);
        } catch (const ETriggerTooLong &e) {
            if (model_.addTrigger(match, ignoreCase, 0))
                fail("a trigger of " + std::to_string(len) + " bytes was refused as too long");
            if (std::string(e.what()) != "Data trigger too long")
                fail(std::string("adding a trigger failed with \"") + e.what() + '"');
            return;
        }
        if (handle == 0 || handle == 1 || std::find(held_.begin(), held_.end(), handle) != held_.end())
            fail("new trigger got handle " + std::to_string(handle));
        if (!model_.addTrigger(match, ignoreCase, handle))
            fail("a trigger of " + std::to_string(len) + " bytes was accepted");
        held_.push_back(handle);
    }

    void removeTrigger()
    {
        std::uint16_t handle = 0;
        if (!held_.empty() && in_.ConsumeIntegralInRange(0, 3) != 0)
            handle = held_[in_.ConsumeIntegralInRange<std::size_t>(0, held_.size() - 1)];
        else
            handle = in_.ConsumeIntegral<std::uint16_t>();
        const bool held = model_.removeTrigger(handle);
        try {
            engine_.removeTrigger(handle);
        } catch (const EBadTriggerHandle &e) {
            if (held)
                fail("removing held handle " + std::to_string(handle) + " failed");
            if (std::string(e.what()) != "Bad trigger handle")
                fail(std::string("removing a trigger failed with \"") + e.what() + '"');
            return;
        }
        if (!held)
            fail("removing handle " + std::to_string(handle) + ", which no trigger holds, succeeded");
        held_.erase(std::find(held_.begin(), held_.end(), handle));
    }

    void reset()
    {
        if (exact_ && taken_ != received_.size())
            fail("a handler that always took Count left received bytes unread");
        engine_.reset();
        model_.reset();
        received_.clear();
        taken_ = 0;
        held_.clear();
        log_.push_back(std::nullopt);
    }

    FuzzedDataProvider in_;
    bool exact_ = false;         // every OnTriggerAvail handler takes Count bytes, no other handler any
    bool smallAlphabet_ = false; // bytes and triggers drawn from a few letters
    TriggerEngine engine_;
    EventModel model_;
    std::vector<std::uint8_t> received_; // the bytes the engine kept since the last reset
    std::size_t taken_ = 0;              // how many of them GetChar has returned
    std::size_t offered_ = 0;
    std::vector<std::uint16_t> held_;
    int depth_ = 0;
    std::vector<std::optional<EventModel::Event>> log_; // the latest events, nothing for a reset
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Run(data, size).play();
    return 0;
}
