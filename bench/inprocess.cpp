// Latency and throughput of the key reader's window beside a bare poll()/read() loop and a bare
// QSerialPort reader, all in this process on the same kind of pseudo-terminal. A second thread plays
// the lock on the master end; the window (under the offscreen platform) or a bare reader reads on the
// main thread. The readers take turns, so that each ratio compares figures taken over the same stretch
// of time.
//
// Prints one tab-separated row per figure: figure, this program, baseline, ratio, target, met.

#include "ApdComPort.h"
#include "Fonts.h"
#include "LockProtocol.h"
#include "PortOne.h"
#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One byte's time on the wire at 9600 baud: a real lock's last byte comes this long after the one
// before, so by then the reader has taken the rest of the line or answer and waits again.
constexpr auto ByteTime = 1042us;
// Pause between two line samples, and the poll period while answers are sampled: short, so that a
// thousand samples take seconds, yet long enough that an answer is in well before the next request.
constexpr auto SampleGap = 10ms;
constexpr auto PollPeriod = 20ms;
constexpr int WarmUpSamples = 50;
constexpr int TakeLimitMs = 2000;
constexpr std::size_t LineBytes = 17; // 16 digits and the line feed
constexpr double WireLinesPerSecond = 960.0 / LineBytes;
// Latency, median and p99, as a multiple of the bare loop's in the same run.
constexpr double LatencyWithin = 1.5;

enum class Panel { Orvelo, Dallas };

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "inprocess: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// What the reader saw change, and when: handed from the main thread to the lock's thread.
struct Seen {
    Clock::time_point at;
    Panel panel;
    std::string text;
};

// Posted by the reader, taken by the lock; an eventfd wakes the lock, so that it can wait for the reader
// and for the line at once.
class Handoff {
public:
    Handoff() : event_(::eventfd(0, EFD_CLOEXEC))
    {
        if (event_ < 0)
            fail("eventfd");
    }
    ~Handoff() { ::close(event_); }
    Handoff(const Handoff &) = delete;
    Handoff &operator=(const Handoff &) = delete;

    void post(Seen seen)
    {
        {
            const std::lock_guard lock(mutex_);
            seen_ = std::move(seen);
        }
        const std::uint64_t one = 1;
        if (::write(event_, &one, sizeof one) != sizeof one)
            fail("eventfd write");
    }

    // What the reader saw next; nothing if `orFd` (when given) becomes readable first.
    std::optional<Seen> take(int orFd = -1)
    {
        pollfd p[2] = {{event_, POLLIN, 0}, {orFd, POLLIN, 0}};
        int ready;
        while ((ready = ::poll(p, 2, TakeLimitMs)) < 0 && errno == EINTR) {
        }
        if (ready <= 0)
            fail("the reader showed nothing within 2 s");
        if ((p[0].revents & POLLIN) == 0)
            return std::nullopt;
        std::uint64_t count = 0;
        if (::read(event_, &count, sizeof count) != sizeof count)
            fail("eventfd read");
        const std::lock_guard lock(mutex_);
        std::optional<Seen> seen = std::move(seen_);
        seen_.reset();
        return seen;
    }

private:
    int event_;
    std::mutex mutex_;
    std::optional<Seen> seen_;
};

void writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) != 1)
                fail("the pseudo-terminal took nothing for 2 s");
        } else if (!(n < 0 && errno == EINTR)) {
            fail(std::string("write to the lock's end: ") + std::strerror(errno));
        }
    }
}

// A pseudo-terminal set up as the serial component sets up port 1: raw, 9600 baud, non-blocking.
struct BarePty {
    int master = -1;
    int slave = -1;

    BarePty()
    {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            fail(std::string("openpty: ") + std::strerror(errno));
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    }
    ~BarePty()
    {
        ::close(master);
        ::close(slave);
    }
    BarePty(const BarePty &) = delete;
    BarePty &operator=(const BarePty &) = delete;
};

// Wakes the bare loop when the lock is done.
struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            fail("pipe");
    }
    ~StopPipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    StopPipe(const StopPipe &) = delete;
    StopPipe &operator=(const StopPipe &) = delete;
    void stop() { writeAll(fds[1], "x", 1); }
};

// A different key for every sample, so that each sample changes the panel.
std::string lineKey(int sample)
{
    char key[17];
    const unsigned long long v = static_cast<unsigned>(sample + 1000) * 0x9E3779B97F4A7C15ULL;
    std::snprintf(key, sizeof key, "%016llX", v);
    return key;
}

std::uint64_t answerKey(int sample)
{
    const std::uint64_t n = static_cast<unsigned>(sample + 1000);
    return (n * 0x9E3779B97F4AULL) & 0xFFFFFFFFFFFFULL;
}

std::string answerFrame(std::uint8_t request, std::uint64_t key)
{
    LockProtocol::Key bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(key >> (8 * (bytes.size() - 1 - i)));
    const LockProtocol::Answer frame = LockProtocol::answer(bytes, request); // the lock says what it answers
    return {reinterpret_cast<const char *>(frame.data()), frame.size()};
}

// The lock's side of the line-mode samples: each line's last byte is timed until the panel shows it.
std::vector<double> lineSamples(int master, Handoff &seen, int samples)
{
    std::vector<double> us;
    for (int i = -WarmUpSamples; i < samples; ++i) {
        const std::string key = lineKey(i);
        writeAll(master, key.data(), key.size());
        std::this_thread::sleep_for(ByteTime);
        const auto sent = Clock::now();
        writeAll(master, "\n", 1);
        const Seen got = *seen.take();
        if (got.panel != Panel::Dallas || got.text != key + "OUT")
            fail("line " + key + " showed as '" + got.text + "'");
        if (i >= 0)
            us.push_back(micros(got.at - sent));
        std::this_thread::sleep_for(SampleGap);
    }
    return us;
}

struct AnswerSamples {
    std::vector<double> us; // an answer overtaken by the next request counts as infinitely late
    int overtaken = 0;
};

// The lock's side of the polled samples: each request is answered, and the answer's last byte is
// timed until its panel shows the key.
AnswerSamples answerSamples(int master, Handoff &seen, int samples)
{
    auto nextRequest = [master] {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1)
            fail("no request within 2 s");
        std::uint8_t requests[64];
        const ssize_t n = ::read(master, requests, sizeof requests);
        if (n <= 0 ||
            (requests[n - 1] != LockProtocol::DallasRequest && requests[n - 1] != LockProtocol::OrveloRequest))
            fail("reading the request failed");
        return requests[n - 1];
    };
    AnswerSamples got;
    std::set<std::string> sentKeys;
    std::uint8_t request = nextRequest();
    for (int i = -WarmUpSamples; i < samples; ++i) {
        const std::uint64_t key = answerKey(i);
        const std::string frame = answerFrame(request, key);
        writeAll(master, frame.data(), frame.size() - 1);
        std::this_thread::sleep_for(ByteTime);
        const auto sent = Clock::now();
        writeAll(master, frame.data() + frame.size() - 1, 1);
        sentKeys.insert(std::to_string(key));
        const std::optional<Seen> shown = seen.take(master);
        if (shown && sentKeys.count(shown->text) == 0)
            fail("answer " + std::to_string(key) + " showed as '" + shown->text + "'");
        // Shown in the other panel, or an earlier key shown late: the next request went out before the
        // answer was read, and the reader took it for that one, which the protocol cannot tell apart.
        // Such an answer is overtaken too.
        const Panel want = request == LockProtocol::OrveloRequest ? Panel::Orvelo : Panel::Dallas;
        if (!shown || shown->panel != want || shown->text != std::to_string(key)) {
            // A request came before the panel changed, so the reader has started a new answer and this
            // one is lost. The request after it is answered again, once the late byte has gone into
            // the one left unanswered.
            if (i >= 0) {
                got.us.push_back(std::numeric_limits<double>::infinity());
                ++got.overtaken;
            }
            nextRequest();
            request = nextRequest();
            continue;
        }
        if (i >= 0)
            got.us.push_back(micros(shown->at - sent));
        request = nextRequest();
    }
    return got;
}

// Cuts what the bare QSerialPort reader reads into lines at the line feeds, found with memchr.
class LineCutter {
public:
    template <typename F> void feed(const char *data, std::size_t size, F &&onLine)
    {
        for (const char *end = data + size; data < end;) {
            const auto *lf = static_cast<const char *>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            if (!lf) {
                partial_.append(data, end);
                return;
            }
            if (partial_.empty()) {
                onLine(std::string_view(data, static_cast<std::size_t>(lf - data)));
            } else {
                partial_.append(data, lf);
                onLine(std::string_view(partial_));
                partial_.clear();
            }
            data = lf + 1;
        }
    }

private:
    std::string partial_;
};

// A window with one label of a panel's size and font, for a bare reader that shows each line as the
// key reader does: how much of the key reader's cost is Qt's for showing a text.
class BareLabel {
public:
    BareLabel()
    {
        window_.resize(384, 214);
        label_ = new QLabel(&window_);
        label_->setGeometry(24, 128, 217, 41);
        label_->setFixedSize(217, 41);
        label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label_->setFont(QFont(QStringLiteral("MS Sans Serif"), 14));
        window_.show();
    }
    void show(std::string_view text)
    {
        label_->setText(QLatin1String(text.data(), static_cast<qsizetype>(text.size())));
    }

private:
    QWidget window_;
    QLabel *label_;
};

// Runs the lock in a thread once the event loop runs, and the event loop until the lock is done.
void runWithLock(const std::function<void()> &lock)
{
    std::thread player;
    QTimer::singleShot(0, [&] {
        player = std::thread([&] {
            lock();
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        });
    });
    QApplication::exec();
    player.join();
}

// The key reader's window on port 1, the lock played from a second thread.
class Window {
public:
    Window() : form_(std::make_unique<TForm1>())
    {
        form_->show();
        port_ = form_->findChild<TApdComPort *>();
        panel1_ = form_->findChild<QLabel *>(QStringLiteral("Panel1"));
        panel2_ = form_->findChild<QLabel *>(QStringLiteral("Panel2"));
        if (!port_ || !panel1_ || !panel2_ || !port_->Open())
            fail("the window has no open port or no panels");
    }

    // Reports each change of the Dallas panel made by a line's end.
    void watchLines(Handoff &seen)
    {
        auto original = port_->OnTriggerData;
        port_->OnTriggerData = [this, &seen, original](TApdComPort &cp, std::uint16_t handle) {
            original(cp, handle);
            const auto at = Clock::now();
            if (panel2_->text() != last2_) {
                last2_ = panel2_->text();
                seen.post({at, Panel::Dallas, last2_.toStdString()});
            }
        };
        last2_ = panel2_->text();
    }

    // Polled mode with the given period; reports each change of either panel made by an answer.
    void watchAnswers(Handoff &seen, std::chrono::milliseconds period)
    {
        form_->findChild<QAction *>(QStringLiteral("MitPolling1"))->trigger();
        const auto timers = form_->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
        if (timers.size() != 1 || !timers.front()->isActive())
            fail("the window has no single running poll timer");
        timers.front()->setInterval(period);
        auto original = port_->OnTriggerAvail;
        port_->OnTriggerAvail = [this, &seen, original](TApdComPort &cp, std::uint16_t count) {
            original(cp, count);
            const auto at = Clock::now();
            if (panel1_->text() != last1_) {
                last1_ = panel1_->text();
                seen.post({at, Panel::Orvelo, last1_.toStdString()});
            } else if (panel2_->text() != last2_) {
                last2_ = panel2_->text();
                seen.post({at, Panel::Dallas, last2_.toStdString()});
            }
        };
        last1_ = panel1_->text();
        last2_ = panel2_->text();
    }

    // Checks every line's text against the keys the lock alternates; reports the end of the last one.
    void countLines(const std::vector<QString> &texts, std::size_t total, Handoff &done)
    {
        auto original = port_->OnTriggerData;
        port_->OnTriggerData = [this, &texts, total, &done, original,
                                count = std::size_t{0}](TApdComPort &cp, std::uint16_t handle) mutable {
            original(cp, handle);
            if (count >= total)
                return;
            if (panel2_->text() != texts[count % texts.size()]) {
                done.post({Clock::now(), Panel::Dallas,
                           "line " + std::to_string(count) + " showed as '" + panel2_->text().toStdString() + "'"});
                count = total;
                return;
            }
            if (++count == total)
                done.post({Clock::now(), Panel::Dallas, {}});
        };
    }

private:
    std::unique_ptr<TForm1> form_;
    TApdComPort *port_ = nullptr;
    QLabel *panel1_ = nullptr;
    QLabel *panel2_ = nullptr;
    QString last1_, last2_;
};

// The bare loop: wait, read, find the end of the line. What the window adds to this is its own.
void bareLines(int slave, int stop, Handoff &seen)
{
    std::string line;
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{slave, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            fail("poll");
        if (p[1].revents != 0)
            return;
        const ssize_t n = ::read(slave, buf, sizeof buf);
        if (n <= 0)
            continue;
        const auto at = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            seen.post({at, Panel::Dallas, line + "OUT"});
            line.clear();
        }
    }
}

// The bare polled loop: a request every period, then count the answer's bytes.
void bareAnswers(int slave, int stop, Handoff &seen, std::chrono::milliseconds period)
{
    using namespace LockProtocol;
    std::uint8_t request = DallasRequest;
    std::string answer;
    auto next = Clock::now() + period;
    char buf[64];
    for (;;) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        pollfd p[2] = {{slave, POLLIN, 0}, {stop, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (r < 0 && errno != EINTR)
            fail("poll");
        if (p[1].revents != 0)
            return;
        if (r == 0 || Clock::now() >= next) {
            request = request == DallasRequest ? OrveloRequest : DallasRequest;
            answer.clear();
            writeAll(slave, reinterpret_cast<const char *>(&request), 1);
            next += period;
            continue;
        }
        const ssize_t n = ::read(slave, buf, sizeof buf);
        if (n <= 0)
            continue;
        const auto at = Clock::now();
        answer.append(buf, static_cast<std::size_t>(n));
        if (answer.size() == AnswerLength) {
            std::uint64_t key = 0;
            for (std::size_t i = KeyFirst; i < KeyFirst + KeyLength; ++i)
                key = key << 8 | static_cast<unsigned char>(answer[i]);
            seen.post({at, request == OrveloRequest ? Panel::Orvelo : Panel::Dallas, std::to_string(key)});
        }
    }
}

// The bare QSerialPort reader: port 1 opened and set up as the serial component does it (the same
// 4096-byte read buffer), and at each readyRead everything read and its line feeds found with memchr.
// What the window costs beyond this is the program's own; the rest is Qt's.
class QtSerialReader {
public:
    // Called with the time of each read and the bytes read.
    using OnRead = std::function<void(Clock::time_point, const char *, std::size_t)>;

    explicit QtSerialReader(OnRead onRead) : onRead_(std::move(onRead)), buf_(65536)
    {
        port_.setPortName(QStringLiteral("/dev/ttyS0"));
        port_.setReadBufferSize(static_cast<qint64>(TApdComPort::InSize));
        if (!port_.open(QIODevice::ReadWrite) || !port_.setBaudRate(9600) || !port_.setDataBits(QSerialPort::Data8) ||
            !port_.setParity(QSerialPort::NoParity) || !port_.setStopBits(QSerialPort::OneStop) ||
            !port_.setFlowControl(QSerialPort::NoFlowControl))
            fail("the bare QSerialPort reader could not open port 1: " + port_.errorString().toStdString());
        port_.clear();
        QObject::connect(&port_, &QSerialPort::readyRead, [this] {
            qint64 n;
            while ((n = port_.read(buf_.data(), static_cast<qint64>(buf_.size()))) > 0)
                onRead_(Clock::now(), buf_.data(), static_cast<std::size_t>(n));
        });
    }

private:
    OnRead onRead_;
    std::vector<char> buf_;
    QSerialPort port_;
};

// Lines the lock sends in turn when it floods the line.
const std::vector<std::string> FloodKeys{"0123456789ABCDEF", "FEDCBA9876543210"};

// Writes the flood of key lines as fast as the pseudo-terminal takes them; returns when it started.
Clock::time_point flood(int master, std::size_t lines)
{
    std::string block;
    constexpr std::size_t BlockLines = 4096;
    for (std::size_t i = 0; i < BlockLines; ++i)
        block += FloodKeys[i % FloodKeys.size()] + "\n";
    const auto start = Clock::now();
    for (std::size_t done = 0; done < lines;) {
        const std::size_t n = std::min(BlockLines, lines - done);
        writeAll(master, block.data(), n * LineBytes);
        done += n;
    }
    return start;
}

struct Stats {
    double median;
    double p99;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) { return v[static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1]; };
    return {rank(0.5), rank(0.99)};
}

std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

void row(const std::string &figure, const std::string &ours, const std::string &base, const std::string &ratio,
         const std::string &target, std::optional<bool> met)
{
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), ours.c_str(), base.c_str(), ratio.c_str(), target.c_str(),
                !met   ? "-"
                : *met ? "yes"
                       : "no");
    std::fflush(stdout);
}

// Rows of the latency figures. Without a target the row is for comparison only; nor can it be met or
// missed against a baseline that lost answers.
void latencyRows(const std::string &kind, const std::vector<double> &oursUs, const std::vector<double> &bareUs,
                 std::optional<double> within)
{
    const Stats ours = stats(oursUs), bare = stats(bareUs);
    const std::string n = " (" + std::to_string(oursUs.size()) + " samples)";
    const std::string target = within ? "<= " + format("%.1f", *within) + "x baseline" : "-";
    auto line = [&](const std::string &figure, double a, double b) {
        const char *met = !within || !std::isfinite(b) ? "-" : a <= *within * b ? "yes" : "no";
        std::printf("%s\t%.1f\t%.1f\t%.2f\t%s\t%s\n", figure.c_str(), a, b, a / b, target.c_str(), met);
        std::fflush(stdout);
    };
    line("latency, " + kind + ", median, us" + n, ours.median, bare.median);
    line("latency, " + kind + ", p99, us" + n, ours.p99, bare.p99);
}

std::string overtakenNote(const AnswerSamples &ours, const AnswerSamples &bare)
{
    if (ours.overtaken == 0 && bare.overtaken == 0)
        return {};
    return " (answers lost to the next request: " + std::to_string(ours.overtaken) + " / " +
           std::to_string(bare.overtaken) + ")";
}

// The readers take turns, a share of the samples or lines each turn, and each figure is taken over all
// turns: a machine that slows down for a while then slows every reader alike, and their ratio holds.
constexpr int Turns = 5;

template <typename T> void append(std::vector<T> &to, const std::vector<T> &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

std::vector<double> windowLineSamples(Handoff &seen, int samples)
{
    const LockLine line;
    Window w;
    w.watchLines(seen);
    std::vector<double> us;
    runWithLock([&] { us = lineSamples(line.masterFd(), seen, samples); });
    return us;
}

std::vector<double> bareLineSamples(Handoff &seen, int samples)
{
    const BarePty pty;
    StopPipe stop;
    std::vector<double> us;
    std::thread lock([&] {
        us = lineSamples(pty.master, seen, samples);
        stop.stop();
    });
    bareLines(pty.slave, stop.fds[0], seen);
    lock.join();
    return us;
}

// The bare QSerialPort reader, without or with a label that shows each line.
std::vector<double> qtSerialLineSamples(Handoff &seen, int samples, bool withLabel)
{
    const LockLine line;
    std::optional<BareLabel> label;
    if (withLabel)
        label.emplace();
    LineCutter lines;
    const QtSerialReader reader([&](Clock::time_point, const char *data, std::size_t size) {
        lines.feed(data, size, [&](std::string_view text) {
            const std::string shown = std::string(text) + "OUT";
            if (label)
                label->show(shown);
            seen.post({Clock::now(), Panel::Dallas, shown});
        });
    });
    std::vector<double> us;
    runWithLock([&] { us = lineSamples(line.masterFd(), seen, samples); });
    return us;
}

AnswerSamples windowAnswerSamples(Handoff &seen, int samples)
{
    const LockLine line;
    Window w;
    w.watchAnswers(seen, PollPeriod);
    AnswerSamples got;
    runWithLock([&] { got = answerSamples(line.masterFd(), seen, samples); });
    return got;
}

AnswerSamples bareAnswerSamples(Handoff &seen, int samples)
{
    const BarePty pty;
    StopPipe stop;
    AnswerSamples got;
    std::thread lock([&] {
        got = answerSamples(pty.master, seen, samples);
        stop.stop();
    });
    bareAnswers(pty.slave, stop.fds[0], seen, PollPeriod);
    lock.join();
    return got;
}

void latency(int samples)
{
    Handoff seen;
    const int perTurn = std::max(1, samples / Turns);
    std::vector<double> ours, bare, qtSerial, qtSerialLabel;
    AnswerSamples oursPolled, barePolled;
    auto appendAnswers = [](AnswerSamples &to, const AnswerSamples &from) {
        append(to.us, from.us);
        to.overtaken += from.overtaken;
    };
    for (int turn = 0; turn < Turns; ++turn) {
        append(ours, windowLineSamples(seen, perTurn));
        append(bare, bareLineSamples(seen, perTurn));
        append(qtSerial, qtSerialLineSamples(seen, perTurn, false));
        append(qtSerialLabel, qtSerialLineSamples(seen, perTurn, true));
        appendAnswers(oursPolled, windowAnswerSamples(seen, perTurn));
        appendAnswers(barePolled, bareAnswerSamples(seen, perTurn));
    }
    latencyRows("line mode", ours, bare, LatencyWithin);
    latencyRows("line mode, bare QSerialPort reader as this program", qtSerial, bare, std::nullopt);
    latencyRows("line mode, the same with a label set per line as this program", qtSerialLabel, bare, std::nullopt);
    latencyRows("polled" + overtakenNote(oursPolled, barePolled), oursPolled.us, barePolled.us, LatencyWithin);
}

// Bytes per second of the window reading `lines` key lines, each line's text checked.
double windowThroughput(std::size_t lines)
{
    const LockLine line;
    Window w;
    Handoff done;
    std::vector<QString> texts;
    for (const std::string &k : FloodKeys)
        texts.push_back(QString::fromStdString(k + "OUT"));
    w.countLines(texts, lines, done);
    double bytesPerSecond = 0;
    runWithLock([&] {
        const auto start = flood(line.masterFd(), lines);
        const Seen end = *done.take();
        if (!end.text.empty())
            fail(end.text);
        bytesPerSecond = static_cast<double>(lines * LineBytes) / std::chrono::duration<double>(end.at - start).count();
    });
    return bytesPerSecond;
}

double bareThroughput(std::size_t lines)
{
    const BarePty pty;
    Clock::time_point start;
    std::thread lock([&] { start = flood(pty.master, lines); });
    std::vector<char> buf(65536);
    std::size_t seenLines = 0, bytes = 0;
    while (seenLines < lines) {
        pollfd p{pty.slave, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1)
            fail("the bare loop lost lines: " + std::to_string(seenLines) + " of " + std::to_string(lines));
        const ssize_t n = ::read(pty.slave, buf.data(), buf.size());
        if (n <= 0)
            continue;
        bytes += static_cast<std::size_t>(n);
        seenLines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    }
    const auto end = Clock::now();
    lock.join();
    return static_cast<double>(bytes) / std::chrono::duration<double>(end - start).count();
}

// The bare QSerialPort reader counting line feeds, or setting a label's text for each line.
double qtSerialThroughput(std::size_t lines, bool withLabel)
{
    const LockLine line;
    std::optional<BareLabel> label;
    if (withLabel)
        label.emplace();
    LineCutter cutter;
    Handoff done;
    std::size_t seenLines = 0, bytes = 0;
    const QtSerialReader reader([&](Clock::time_point at, const char *data, std::size_t size) {
        bytes += size;
        if (label) {
            cutter.feed(data, size, [&](std::string_view text) {
                label->show(text);
                if (++seenLines == lines)
                    done.post({Clock::now(), Panel::Dallas, {}});
            });
            return;
        }
        for (const char *stop = data + size;
             (data = static_cast<const char *>(std::memchr(data, '\n', static_cast<std::size_t>(stop - data)))); ++data)
            ++seenLines;
        if (seenLines == lines)
            done.post({at, Panel::Dallas, {}});
    });
    Clock::time_point start, end;
    runWithLock([&] {
        start = flood(line.masterFd(), lines);
        end = done.take()->at;
    });
    return static_cast<double>(bytes) / std::chrono::duration<double>(end - start).count();
}

void throughput(std::size_t lines, std::size_t bareLinesTotal)
{
    const std::size_t perTurn = std::max<std::size_t>(1, lines / Turns);
    const std::size_t barePerTurn = std::max<std::size_t>(1, bareLinesTotal / Turns);
    // Each turn's figures, and each turn's ratios of the window's to every baseline's.
    std::vector<double> ours, bare, qtSerial, qtSerialLabel, toBare, toQtSerial, toQtSerialLabel;
    for (int turn = 0; turn < Turns; ++turn) {
        ours.push_back(windowThroughput(perTurn));
        bare.push_back(bareThroughput(barePerTurn));
        qtSerial.push_back(qtSerialThroughput(perTurn, false));
        qtSerialLabel.push_back(qtSerialThroughput(perTurn, true));
        toBare.push_back(ours.back() / bare.back());
        toQtSerial.push_back(ours.back() / qtSerial.back());
        toQtSerialLabel.push_back(ours.back() / qtSerialLabel.back());
    }
    const double oursBytes = stats(ours).median;
    const std::string n = " (" + std::to_string(perTurn * Turns) + " lines)";
    // A row against one baseline: the medians of the turns' figures and of the turns' ratios.
    auto against = [&](const std::string &figure, const std::vector<double> &base, const std::vector<double> &ratios,
                       std::optional<double> atLeast) {
        const double ratio = stats(ratios).median;
        row(figure, format("%.3g", oursBytes), format("%.3g", stats(base).median), format("%.3f", ratio),
            atLeast ? ">= " + format("%.1f", *atLeast) + "x baseline" : "-",
            atLeast ? std::optional<bool>(ratio >= *atLeast) : std::nullopt);
    };
    against("throughput, bytes/s" + n, bare, toBare, 0.5);
    against("throughput, bytes/s; baseline: bare QSerialPort reader", qtSerial, toQtSerial, 0.8);
    against("throughput, bytes/s; baseline: the same with a label set per line", qtSerialLabel, toQtSerialLabel,
            std::nullopt);
    const double oursLinesPerSecond = oursBytes / LineBytes;
    row("throughput, lines/s; baseline: 9600 baud", format("%.0f", oursLinesPerSecond),
        format("%.1f", WireLinesPerSecond), format("%.0f", oursLinesPerSecond / WireLinesPerSecond),
        ">= 1000x baseline", oursLinesPerSecond >= 1000 * WireLinesPerSecond);
}

long argument(int argc, char **argv, const char *name, long fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    QString why;
    if (!PortOne::enterPrivateNamespace(&why))
        fail(why.toStdString());
    // A benchmark stops by itself, whatever hangs.
    ::alarm(600);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    Fonts::substituteNearestFaces(); // the bare labels' font, as the window has it

    const int samples = static_cast<int>(argument(argc, argv, "--samples", 1000));
    const auto lines = static_cast<std::size_t>(argument(argc, argv, "--lines", 200000));
    const auto bareLines = static_cast<std::size_t>(argument(argc, argv, "--bare-lines", 2000000));
    if (samples < 1 || lines < 1 || bareLines < 1)
        fail("usage: inprocess [--samples N] [--lines N] [--bare-lines N]");
    latency(samples);
    throughput(lines, bareLines);
    return 0;
}
