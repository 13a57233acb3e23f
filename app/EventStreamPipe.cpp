#include "EventStream.h"

#include "AppLog.h"
#include "Application.h"

#include <QWinEventNotifier>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include <windows.h>

#include <sddl.h>

// The stream's transport on Windows: a named pipe of the user's session, made with a security descriptor
// that lets the user alone in, and driven by overlapped I/O whose events Qt's event loop waits on.

namespace {

// What Windows says of the last error, as a sentence of its own.
QString lastError(DWORD code = GetLastError())
{
    wchar_t *text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString said = length == 0 ? QStringLiteral("error %1").arg(code)
                               : QString::fromWCharArray(text, static_cast<qsizetype>(length)).trimmed();
    LocalFree(text);
    return said;
}

// The user this process runs as, as a SID string ("S-1-5-21-..."), or nothing where it cannot be told.
std::wstring userSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::wstring sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    wchar_t *text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// One overlapped operation at a time on a handle: its event, which Qt's event loop waits on, and the
// function called when it has completed.
class Operation {
public:
    explicit Operation(QObject *owner, std::function<void()> completed)
        : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), notifier_(event_)
    {
        io_.hEvent = event_;
        QObject::connect(&notifier_, &QWinEventNotifier::activated, owner,
                         Application::guarded([this, completed = std::move(completed)] {
                             // The event stays set until the next operation starts: the notifier would be
                             // called again and again for the one completion.
                             ResetEvent(event_);
                             if (std::exchange(busy_, false))
                                 completed();
                         }));
    }
    ~Operation() { CloseHandle(event_); }
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    bool valid() const { return event_ != nullptr; }
    OVERLAPPED *io() { return &io_; }

    // Starts: call() is the Win32 call with io(), which completes at once or later; both end in the
    // event. False, with the error left in GetLastError(), where it failed at once.
    template <typename Call> bool start(Call call)
    {
        ResetEvent(event_);
        if (!call() && GetLastError() != ERROR_IO_PENDING)
            return false;
        busy_ = true;
        return true;
    }
    // Has the completion called for an operation that was done before it could be started (a client that
    // connected before the pipe waited for one).
    void completeNow()
    {
        busy_ = true;
        SetEvent(event_);
    }
    // The bytes moved, or false (GetLastError()) where the operation failed.
    bool result(HANDLE handle, DWORD &bytes) { return GetOverlappedResult(handle, &io_, &bytes, FALSE) != 0; }
    // Ends an operation still running, waiting until the system is done with its buffer.
    void cancel(HANDLE handle)
    {
        if (!std::exchange(busy_, false))
            return;
        DWORD bytes = 0;
        CancelIoEx(handle, &io_);
        GetOverlappedResult(handle, &io_, &bytes, TRUE);
    }

private:
    HANDLE event_;
    OVERLAPPED io_{};
    QWinEventNotifier notifier_;
    bool busy_ = false;
};

// A connected client: one read always waiting (what the client sends is read and forgotten; its failure
// says that the client has gone), and one write at a time, of what queued up meanwhile.
class PipeClient final : public EventStream::Client {
public:
    PipeClient(EventStream &stream, HANDLE pipe)
        : Client(stream), pipe_(pipe), reading_(this, [this] { readDone(); }), writing_(this, [this] { written(); })
    {
        read();
    }
    ~PipeClient() override
    {
        reading_.cancel(pipe_);
        writing_.cancel(pipe_);
        // Closed, not disconnected first: a disconnection would throw away what the client has not read.
        CloseHandle(pipe_);
    }
    PipeClient(const PipeClient &) = delete;
    PipeClient &operator=(const PipeClient &) = delete;

    qint64 queued() const override { return static_cast<qint64>(pending_.size() + inFlight_.size()); }
    void write(const std::string &line) override
    {
        pending_ += line;
        if (inFlight_.empty())
            next();
    }

private:
    void read()
    {
        if (!reading_.start([this] { return ReadFile(pipe_, buffer_, sizeof buffer_, nullptr, reading_.io()); }))
            ended();
    }
    void readDone()
    {
        DWORD bytes = 0;
        if (reading_.result(pipe_, bytes))
            read();
        else
            ended();
    }
    void next()
    {
        if (pending_.empty())
            return;
        inFlight_.swap(pending_);
        if (!writing_.start([this] {
                return WriteFile(pipe_, inFlight_.data(), static_cast<DWORD>(inFlight_.size()), nullptr, writing_.io());
            }))
            ended();
    }
    void written()
    {
        DWORD bytes = 0;
        const bool done = writing_.result(pipe_, bytes);
        inFlight_.clear();
        if (done)
            next();
        else
            ended();
    }

    HANDLE pipe_;
    Operation reading_;
    Operation writing_;
    std::string pending_;  // written since the write in flight began
    std::string inFlight_; // given to WriteFile
    char buffer_[512]{};
};

} // namespace

// The instance of the pipe that waits for the next client; the pipe is this process's while it has one.
class EventStream::Endpoint {
public:
    explicit Endpoint(EventStream &stream) : stream_(stream), connecting_(&stream, [this] { connected(); }) {}
    ~Endpoint() { close(); }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    bool listening() const { return waiting_ != INVALID_HANDLE_VALUE; }

    // Makes the pipe's first instance, which fails where another process has one; the error is left in
    // GetLastError().
    bool listen(const QString &name)
    {
        name_ = name.toStdWString();
        const std::wstring sid = userSid();
        // Owner and the only one allowed in: this user; the DACL is protected from inherited entries.
        const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
        if (sid.empty() || !connecting_.valid() ||
            !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
            return false;
        return wait(FILE_FLAG_FIRST_PIPE_INSTANCE);
    }
    void close()
    {
        if (listening()) {
            connecting_.cancel(waiting_);
            CloseHandle(std::exchange(waiting_, INVALID_HANDLE_VALUE));
        }
        LocalFree(std::exchange(descriptor_, nullptr));
    }

private:
    // A new instance that waits for a client.
    bool wait(DWORD first)
    {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor_, FALSE};
        waiting_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 512, 0, &attributes);
        if (waiting_ == INVALID_HANDLE_VALUE)
            return false;
        if (connecting_.start([this] { return ConnectNamedPipe(waiting_, connecting_.io()); }))
            return true;
        if (GetLastError() == ERROR_PIPE_CONNECTED) {
            early_ = true;
            connecting_.completeNow();
            return true;
        }
        const DWORD error = GetLastError();
        CloseHandle(std::exchange(waiting_, INVALID_HANDLE_VALUE));
        SetLastError(error);
        return false;
    }
    void connected()
    {
        DWORD bytes = 0;
        HANDLE pipe = std::exchange(waiting_, INVALID_HANDLE_VALUE);
        // A client that has gone again already (ERROR_NO_DATA) leaves only the instance to close.
        if (std::exchange(early_, false) || connecting_.result(pipe, bytes))
            stream_.accept(new PipeClient(stream_, pipe));
        else
            CloseHandle(pipe);
        if (!wait(0)) {
            qCWarning(lcEvents).noquote() << "event stream: no more clients are taken:" << lastError();
            close();
        }
    }

    EventStream &stream_;
    std::wstring name_;
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    HANDLE waiting_ = INVALID_HANDLE_VALUE;
    bool early_ = false; // the client connected before the instance waited for it
    Operation connecting_;
};

EventStream::EventStream(QObject *owner) : QObject(owner), endpoint_(std::make_unique<Endpoint>(*this)) {}

EventStream::~EventStream()
{
    qDeleteAll(std::exchange(clients_, {}));
    release();
}

QString EventStream::endpoint()
{
    // Pipes are named for the whole machine: the user and the session keep one reader's from another's.
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return QStringLiteral("\\\\.\\pipe\\kellnerschloss-events-%1-%2")
        .arg(QString::fromStdWString(userSid()))
        .arg(session);
}

void EventStream::take()
{
    // The pipe goes with the process that made it, so none is ever left behind; while an instance holds
    // it, the next one is refused it (FILE_FLAG_FIRST_PIPE_INSTANCE) until that one has ended.
    if (endpoint_->listening())
        return;
    const QString name = endpoint();
    if (!endpoint_->listen(name)) {
        const DWORD error = GetLastError();
        qCWarning(lcEvents).noquote() << "event stream not offered at" << name << ":"
                                      << (error == ERROR_ACCESS_DENIED
                                              ? QStringLiteral("another instance of the reader offers it")
                                              : lastError(error));
        endpoint_->close();
        return;
    }
    qCInfo(lcEvents).noquote() << "event stream offered at" << name;
}

void EventStream::release()
{
    endpoint_->close();
}

int EventStream::follow()
{
    const QString name = endpoint();
    const std::wstring path = name.toStdWString();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // Busy: between two clients the reader has no instance waiting for a moment.
    do {
        pipe = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    } while (error == ERROR_PIPE_BUSY && WaitNamedPipeW(path.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
    if (pipe == INVALID_HANDLE_VALUE) {
        const char *why = "cannot be reached";
        if (error == ERROR_FILE_NOT_FOUND)
            why = "not there";
        else if (error == ERROR_ACCESS_DENIED)
            why = "permission denied: another user's";
        std::fprintf(stderr, "kellnerschloss: no key reader runs for this user (%s: %s)\n", qPrintable(name), why);
        std::fflush(stderr);
        return 1;
    }
    // A program of the GUI subsystem has the standard handles that it was given, and no console.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[4096];
    DWORD got = 0;
    DWORD put = 0;
    bool written = true;
    while (written && ReadFile(pipe, buffer, sizeof buffer, &got, nullptr))
        written = WriteFile(out, buffer, got, &put, nullptr) && put == got;
    error = GetLastError();
    CloseHandle(pipe);
    // The reader ended: its end of the pipe is closed (or, by a reader of another build, disconnected).
    return written && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) ? 0 : 1;
}
