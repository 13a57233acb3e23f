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
#include <sys/ioctl.h>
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
constexpr long kMaxMs = 24L * 3600 * 1000;
constexpr long kMaxPace = 1'000'000;
// Nobody may be reading the slave; beyond this much unsent output new lines and answers are dropped
// rather than queued without bound, as a real lock would lose them too.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} * 1024;

constexpr int kExitUsage = 2;

// Takes no negative time: the remainder would be negative too and ppoll() would refuse it, which
// is why run() stops at zero. 1,500,000,000 becomes 1 s and 500,000,000 ns.
timespec toTimespec(Nanos nanos)
{
    return timespec{static_cast<time_t>(nanos / kNanosPerSecond), static_cast<long>(nanos % kNanosPerSecond)};
}

// Due times and log entries are read from this clock, which setting the system's date does not
// move, so they can be compared with one another and with other processes' readings on the same
// machine.
Nanos monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kNanosPerSecond + Nanos{ts.tv_nsec};
}

// What the command line asked for, with escapes already resolved and ranges checked. Zero in pace,
// floodSeconds or corruptEvery turns that feature off, and a key that is absent leaves its request
// unanswered. Lock keeps a reference to it rather than a copy.
struct Options {
    std::vector<Bytes> lines;
    bool crlf = false;
    long intervalMs = 1000;
    bool repeat = false;
    bool readStdin = false;
    std::optional<Key> orvelo;
    std::optional<Key> dallas;
    long split = 1;
    long splitGapMs = 2;
    long delayMs = 0;
    long corruptEvery = 0;
    long pace = 0;
    long floodSeconds = 0;
    bool hold = false;
    std::string logPath;
    std::string lineLogPath;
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
               "  --pace N             write lines a byte at a time, N bytes a second (960 is 9600 baud);\n"
               "                       --interval is then the pause after a line's last byte, and may be 0\n"
               "  --flood SECONDS      write the lines in turn as fast as the pseudo-terminal takes them,\n"
               "                       for SECONDS; then take back what was not read and print\n"
               "                       'simlock: flood lines=N unread=N seconds=S' on stderr\n"
               "  --hold               send no line, and do not flood, until SIGUSR1\n"
               "  --line-log FILE      append '<CLOCK_MONOTONIC ns>' per line, taken as its last byte is\n"
               "                       written\n"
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

// Callers go on as if their value were good, so it must not return.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "simlock: %s\nTry 'simlock --help'.\n", message.c_str());
    std::exit(kExitUsage);
}

std::optional<std::uint8_t> hexByte(char high, char low)
{
    const auto h = LockProtocol::HexNibble(static_cast<std::uint8_t>(high));
    const auto l = LockProtocol::HexNibble(static_cast<std::uint8_t>(low));
    if (!h || !l) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*h << 4 | *l);
}

// Gives nothing at an unknown or cut-off escape, leaving it to the caller to refuse the text or
// send it as it is. A resolved NUL or line feed stays in the result like any other byte.
std::optional<Bytes> unescape(std::string_view text)
{
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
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
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const auto byte = hexByte(text[i + 1], text[i + 2]);
            if (!byte) {
                return std::nullopt;
            }
            out += static_cast<char>(*byte);
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

long parseCount(const char *option, const char *text, long min, long max)
{
    // strtol() reports overflow through errno and never clears it. The range check alone would
    // miss it where max is LONG_MAX, the value strtol() returns then.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        usageError(std::string("invalid value for ") + option + ": '" + text + "' (expected " + std::to_string(min) +
                   ".." + std::to_string(max) + ")");
    }
    return value;
}

// An empty path stands for "not given" in Options, so one given on the command line is refused
// instead of being silently ignored.
std::string nonEmpty(const char *option, const char *text, const char *what)
{
    if (*text == '\0') {
        usageError(std::string(option) + " needs " + what);
    }
    return text;
}

// Two digits make one byte, the first pair going to key[0]. The length is checked first, which
// keeps the index 2 * i + 1 below within the text.
Key parseKey(const char *option, const char *text)
{
    const std::string_view hex(text);
    Key key{};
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

// Values start above any character code, so none can be taken for the '?' with which getopt_long()
// reports an error.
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
    kOptPace,
    kOptFlood,
    kOptHold,
    kOptLog,
    kOptLineLog,
    kOptDevice,
    kOptHelp,
};

// Checks each value as it is read and the combinations only after the loop, so the order of
// options does not matter. Options given twice keep the last value, except --line, which adds to
// the list. Errors and --help end the program here.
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
        {"pace", required_argument, nullptr, kOptPace},
        {"flood", required_argument, nullptr, kOptFlood},
        {"hold", no_argument, nullptr, kOptHold},
        {"log", required_argument, nullptr, kOptLog},
        {"line-log", required_argument, nullptr, kOptLineLog},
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
            // No more pieces than bytes, so that queueAnswer() never makes an empty one.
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
        case kOptPace:
            options.pace = parseCount("--pace", optarg, 1, kMaxPace);
            break;
        case kOptFlood:
            options.floodSeconds = parseCount("--flood", optarg, 1, kMaxMs / 1000);
            break;
        case kOptHold:
            options.hold = true;
            break;
        case kOptLineLog:
            options.lineLogPath = nonEmpty("--line-log", optarg, "a file name");
            break;
        case kOptLog:
            options.logPath = nonEmpty("--log", optarg, "a file name");
            break;
        case kOptDevice:
            options.device = nonEmpty("--device", optarg, "a path");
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
    // Such lines would be due again at once, so the loop would never sleep. With --pace the length
    // of each line already spaces them.
    if (options.repeat && !options.lines.empty() && options.intervalMs == 0 && options.pace == 0) {
        usageError("--repeat needs an --interval above 0, or --pace");
    }
    // flood() fills its block from the lines and would never finish without one, and it reads back
    // what is left through the slave, which a device does not have.
    if (options.floodSeconds > 0 && (options.lines.empty() || !options.device.empty())) {
        usageError("--flood needs a --line, and a pseudo-terminal");
    }
    return options;
}

// Signals only write a byte here, which one they were; the event loop sees it through poll() and
// winds down, or starts the held lines, in order.
int gSignalPipe[2] = {-1, -1};
constexpr char kStopByte = 1;
constexpr char kStartByte = 2;

// Runs in signal handlers, so it calls nothing but write(), which is allowed there, and puts errno
// back for the code it interrupted. The pipe does not block: if it is full the byte is lost, but
// the handler returns.
void signalLoop(char byte)
{
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t ignored = write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

extern "C" void onStopSignal(int)
{
    signalLoop(kStopByte);
}

extern "C" void onStartSignal(int)
{
    signalLoop(kStartByte);
}

bool setFlags(int fd, int statusFlags)
{
    const int current = fcntl(fd, F_GETFL);
    if (current < 0 || fcntl(fd, F_SETFL, current | statusFlags) < 0) {
        return false;
    }
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Plays the lock from one thread around ppoll(). Lines from the options or stdin go through
// queueLine(), and bytes read from the port through handleRequest() to queueAnswer(), at once or
// by way of delayed_. Both end as chunks in output_, which writeOutput() empties; flood() writes
// to the port directly. The chunks carry their own timing, and nextDeadline() tells the loop how
// long it may sleep. The descriptors are borrowed: main() opens and closes them.
class Lock {
public:
    // slave is -1 when a serial device is used, and either log descriptor is -1 when there is no
    // such log. The options must outlive the object.
    Lock(const Options &options, int master, int slave, int logFd, int lineLogFd)
        : options_(options), master_(master), slave_(slave), logFd_(logFd), lineLogFd_(lineLogFd)
    {
    }

    int run();

    // Counts lines and answers written out in full; one dropped or still queued at the end is not
    // in it, while each received byte counts as a request.
    void printStats() const
    {
        std::fprintf(stderr, "simlock: requests=%llu answers=%llu lines=%llu\n", requests_, answers_, lines_);
    }

private:
    // What a finished chunk adds to the statistics. Only the last chunk of a line or answer
    // carries a count, so one sent in pieces counts once and not before it is complete.
    enum class Counts { Nothing, Line, Answer };

    struct Chunk {
        Bytes data;
        // Pause after the previous chunk was fully written; makes split answers arrive separately.
        Nanos gapBefore = 0;
        Counts counts = Counts::Nothing;
        // Not written before this time: the bytes of a paced line keep to the line rate.
        Nanos due = 0;
    };

    // An answer waiting for --delay. The delay is the same for all, so appending keeps the queue
    // in order of due.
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
    void logLine(Nanos when) const;
    struct Signals {
        bool stop = false;
        bool start = false;
    };
    static Signals takeSignals();
    bool startLines(Nanos now);
    bool flood();
    Nanos headDue() const;
    void queueLine(const Bytes &text, Nanos start);
    void queueAnswer(const Bytes &frame);
    bool roomFor(std::size_t size);
    std::optional<Nanos> nextDeadline() const;

    const Options &options_;
    const int master_;
    const int slave_;
    const int logFd_;
    const int lineLogFd_;

    // One queue for lines and answers, sent strictly in order: an answer waits until a line queued
    // before it is out, and neither is split by the other.
    std::deque<Chunk> output_;
    std::size_t queuedBytes_ = 0;
    std::size_t headWritten_ = 0;
    Nanos lastChunkDone_ = 0;
    // Set once a write falls short; cleared by run() when poll reports room. While it is set
    // writeOutput() writes nothing.
    bool masterFull_ = false;
    bool dropWarned_ = false;

    std::deque<DelayedAnswer> delayed_;

    std::size_t nextLine_ = 0;
    Nanos nextLineAt_ = 0;
    bool linesActive_ = false;
    bool held_ = false;
    // Tells the two reasons apart for which startLines() returns false: set for an error, clear
    // for a stop signal.
    bool failed_ = false;

    bool stdinOpen_ = false;
    Bytes stdinPartial_;

    unsigned long long requests_ = 0;
    unsigned long long answers_ = 0;
    // Answers built, those dropped later included. --corrupt-every goes by this count, so it does
    // not depend on what the reader takes.
    unsigned long long answersMade_ = 0;
    unsigned long long lines_ = 0;
};

// Accepts or refuses a line or frame as a whole, so the limit never cuts one in half. With 65530
// bytes queued a frame of ten is refused, since 65540 is over 65536. The warning comes once in a
// run.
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

// A paced line goes out a byte at a time, each at its due time from the line's start on.
void Lock::queueLine(const Bytes &text, Nanos start)
{
    Bytes data = text + (options_.crlf ? "\r\n" : "\n");
    if (!roomFor(data.size())) {
        return;
    }
    queuedBytes_ += data.size();
    if (options_.pace == 0) {
        output_.push_back(Chunk{std::move(data), 0, Counts::Line});
        return;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Computed from the line's start, so rounding does not add up: at 960 bytes a second byte
        // 1 is due after 1,041,666 ns and byte 2 after 2,083,333 ns. Multiplying first keeps the
        // fraction that dividing first would lose.
        const Nanos due = start + static_cast<Nanos>(i) * kNanosPerSecond / options_.pace;
        output_.push_back(Chunk{data.substr(i, 1), 0, i + 1 == data.size() ? Counts::Line : Counts::Nothing, due});
    }
}

void Lock::queueAnswer(const Bytes &frame)
{
    if (!roomFor(frame.size())) {
        return;
    }
    const auto pieces = static_cast<std::size_t>(options_.split);
    const std::size_t base = frame.size() / pieces;
    // The first pieces take the bytes left over: ten bytes in three pieces go as 4, 3 and 3.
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

// Queues at most one line a call and sets when the next is due, whether or not queueLine() found
// room for it. run() calls it again at that time.
void Lock::scheduleLines(Nanos now)
{
    if (!linesActive_ || now < nextLineAt_) {
        return;
    }
    const Bytes &line = options_.lines[nextLine_];
    // Starts at the planned time, not at now, so a late wake-up does not shift a paced line's
    // bytes.
    queueLine(line, nextLineAt_);
    if (++nextLine_ == options_.lines.size()) {
        nextLine_ = 0;
        linesActive_ = options_.repeat;
    }
    // Keep to the original rhythm, but after a long stall start afresh instead of sending a burst. A
    // paced line's own bytes come first.
    if (options_.pace > 0) {
        // At 960 bytes a second a line of 11 bytes and its LF takes 12.5 ms, so with an interval
        // of 1000 ms the next one is due 1012.5 ms after this one.
        const std::size_t bytes = line.size() + (options_.crlf ? 2 : 1);
        nextLineAt_ += static_cast<Nanos>(bytes) * kNanosPerSecond / options_.pace;
    }
    nextLineAt_ += options_.intervalMs * kNanosPerMs;
    // With an interval of 1000 ms and no pace, a line due at 5.0 s but handled at 7.3 s would be
    // followed at 6.0 s, already past; the next is set to 8.3 s.
    if (nextLineAt_ <= now) {
        nextLineAt_ = now + options_.intervalMs * kNanosPerMs;
    }
}

void Lock::releaseDueAnswers(Nanos now)
{
    while (!delayed_.empty() && delayed_.front().due <= now) {
        queueAnswer(delayed_.front().frame);
        delayed_.pop_front();
    }
}

// Writes chunks until the head is not yet due, the port takes no more or the queue is empty.
// Returns false only for a write error that the lock cannot go on from.
bool Lock::writeOutput(Nanos now)
{
    while (!output_.empty() && !masterFull_) {
        Chunk &head = output_.front();
        // A chunk begun is finished without regard to time; the due time holds only for its first
        // byte.
        if (headWritten_ == 0 && now < headDue()) {
            return true;
        }
        const std::size_t remaining = head.data.size() - headWritten_;
        // Read before the write, so the time logged for a line is not later than the moment a
        // reader can see it.
        const Nanos writing = monotonicNow();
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
        // A short write means the port is full: the rest of the chunk waits for room and goes on
        // from headWritten_.
        if (headWritten_ < head.data.size()) {
            masterFull_ = true;
            return true;
        }
        if (head.counts == Counts::Line) {
            ++lines_;
            logLine(writing);
        } else if (head.counts == Counts::Answer) {
            ++answers_;
        }
        queuedBytes_ -= head.data.size();
        output_.pop_front();
        headWritten_ = 0;
        // The gap before the next piece runs from the end of this write, so the clock is read
        // again.
        now = monotonicNow();
        lastChunkDone_ = now;
    }
    return true;
}

// Gives all bytes of one read the same time. A failing log is reported but does not stop the lock.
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
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

// The later of the two limits: a piece with a gap of 2 ms after a chunk finished at 100 ms is due
// at 102 ms, while a paced byte goes by its own due time. writeOutput() and nextDeadline() share
// it, so the loop wakes when the chunk may go. output_ must not be empty.
Nanos Lock::headDue() const
{
    const Chunk &head = output_.front();
    return std::max(lastChunkDone_ + head.gapBefore, head.due);
}

void Lock::logLine(Nanos when) const
{
    if (lineLogFd_ < 0) {
        return;
    }
    char line[24];
    const int length = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(when));
    if (write(lineLogFd_, line, static_cast<std::size_t>(length)) != length) {
        std::fprintf(stderr, "simlock: writing the line log failed: %s\n", std::strerror(errno));
    }
}

void Lock::handleRequest(unsigned char request, Nanos now)
{
    ++requests_;
    // Null means the byte is no known request, an empty option that no key was given for it; both
    // go unanswered.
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
    // With --corrupt-every 3 the answers 3, 6, 9 and so on are hit. The XOR with a value other
    // than zero is sure to change the check byte.
    if (options_.corruptEvery > 0 && answersMade_ % static_cast<unsigned long long>(options_.corruptEvery) == 0) {
        frame[LockProtocol::CheckByte] ^= 0x5A;
    }

    Bytes bytes(reinterpret_cast<const char *>(frame.data()), frame.size());
    if (options_.delayMs == 0) {
        queueAnswer(bytes);
    } else {
        delayed_.push_back(DelayedAnswer{now + options_.delayMs * kNanosPerMs, std::move(bytes)});
    }
}

// Reads once a call; what is left makes poll report the port again. Returns false when reading has
// failed for good, which ends run().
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

void Lock::readStdin()
{
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    // queueLine() adds the line ending, so raw comes without it. Unlike for --line, a bad escape
    // does not end the program.
    auto forward = [this](const Bytes &raw) {
        auto line = unescape(raw);
        if (!line) {
            std::fprintf(stderr, "simlock: bad escape in input line, sent as it is\n");
        }
        queueLine(line ? *line : raw, monotonicNow());
    };
    // At the end of input a last line without a line feed is still sent. stdin is then left out of
    // the poll, which would otherwise report it ready without end.
    if (got <= 0) {
        if (got < 0) {
            std::fprintf(stderr, "simlock: reading stdin failed: %s\n", std::strerror(errno));
        }
        if (!stdinPartial_.empty()) {
            forward(stdinPartial_);
            stdinPartial_.clear();
        }
        stdinOpen_ = false;
        return;
    }
    stdinPartial_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // If the buffer holds ab, a line feed and cd, ab is forwarded and cd stays until a later read
    // completes it. The used part is erased once, after the loop.
    for (std::size_t end = stdinPartial_.find('\n'); end != Bytes::npos; end = stdinPartial_.find('\n', start)) {
        forward(stdinPartial_.substr(start, end - start));
        start = end + 1;
    }
    stdinPartial_.erase(0, start);
}

// The earliest time at which the loop has something to do by itself; without one it sleeps until a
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
    // Left out while the port is full: the head's time may have passed, and the loop would then
    // spin with a zero timeout instead of waiting for room.
    if (!output_.empty() && !masterFull_ && headWritten_ == 0) {
        consider(headDue());
    }
    return deadline;
}

// Empties the pipe and merges what it held, so repeated signals count once. The read end does not
// block, so the loop ends when nothing is left.
Lock::Signals Lock::takeSignals()
{
    Signals seen;
    char bytes[16];
    ssize_t got = 0;
    while ((got = read(gSignalPipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            seen.stop = seen.stop || bytes[i] == kStopByte;
            seen.start = seen.start || bytes[i] == kStartByte;
        }
    }
    return seen;
}

// Returns false when the lock is to stop: asked to during a flood, or failed (failed_).
bool Lock::startLines(Nanos now)
{
    held_ = false;
    // linesActive_ stays false on this path: after a flood the lines are not also sent by
    // scheduleLines().
    if (options_.floodSeconds > 0) {
        return flood();
    }
    linesActive_ = !options_.lines.empty();
    nextLineAt_ = now;
    return true;
}

// Writes the lines in turn, as fast as the pseudo-terminal takes them, for the flood's time. Then it
// reads back through its own descriptor of the slave what the reader has left, so that the count of
// lines taken is the lines written less those left.
bool Lock::flood()
{
    const char *end = options_.crlf ? "\r\n" : "\n";
    Bytes block;
    constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;
    // Adds whole rounds of lines, so the end of the block joins its start at a line's edge and
    // writing can go round. A single short line is repeated until the block holds 64 KiB or more.
    while (block.size() < kBlockBytes) {
        for (const Bytes &line : options_.lines) {
            block += line + end;
        }
    }
    auto linesIn = [](const char *data, std::size_t size) {
        return static_cast<unsigned long long>(std::count(data, data + size, '\n'));
    };
    unsigned long long written = 0;
    std::size_t offset = 0;
    const Nanos start = monotonicNow();
    const Nanos stop = start + options_.floodSeconds * kNanosPerSecond;
    for (Nanos now = start; now < stop; now = monotonicNow()) {
        const ssize_t got = write(master_, block.data() + offset, block.size() - offset);
        if (got > 0) {
            written += linesIn(block.data() + offset, static_cast<std::size_t>(got));
            offset = (offset + static_cast<std::size_t>(got)) % block.size();
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            std::fprintf(stderr, "simlock: write to pseudo-terminal failed: %s\n", std::strerror(errno));
            failed_ = true;
            return false;
        }
        pollfd fds[2] = {{master_, POLLOUT, 0}, {gSignalPipe[0], POLLIN, 0}};
        const timespec left = toTimespec(stop - now);
        if (ppoll(fds, 2, &left, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "simlock: poll failed: %s\n", std::strerror(errno));
            failed_ = true;
            return false;
        }
        if ((fds[1].revents & POLLIN) != 0 && takeSignals().stop) {
            return false;
        }
    }
    // Taken before the read-back, whose waiting is no part of the flood.
    const double seconds = static_cast<double>(monotonicNow() - start) / kNanosPerSecond;

    // The pseudo-terminal hands what it holds on to the slave's side a piece at a time, as room is
    // made there: it is empty once nothing more has come for a while.
    constexpr Nanos kQuiet = 20 * kNanosPerMs;
    unsigned long long unread = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(slave_, buffer, sizeof buffer);
        if (got > 0) {
            unread += linesIn(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        pollfd more{slave_, POLLIN, 0};
        const timespec quiet = toTimespec(kQuiet);
        // Zero means 20 ms without input; anything else tries the read again.
        if (ppoll(&more, 1, &quiet, nullptr) == 0) {
            break;
        }
    }
    lines_ += written;
    std::fprintf(stderr, "simlock: flood lines=%llu unread=%llu seconds=%.3f\n", written, unread, seconds);
    return true;
}

// Returns the exit status: 0 after a stop signal, 1 after an error. Each round first queues what
// has come due, then writes, then sleeps until the next deadline or input; the queueing comes
// first so that a due answer or line can go out in the same round. Output still queued at a stop
// is not sent.
int Lock::run()
{
    stdinOpen_ = options_.readStdin;
    held_ = options_.hold;
    if (!held_ && !startLines(monotonicNow())) {
        return failed_ ? 1 : 0;
    }

    for (;;) {
        Nanos now = monotonicNow();
        releaseDueAnswers(now);
        scheduleLines(now);
        if (!writeOutput(now)) {
            return 1;
        }
        const std::optional<Nanos> deadline = nextDeadline();
        timespec timeout{};
        if (deadline) {
            now = monotonicNow();
            timeout = toTimespec(*deadline > now ? *deadline - now : 0);
        }

        pollfd fds[3] = {};
        // Room is asked for only while the port is full. A port with room would be reported ready
        // every time and keep the loop from sleeping.
        fds[0] = {master_, static_cast<short>(POLLIN | (masterFull_ ? POLLOUT : 0)), 0};
        fds[1] = {gSignalPipe[0], POLLIN, 0};
        nfds_t count = 2;
        if (stdinOpen_) {
            fds[2] = {STDIN_FILENO, POLLIN, 0};
            count = 3;
        }
        if (ppoll(fds, count, deadline ? &timeout : nullptr, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "simlock: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        now = monotonicNow();
        if ((fds[1].revents & POLLIN) != 0) {
            const Signals signals = takeSignals();
            if (signals.stop) {
                return 0;
            }
            if (signals.start && held_ && !startLines(now)) {
                return failed_ ? 1 : 0;
            }
        }
        if ((fds[0].revents & POLLOUT) != 0) {
            masterFull_ = false;
        }
        // A hangup or error is read too, since read() gives the reason and poll would go on
        // reporting it.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readMaster(now)) {
            return 1;
        }
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            readStdin();
        }
        // stdin is not open at all; asking for it again would make each poll return at once.
        if (count == 3 && (fds[2].revents & POLLNVAL) != 0) {
            stdinOpen_ = false;
        }
    }
}

// The descriptor of a log appended to, -1 for none (an empty path); nothing if it cannot be opened.
std::optional<int> openLog(const std::string &path, const char *what)
{
    if (path.empty()) {
        return -1;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "simlock: cannot open %s %s: %s\n", what, path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    return fd;
}

} // namespace

// Sets everything up before it prints the path, as the path tells the reader that the lock is
// there: signals sent from then on find their handlers. Exits with 0 after a stop or --help, 1
// when something fails at run time, 2 for a wrong command line.
int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);

    const std::optional<int> logFd = openLog(options.logPath, "log");
    const std::optional<int> lineLogFd = openLog(options.lineLogPath, "line log");
    if (!logFd || !lineLogFd) {
        return 1;
    }

    // The pipe must be there before the handlers that write to it. takeSignals() counts on the
    // read end not blocking, the handlers on the write end.
    if (pipe(gSignalPipe) != 0 || !setFlags(gSignalPipe[0], O_NONBLOCK) || !setFlags(gSignalPipe[1], O_NONBLOCK)) {
        std::fprintf(stderr, "simlock: cannot create signal pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction start {};
    start.sa_handler = onStartSignal;
    sigemptyset(&start.sa_mask);
    sigaction(SIGUSR1, &start, nullptr);
    // Whoever reads our stdout may go away; that must not kill the lock.
    signal(SIGPIPE, SIG_IGN);

    int master = -1;
    int slave = -1;
    if (!options.device.empty()) {
        // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps
        // open() from waiting for a carrier. slave stays -1, which marks a device from here on.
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
    // Raw mode passes bytes unchanged and turns echo off; with echo the slave would send the
    // lock's own lines back to it as requests.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // A device may still hold bytes from before, which would be taken for requests; a new
    // pseudo-terminal has none.
    if (tcsetattr(line, TCSANOW, &tio) != 0 || (slave < 0 && tcflush(master, TCIOFLUSH) != 0)) {
        std::fprintf(stderr, "simlock: tcsetattr failed: %s\n", std::strerror(errno));
        return 1;
    }
    // The slave stays open for our whole life: with no slave open the master reads fail with EIO and
    // poll reports a hangup, which would make every close and reopen by the utility look fatal.
    // Our own descriptor of the slave is only ever read to take back what a flood left.
    if (!setFlags(master, O_NONBLOCK) || (slave >= 0 && !setFlags(slave, O_NONBLOCK))) {
        std::fprintf(stderr, "simlock: fcntl failed: %s\n", std::strerror(errno));
        return 1;
    }
    const char *slavePath = slave >= 0 ? ttyname(slave) : options.device.c_str();
    if (slavePath == nullptr) {
        std::fprintf(stderr, "simlock: ttyname failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%s\n", slavePath);
    // stdout is buffered when it is a pipe, so without the flush the reader would wait for the
    // path.
    std::fflush(stdout);

    Lock lock(options, master, slave, *logFd, *lineLogFd);
    const int status = lock.run();
    close(master);
    if (slave >= 0) {
        close(slave);
    }
    for (const int fd : {*logFd, *lineLogFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    lock.printStats();
    return status;
}
