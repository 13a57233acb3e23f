// simlock: plays a waiter lock on a pseudo-terminal, so the utility and its tests can run without the
// hardware. It prints the slave's path and then speaks both ways a lock can talk: lines sent on its own
// initiative, and ten-byte frames answering single request bytes.

#include "LockProtocol.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// std::string because lines and frames may carry any byte, NUL included.
using Bytes = std::string;
using Nanos = std::int64_t;
using LockProtocol::Key;

constexpr Nanos kNanosPerMs = 1'000'000;
constexpr Nanos kNanosPerSecond = 1'000'000'000;
// A day in milliseconds, 86,400,000. Multiplied by kNanosPerMs it is 8.64e13, far inside what
// Nanos can hold, so adding a delay to a clock reading cannot overflow.
constexpr long kMaxMs = 24L * 3600 * 1000;
// Nobody may be reading the slave; beyond this much unsent output new lines and answers are dropped
// rather than queued without bound, as a real lock would lose them too.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} * 1024;

// Wrong usage exits with 2, so a caller can tell it from the 1 that main returns when a system
// call fails.
constexpr int kExitUsage = 2;

// Every deadline and log stamp comes from this clock. Setting the wall clock does not move it, so
// pauses keep their length.
Nanos monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kNanosPerSecond + Nanos{ts.tv_nsec};
}

// The parsed command line. parseOptions checks the numeric ranges, and the code that uses these
// values relies on that without checking again.
struct Options {
    std::vector<Bytes> lines;
    bool crlf = false;
    long intervalMs = 1000;
    bool repeat = false;
    bool readStdin = false;
    // Without a key the matching request is still logged and counted, but gets no answer.
    std::optional<Key> orvelo;
    std::optional<Key> dallas;
    long split = 1;
    long splitGapMs = 2;
    long delayMs = 0;
    long corruptEvery = 0;
    std::string logPath;
    std::string device;
};

void printUsage(std::FILE *out)
{
    std::fputs("Usage: simlock [OPTION]...\n"
               "Simulated waiter lock on a pseudo-terminal. Prints the slave's path as the first line on stdout,\n"
               "then plays the lock until SIGTERM or SIGINT.\n"
               "\n"
               "Line mode:\n"
               "  --line TEXT          line to send, ended by LF (repeatable, sent in order)\n"
               "  --crlf               end lines with CR LF instead\n"
               "  --interval MS        pause between lines (default 1000)\n"
               "  --repeat             cycle through the lines forever\n"
               "  --stdin              also send each line read from standard input\n"
               "  TEXT and stdin lines understand the escapes \\xHH \\n \\r \\t \\\\\n"
               "\n"
               "Polled mode:\n"
               "  --orvelo HEX12       answer request '9' with this key (12 hex digits)\n"
               "  --dallas HEX12       answer request '1' with this key (12 hex digits)\n"
               "  --split N            write each answer in N pieces, 1..10 (default 1)\n"
               "  --split-gap MS       pause between pieces (default 2)\n"
               "  --delay MS           wait this long after a request before answering (default 0)\n"
               "  --corrupt-every N    give every Nth answer a wrong check byte (default 0 = never)\n"
               "\n"
               "General:\n"
               "  --log FILE           append '<CLOCK_MONOTONIC ns> <hex byte>' per received byte\n"
               "  --device PATH        play on this serial device (set raw 9600 8N1) instead of a\n"
               "                       pseudo-terminal, and print its path\n"
               "  --help               show this help\n"
               "\n"
               "On exit prints 'simlock: requests=N answers=N lines=N' on stderr.\n",
               out);
}

// Does not return, which lets the parsers below carry on after a failed check as if the value were
// good.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "simlock: %s\nTry 'simlock --help'.\n", message.c_str());
    std::exit(kExitUsage);
}

// Joins two hex digits into a byte, the first as the upper half: '4' and '1' give 4 << 4 | 1 =
// 0x41. Empty if either is not a hex digit.
std::optional<std::uint8_t> hexByte(char high, char low)
{
    const auto h = LockProtocol::HexNibble(static_cast<std::uint8_t>(high));
    const auto l = LockProtocol::HexNibble(static_cast<std::uint8_t>(low));
    if (!h || !l) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*h << 4 | *l);
}

// Turns the escapes listed in the usage text into bytes, so the six characters a\x41\n without the
// leading a become two bytes, 0x41 and LF. An unknown escape, a backslash at the end or an
// incomplete \x voids the whole text; the caller decides whether that is fatal.
std::optional<Bytes> unescape(std::string_view text)
{
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none.
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            // i stands on the 'x' and both digits must lie inside the text. For \x4 the size is 3
            // and i is 1, so 1 + 2 >= 3 rejects it; for \x41 the size is 4 and it passes.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const auto byte = hexByte(text[i + 1], text[i + 2]);
            if (!byte) {
                return std::nullopt;
            }
            out += static_cast<char>(*byte);
            // Skips the two digits; the loop's own increment then moves on to the next character.
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

// Accepts a whole decimal number from min to max, both included, and exits through usageError
// otherwise. strtol leaves errno alone on success, so it is cleared first to make an overflow
// recognisable. end == text catches text without digits, and *end catches trailing characters as
// in "10ms".
long parseCount(const char *option, const char *text, long min, long max)
{
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        usageError(std::string("invalid value for ") + option + ": '" + text + "' (expected " + std::to_string(min) +
                   ".." + std::to_string(max) + ")");
    }
    return value;
}

Key parseKey(const char *option, const char *text)
{
    const std::string_view hex(text);
    Key key{};
    // The length is settled first, so the indexes 2 * i and 2 * i + 1 below stay inside the text.
    if (hex.size() != key.size() * 2) {
        usageError(std::string("invalid value for ") + option + ": '" + text + "' (expected 12 hex digits)");
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto byte = hexByte(hex[2 * i], hex[2 * i + 1]);
        if (!byte) {
            usageError(std::string("invalid value for ") + option + ": '" + text + "' (expected 12 hex digits)");
        }
        key[i] = *byte;
    }
    return key;
}

// Starting at 1000 keeps the ids clear of character codes such as the '?' that getopt_long returns
// for a bad option.
enum OptionId : int {
    kOptLine = 1000,
    kOptCrlf,
    kOptInterval,
    kOptRepeat,
    kOptStdin,
    kOptOrvelo,
    kOptDallas,
    kOptSplit,
    kOptSplitGap,
    kOptDelay,
    kOptCorruptEvery,
    kOptLog,
    kOptDevice,
    kOptHelp,
};

// Reads the options from left to right and exits on the first bad one. A repeated --line adds to
// the list, while repeating any other option with a value replaces the earlier value. --help exits
// as soon as it is reached.
Options parseOptions(int argc, char **argv)
{
    static const option longOptions[] = {
        {"line", required_argument, nullptr, kOptLine},
        {"crlf", no_argument, nullptr, kOptCrlf},
        {"interval", required_argument, nullptr, kOptInterval},
        {"repeat", no_argument, nullptr, kOptRepeat},
        {"stdin", no_argument, nullptr, kOptStdin},
        {"orvelo", required_argument, nullptr, kOptOrvelo},
        {"dallas", required_argument, nullptr, kOptDallas},
        {"split", required_argument, nullptr, kOptSplit},
        {"split-gap", required_argument, nullptr, kOptSplitGap},
        {"delay", required_argument, nullptr, kOptDelay},
        {"corrupt-every", required_argument, nullptr, kOptCorruptEvery},
        {"log", required_argument, nullptr, kOptLog},
        {"device", required_argument, nullptr, kOptDevice},
        {"help", no_argument, nullptr, kOptHelp},
        {nullptr, 0, nullptr, 0},
    };

    Options options;
    // A leading '+' stops at the first non-option, so stray arguments are reported instead of skipped.
    int id = 0;
    while ((id = getopt_long(argc, argv, "+", longOptions, nullptr)) != -1) {
        switch (id) {
        case kOptLine: {
            auto line = unescape(optarg);
            if (!line) {
                usageError(std::string("bad escape in --line '") + optarg + "'");
            }
            options.lines.push_back(std::move(*line));
            break;
        }
        case kOptCrlf:
            options.crlf = true;
            break;
        case kOptInterval:
            options.intervalMs = parseCount("--interval", optarg, 0, kMaxMs);
            break;
        case kOptRepeat:
            options.repeat = true;
            break;
        case kOptStdin:
            options.readStdin = true;
            break;
        case kOptOrvelo:
            options.orvelo = parseKey("--orvelo", optarg);
            break;
        case kOptDallas:
            options.dallas = parseKey("--dallas", optarg);
            break;
        case kOptSplit:
            // At most one piece per byte of the answer, and at least one, since queueAnswer
            // divides by this number.
            options.split = parseCount("--split", optarg, 1, static_cast<long>(LockProtocol::AnswerLength));
            break;
        case kOptSplitGap:
            options.splitGapMs = parseCount("--split-gap", optarg, 0, kMaxMs);
            break;
        case kOptDelay:
            options.delayMs = parseCount("--delay", optarg, 0, kMaxMs);
            break;
        case kOptCorruptEvery:
            options.corruptEvery = parseCount("--corrupt-every", optarg, 0, LONG_MAX);
            break;
        case kOptLog:
            options.logPath = optarg;
            if (options.logPath.empty()) {
                usageError("--log needs a file name");
            }
            break;
        case kOptDevice:
            options.device = optarg;
            if (options.device.empty()) {
                usageError("--device needs a path");
            }
            break;
        case kOptHelp:
            printUsage(stdout);
            std::exit(0);
        default:
            // getopt_long has already named the offending option.
            std::fputs("Try 'simlock --help'.\n", stderr);
            std::exit(kExitUsage);
        }
    }
    if (optind < argc) {
        usageError(std::string("unexpected argument '") + argv[optind] + "'");
    }
    // Checked after the loop because the two options may come in either order. With a zero
    // interval the next line would be due at once on every pass, and the event loop would spin and
    // fill the queue. Without --repeat the list ends, so zero is allowed there.
    if (options.repeat && !options.lines.empty() && options.intervalMs == 0) {
        usageError("--repeat needs an --interval above 0");
    }
    return options;
}

// Signals only write a byte here; the event loop sees it through poll() and winds down in order.
int gSignalPipe[2] = {-1, -1};

// Limited to write(), which may be called from a signal handler. errno is put back because the
// signal can land between a failed call and the code that looks at its errno.
extern "C" void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // The pipe does not block. If it is full the byte is lost, which does no harm, as the bytes
    // already waiting stop the loop.
    [[maybe_unused]] const ssize_t ignored = write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

// Adds the status flags to those already set and marks the descriptor close-on-exec. On false,
// errno tells the reason.
bool setFlags(int fd, int statusFlags)
{
    const int current = fcntl(fd, F_GETFL);
    if (current < 0 || fcntl(fd, F_SETFL, current | statusFlags) < 0) {
        return false;
    }
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// The event loop and its state, all used from one thread. Scheduled lines, standard input and
// answers to requests all end up as chunks in output_, and writeOutput alone sends them to the
// port, in queue order. Answers with a delay wait in delayed_ first.
class Lock {
public:
    // Keeps a reference to the options, which must outlive the object. The descriptors stay the
    // caller's to close; a negative logFd turns logging off.
    Lock(const Options &options, int master, int logFd) : options_(options), master_(master), logFd_(logFd) {}

    int run();

    // Requests include received bytes that got no answer. Answers and lines are counted once their
    // last byte is written, so dropped or still queued ones are missing from the totals.
    void printStats() const
    {
        std::fprintf(stderr, "simlock: requests=%llu answers=%llu lines=%llu\n", requests_, answers_, lines_);
    }

private:
    // What a chunk adds to the totals when it is fully written. Of a split answer just the last
    // piece carries Answer, so the answer counts once.
    enum class Counts { Nothing, Line, Answer };

    struct Chunk {
        Bytes data;
        // Pause after the previous chunk was fully written; makes split answers arrive separately.
        Nanos gapBefore = 0;
        Counts counts = Counts::Nothing;
    };

    // The delay is the same for all answers and the clock does not run backwards, so the queue is
    // sorted by due time and looking at its front is enough.
    struct DelayedAnswer {
        Nanos due;
        Bytes frame;
    };

    void scheduleLines(Nanos now);
    void releaseDueAnswers(Nanos now);
    bool writeOutput(Nanos now);
    bool readMaster(Nanos now);
    void readStdin();
    void handleRequest(unsigned char request, Nanos now);
    void logBytes(const char *data, std::size_t size, Nanos when) const;
    void queueLine(const Bytes &text);
    void queueAnswer(const Bytes &frame);
    bool roomFor(std::size_t size);
    std::optional<Nanos> nextDeadline() const;

    const Options &options_;
    const int master_;
    const int logFd_;

    std::deque<Chunk> output_;
    // Sum of the sizes of the chunks in output_. The front chunk counts in full until it is
    // finished; answers in delayed_ are not included.
    std::size_t queuedBytes_ = 0;
    // Bytes of the front chunk already sent. Above zero the chunk has begun, and its gap must not
    // be waited for again.
    std::size_t headWritten_ = 0;
    Nanos lastChunkDone_ = 0;
    // Set when the port takes no more and cleared when poll() reports POLLOUT. Until then
    // writeOutput does nothing and nextDeadline leaves the queue out.
    bool masterFull_ = false;
    bool dropWarned_ = false;

    std::deque<DelayedAnswer> delayed_;

    std::size_t nextLine_ = 0;
    Nanos nextLineAt_ = 0;
    bool linesActive_ = false;

    bool stdinOpen_ = false;
    // Input after the last LF, kept until the rest of its line arrives or the input ends.
    Bytes stdinPartial_;

    unsigned long long requests_ = 0;
    unsigned long long answers_ = 0;
    // Answers built, including those that are later dropped; --corrupt-every counts by this and
    // not by answers_.
    unsigned long long answersMade_ = 0;
    unsigned long long lines_ = 0;
};

// Checks without reserving, so the caller adds to queuedBytes_ itself. The limit is 65536: with
// 65530 bytes queued a ten-byte answer is refused, but a line of five bytes still fits. The
// warning is printed once per run.
bool Lock::roomFor(std::size_t size)
{
    if (queuedBytes_ + size <= kMaxQueuedBytes) {
        return true;
    }
    if (!dropWarned_) {
        std::fputs("simlock: nobody reads the port; dropping output\n", stderr);
        dropWarned_ = true;
    }
    return false;
}

void Lock::queueLine(const Bytes &text)
{
    Bytes data = text + (options_.crlf ? "\r\n" : "\n");
    if (!roomFor(data.size())) {
        return;
    }
    queuedBytes_ += data.size();
    output_.push_back(Chunk{std::move(data), 0, Counts::Line});
}

// Space is checked for the whole frame, so an answer is queued complete or not at all. The pieces
// differ by one byte at most, the longer ones first: ten bytes in three pieces give base 3 and
// longer 1, hence 4, 3 and 3.
void Lock::queueAnswer(const Bytes &frame)
{
    if (!roomFor(frame.size())) {
        return;
    }
    const auto pieces = static_cast<std::size_t>(options_.split);
    const std::size_t base = frame.size() / pieces;
    const std::size_t longer = frame.size() % pieces;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t size = base + (i < longer ? 1 : 0);
        const bool last = i + 1 == pieces;
        output_.push_back(Chunk{frame.substr(offset, size), i == 0 ? 0 : options_.splitGapMs * kNanosPerMs,
                                last ? Counts::Answer : Counts::Nothing});
        offset += size;
    }
    queuedBytes_ += frame.size();
}

// Queues at most one line per call. After the last line it returns to the first and goes on only
// with --repeat.
void Lock::scheduleLines(Nanos now)
{
    if (!linesActive_ || now < nextLineAt_) {
        return;
    }
    queueLine(options_.lines[nextLine_]);
    if (++nextLine_ == options_.lines.size()) {
        nextLine_ = 0;
        linesActive_ = options_.repeat;
    }
    // Keep to the original rhythm, but after a long stall start afresh instead of sending a burst.
    nextLineAt_ += options_.intervalMs * kNanosPerMs;
    // With an interval of 1000 ms and a line due at 5000, a call at 5003 sets the next to 6000. A
    // call at 7200 finds 6000 already past and sets 8200.
    if (nextLineAt_ <= now) {
        nextLineAt_ = now + options_.intervalMs * kNanosPerMs;
    }
}

// run() calls this before scheduleLines, so an answer and a line due in the same pass go out in
// that order.
void Lock::releaseDueAnswers(Nanos now)
{
    while (!delayed_.empty() && delayed_.front().due <= now) {
        queueAnswer(delayed_.front().frame);
        delayed_.pop_front();
    }
}

// Sends chunks until the queue is empty, a gap has not yet passed or the port is full; all three
// return true. False means a write error that ends the run.
bool Lock::writeOutput(Nanos now)
{
    while (!output_.empty() && !masterFull_) {
        Chunk &head = output_.front();
        // The gap counts from the end of the previous chunk and applies before the first byte
        // alone. If that chunk ended at 100 ms and the gap is 2 ms, the piece waits until 102, the
        // moment nextDeadline reports too.
        if (headWritten_ == 0 && now < lastChunkDone_ + head.gapBefore) {
            return true;
        }
        const std::size_t remaining = head.data.size() - headWritten_;
        const ssize_t written = write(master_, head.data.data() + headWritten_, remaining);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                masterFull_ = true;
                return true;
            }
            std::fprintf(stderr, "simlock: write to pseudo-terminal failed: %s\n", std::strerror(errno));
            return false;
        }
        headWritten_ += static_cast<std::size_t>(written);
        // A short write means the port has no room for the rest, so it waits for POLLOUT just as
        // after EAGAIN.
        if (headWritten_ < head.data.size()) {
            masterFull_ = true;
            return true;
        }
        if (head.counts == Counts::Line) {
            ++lines_;
        } else if (head.counts == Counts::Answer) {
            ++answers_;
        }
        // head refers into the queue, so its size must be taken off before pop_front destroys it.
        queuedBytes_ -= head.data.size();
        output_.pop_front();
        headWritten_ = 0;
        // The clock is read anew because the time passed in has aged; the next gap starts from the
        // real end of this write.
        now = monotonicNow();
        lastChunkDone_ = now;
    }
    return true;
}

// All bytes of one read share the same stamp. A received '9' is logged as the time, a space and
// 39.
void Lock::logBytes(const char *data, std::size_t size, Nanos when) const
{
    if (logFd_ < 0) {
        return;
    }
    // One write per read keeps the lines whole for a reader tailing the file.
    std::string text;
    char line[40];
    for (std::size_t i = 0; i < size; ++i) {
        const int length = std::snprintf(line, sizeof line, "%lld %02x\n", static_cast<long long>(when),
                                         static_cast<unsigned>(static_cast<unsigned char>(data[i])));
        text.append(line, static_cast<std::size_t>(length));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(logFd_, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "simlock: writing the log failed: %s\n", std::strerror(errno));
            // Gives up the rest of this read's entries, but the lock keeps playing.
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

// Each received byte is a request by itself, with no framing around it. A byte that is no known
// request, or whose key was not given, counts as a request and is met with silence.
void Lock::handleRequest(unsigned char request, Nanos now)
{
    ++requests_;
    const std::optional<Key> *key = nullptr;
    if (request == LockProtocol::OrveloRequest) {
        key = &options_.orvelo;
    } else if (request == LockProtocol::DallasRequest) {
        key = &options_.dallas;
    }
    if (key == nullptr || !key->has_value()) {
        return;
    }

    // The lock says in the covered byte which request it answers.
    LockProtocol::Answer frame = LockProtocol::answer(**key, request);
    ++answersMade_;
    // With a value of 3 the answers 3, 6 and 9 are spoiled. Zero is tested first, as it would be a
    // division by zero.
    if (options_.corruptEvery > 0 && answersMade_ % static_cast<unsigned long long>(options_.corruptEvery) == 0) {
        // XOR with a nonzero value changes the byte whatever it was.
        frame[LockProtocol::CheckByte] ^= 0x5A;
    }

    // Built from pointer and length so that zero bytes in the frame are kept.
    Bytes bytes(reinterpret_cast<const char *>(frame.data()), frame.size());
    if (options_.delayMs == 0) {
        queueAnswer(bytes);
    } else {
        delayed_.push_back(DelayedAnswer{now + options_.delayMs * kNanosPerMs, std::move(bytes)});
    }
}

// False ends the run. One read per call is enough: if more is waiting, poll() reports the port
// again at once.
bool Lock::readMaster(Nanos now)
{
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        // Cannot happen while the slave descriptor is held; if it does, polling on would spin.
        std::fprintf(stderr, "simlock: read from pseudo-terminal failed: %s\n", std::strerror(errno));
        return false;
    }
    const auto size = static_cast<std::size_t>(got);
    logBytes(buffer, size, now);
    for (std::size_t i = 0; i < size; ++i) {
        handleRequest(static_cast<unsigned char>(buffer[i]), now);
    }
    return true;
}

// Standard input is left in the mode it came in, so this must be called after poll() has reported
// it, or the read could block the whole loop.
void Lock::readStdin()
{
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    // A line with a bad escape goes out as typed, unlike a bad --line, which stops the program at
    // startup.
    auto forward = [this](const Bytes &raw) {
        auto line = unescape(raw);
        if (!line) {
            std::fprintf(stderr, "simlock: bad escape in input line, sent as it is\n");
        }
        queueLine(line ? *line : raw);
    };
    if (got <= 0) {
        if (got < 0) {
            std::fprintf(stderr, "simlock: reading stdin failed: %s\n", std::strerror(errno));
        }
        // The input may end without a final LF; what is left still counts as a line.
        if (!stdinPartial_.empty()) {
            forward(stdinPartial_);
            stdinPartial_.clear();
        }
        // Takes standard input out of the poll set. The end of input does not end the lock.
        stdinOpen_ = false;
        return;
    }
    stdinPartial_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // With "ab" kept from before and "c\nde\nf" just read, this forwards "abc" and "de"; start is
    // then 7 and the erase leaves "f" for the next call.
    for (std::size_t end = stdinPartial_.find('\n'); end != Bytes::npos; end = stdinPartial_.find('\n', start)) {
        forward(stdinPartial_.substr(start, end - start));
        start = end + 1;
    }
    stdinPartial_.erase(0, start);
}

// The earliest moment at which something falls due, or nothing if poll() may sleep until a
// descriptor wakes it.
std::optional<Nanos> Lock::nextDeadline() const
{
    std::optional<Nanos> deadline;
    auto consider = [&deadline](Nanos when) {
        if (!deadline || when < *deadline) {
            deadline = when;
        }
    };
    if (linesActive_) {
        consider(nextLineAt_);
    }
    if (!delayed_.empty()) {
        consider(delayed_.front().due);
    }
    // A full port is woken by POLLOUT instead. Reporting its chunk here, already due, would make
    // poll() return at once over and over.
    if (!output_.empty() && !masterFull_ && headWritten_ == 0) {
        consider(lastChunkDone_ + output_.front().gapBefore);
    }
    return deadline;
}

// Returns 0 after a stop signal and 1 after an I/O error. Each pass first moves due work into the
// queue and writes it; the deadline has to be worked out after that, since writing changes the
// gaps and masterFull_.
int Lock::run()
{
    const Nanos start = monotonicNow();
    linesActive_ = !options_.lines.empty();
    // The first line is due immediately; the interval applies between lines.
    nextLineAt_ = start;
    stdinOpen_ = options_.readStdin;

    for (;;) {
        Nanos now = monotonicNow();
        releaseDueAnswers(now);
        scheduleLines(now);
        if (!writeOutput(now)) {
            return 1;
        }
        const std::optional<Nanos> deadline = nextDeadline();
        int timeoutMs = -1;
        if (deadline) {
            now = monotonicNow();
            // Round up: waking a fraction early would only find nothing due and poll again at once.
            const Nanos wait = *deadline > now ? *deadline - now : 0;
            // A wait of 1,200,000 ns becomes 2 ms, and a wait of 0 stays 0. The cap keeps the
            // value within poll()'s int.
            timeoutMs = static_cast<int>(std::min<Nanos>((wait + kNanosPerMs - 1) / kNanosPerMs, INT_MAX));
        }

        pollfd fds[3] = {};
        // POLLOUT is asked for just while output is stuck; a port with room would otherwise wake
        // the loop constantly.
        fds[0] = {master_, static_cast<short>(POLLIN | (masterFull_ ? POLLOUT : 0)), 0};
        fds[1] = {gSignalPipe[0], POLLIN, 0};
        nfds_t count = 2;
        if (stdinOpen_) {
            fds[2] = {STDIN_FILENO, POLLIN, 0};
            count = 3;
        }
        if (poll(fds, count, timeoutMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "simlock: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        now = monotonicNow();
        // Looked at before the other descriptors, so a stop takes effect at once and whatever is
        // still queued is not sent.
        if ((fds[1].revents & POLLIN) != 0) {
            return 0;
        }
        if ((fds[0].revents & POLLOUT) != 0) {
            masterFull_ = false;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readMaster(now)) {
            return 1;
        }
        // A closed pipe may report POLLHUP without POLLIN; the read is still needed to see the end
        // and send the last partial line.
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            readStdin();
        }
        // Standard input was not open at all. poll() would report that without waiting on every
        // pass, so it is dropped.
        if (count == 3 && (fds[2].revents & POLLNVAL) != 0) {
            stdinOpen_ = false;
        }
    }
}

} // namespace

// Sets everything up before printing the path, then runs the lock until it stops. A failed setup
// returns 1 without the closing totals.
int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);

    int logFd = -1;
    if (!options.logPath.empty()) {
        logFd = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) {
            std::fprintf(stderr, "simlock: cannot open log %s: %s\n", options.logPath.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // Must come before the handlers are installed, as they write to this pipe. Both ends are
    // non-blocking, so a handler cannot hang on a full one.
    if (pipe(gSignalPipe) != 0 || !setFlags(gSignalPipe[0], O_NONBLOCK) || !setFlags(gSignalPipe[1], O_NONBLOCK)) {
        std::fprintf(stderr, "simlock: cannot create signal pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // Whoever reads our stdout may go away; that must not kill the lock.
    signal(SIGPIPE, SIG_IGN);

    int master = -1;
    // Stays -1 with --device; the code below tells the two cases apart by it.
    int slave = -1;
    if (!options.device.empty()) {
        // O_NOCTTY keeps the device from becoming our controlling terminal, and O_NONBLOCK keeps
        // the open from waiting for a carrier.
        master = open(options.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0) {
            std::fprintf(stderr, "simlock: cannot open %s: %s\n", options.device.c_str(), std::strerror(errno));
            return 1;
        }
    } else if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "simlock: openpty failed: %s\n", std::strerror(errno));
        return 1;
    }
    // The line's settings belong to the device, or to the pseudo-terminal's slave end.
    const int line = slave >= 0 ? slave : master;
    termios tio{};
    if (tcgetattr(line, &tio) != 0) {
        std::fprintf(stderr, "simlock: tcgetattr failed: %s\n", std::strerror(errno));
        return 1;
    }
    // Raw mode also turns echo off. With echo on, a pseudo-terminal would send our own output back
    // to the master, where it would be read as requests.
    cfmakeraw(&tio);
    // CLOCAL ignores the modem lines and CREAD turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // A real device may hold bytes from before our start, which would count as requests; a new
    // pseudo-terminal has none to flush.
    if (tcsetattr(line, TCSANOW, &tio) != 0 || (slave < 0 && tcflush(master, TCIOFLUSH) != 0)) {
        std::fprintf(stderr, "simlock: tcsetattr failed: %s\n", std::strerror(errno));
        return 1;
    }
    // The slave stays open for our whole life: with no slave open the master reads fail with EIO and
    // poll reports a hangup, which would make every close and reopen by the utility look fatal.
    if (!setFlags(master, O_NONBLOCK) || (slave >= 0 && fcntl(slave, F_SETFD, FD_CLOEXEC) != 0)) {
        std::fprintf(stderr, "simlock: fcntl failed: %s\n", std::strerror(errno));
        return 1;
    }
    const char *slavePath = slave >= 0 ? ttyname(slave) : options.device.c_str();
    if (slavePath == nullptr) {
        std::fprintf(stderr, "simlock: ttyname failed: %s\n", std::strerror(errno));
        return 1;
    }
    // Printed once the line is raw, so a program that opens the path on reading it finds the
    // settings in place. The flush is needed because output to a pipe is buffered and run() may
    // not return for a long time.
    std::printf("%s\n", slavePath);
    std::fflush(stdout);

    Lock lock(options, master, logFd);
    const int status = lock.run();
    close(master);
    if (slave >= 0) {
        close(slave);
    }
    if (logFd >= 0) {
        close(logFd);
    }
    // Printed after a failed run as well as after a stop signal.
    lock.printStats();
    return status;
}
