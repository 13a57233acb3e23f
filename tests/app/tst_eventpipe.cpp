// The event stream's named pipe on Windows, from the side of the programs that connect to it: who may
// open it (its security descriptor as the system keeps it), the lines in order, a client that does not
// read, and the pipe taken over only from an instance that has ended.

#include "Deadlines.h"
#include "EventStream.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>

#include <windows.h>

#include <aclapi.h>

namespace {

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE && h != nullptr)
            CloseHandle(h);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

HANDLE connectTo(DWORD access = GENERIC_READ)
{
    return CreateFileW(EventStream::endpoint().toStdWString().c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

DWORD available(HANDLE pipe)
{
    DWORD bytes = 0;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &bytes, nullptr) ? bytes : 0;
}

// Everything that waits in the pipe now.
std::string drain(HANDLE pipe)
{
    std::string got;
    while (const DWORD bytes = available(pipe)) {
        std::string chunk(bytes, '\0');
        DWORD read = 0;
        if (!ReadFile(pipe, chunk.data(), bytes, &read, nullptr))
            break;
        got.append(chunk, 0, read);
    }
    return got;
}

// The lines that are not probes: those of a probe sent before a client was taken on may come late, as a
// write completes when the event loop next runs.
std::string withoutProbes(const std::string &lines)
{
    std::string kept;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (line.find("\"event\":\"probe\"") == std::string::npos)
            kept += line;
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return kept;
}

std::size_t lineCount(const std::string &lines)
{
    const std::string kept = withoutProbes(lines);
    return static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
}

// Sends a line until the client has one, so that the stream has taken it on; then takes what came.
bool accepted(EventStream &stream, HANDLE pipe)
{
    const bool arrived = QTest::qWaitFor(
        [&] {
            stream.send("probe");
            return available(pipe) > 0;
        },
        Deadlines::scaled(10000));
    drain(pipe);
    return arrived;
}

std::unique_ptr<char[]> userSidOf(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<char[]>(size);
    const bool read = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    CloseHandle(token);
    return read ? std::move(buffer) : nullptr;
}

PSID sidIn(const std::unique_ptr<char[]> &user)
{
    return reinterpret_cast<TOKEN_USER *>(user.get())->User.Sid;
}

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace

class TestEventPipe : public QObject {
    Q_OBJECT
private slots:
    void securityDescriptor();
    void anotherUserRefused();
    void linesInOrder();
    void stalledClientDropped();
    void takenOverOnlyFromAnEndedInstance();
};

// The user alone, as owner and in the one entry of a DACL that inherits nothing: read back from the pipe.
void TestEventPipe::securityDescriptor()
{
    EventStream stream;
    stream.take();
    const Handle client(connectTo(GENERIC_READ | READ_CONTROL));
    QVERIFY2(client.h != INVALID_HANDLE_VALUE, qPrintable(QString::number(GetLastError())));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    QCOMPARE(GetSecurityInfo(client.h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &descriptor),
             DWORD{ERROR_SUCCESS});
    const std::unique_ptr<void, decltype(&LocalFree)> freed(descriptor, &LocalFree);
    const auto user = userSidOf(GetCurrentProcess());
    QVERIFY(user != nullptr);
    QVERIFY(owner != nullptr && EqualSid(owner, sidIn(user)));
    QVERIFY(dacl != nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    QVERIFY(GetSecurityDescriptorControl(descriptor, &control, &revision));
    QVERIFY((control & SE_DACL_PROTECTED) != 0);
    QCOMPARE(dacl->AceCount, WORD{1});
    void *entry = nullptr;
    QVERIFY(GetAce(dacl, 0, &entry));
    const auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(entry);
    QCOMPARE(ace->Header.AceType, BYTE{ACCESS_ALLOWED_ACE_TYPE});
    QVERIFY(EqualSid(const_cast<DWORD *>(&ace->SidStart), sidIn(user)));
}

// Another user stands in as this one's token with its user SID for denying only: the one entry then
// lets nobody in.
void TestEventPipe::anotherUserRefused()
{
    EventStream stream;
    stream.take();
    HANDLE token = nullptr;
    QVERIFY(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
    const Handle own(token);
    const auto user = userSidOf(GetCurrentProcess());
    SID_AND_ATTRIBUTES disabled{sidIn(user), 0};
    HANDLE restricted = nullptr;
    QVERIFY(CreateRestrictedToken(own.h, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted));
    const Handle other(restricted);
    QVERIFY(ImpersonateLoggedOnUser(other.h));
    const Handle refused(connectTo());
    const DWORD error = GetLastError();
    RevertToSelf();
    if (refused.h != INVALID_HANDLE_VALUE && underWine())
        QSKIP("Wine lets a token whose user is for denying only open the pipe: it does not model deny-only SIDs");
    QVERIFY(refused.h == INVALID_HANDLE_VALUE);
    QCOMPARE(error, DWORD{ERROR_ACCESS_DENIED});
}

void TestEventPipe::linesInOrder()
{
    EventStream stream;
    stream.take();
    // One instance of the pipe waits at a time: the next client connects once the stream has taken one.
    const Handle first(connectTo());
    QVERIFY(accepted(stream, first.h));
    const Handle second(connectTo());
    QVERIFY(accepted(stream, second.h));
    // The first had the second's probes too.
    drain(first.h);
    stream.send("key", {{"panel", "dallas"}, {"key", "0123456789ABCDEF"}});
    stream.send("out", {{"shown", "a \"quoted\"\ttext"}});
    const QRegularExpression lines(
        QStringLiteral("^\\{\"time\":\"[-0-9T:.+]{29}\",\"event\":\"key\",\"panel\":\"dallas\",\"key\":"
                       "\"0123456789ABCDEF\"\\}\n\\{\"time\":\"[-0-9T:.+]{29}\",\"event\":\"out\",\"shown\":"
                       "\"a \\\\\"quoted\\\\\"\\\\u0009text\"\\}\n$"));
    for (const HANDLE client : {first.h, second.h}) {
        std::string got;
        QVERIFY(QTest::qWaitFor(
            [&] {
                got += drain(client);
                return lineCount(got) == 2;
            },
            Deadlines::scaled(10000)));
        QVERIFY2(lines.match(QString::fromStdString(withoutProbes(got))).hasMatch(), got.c_str());
    }
}

// A client that reads nothing is dropped once its queue is full, and said so once; one that reads goes on.
void TestEventPipe::stalledClientDropped()
{
    EventStream stream;
    stream.take();
    const Handle stalled(connectTo());
    QVERIFY(accepted(stream, stalled.h));
    const Handle reading(connectTo());
    QVERIFY(accepted(stream, reading.h));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^event stream: a client that did not read \\d+ bytes")));
    const std::string text(1000, 'x');
    std::string got;
    // Twice the queue and far more than the pipe's buffer; each line read before the next is sent.
    for (qint64 sent = 1; sent <= 2 * EventStream::QueueLimit / 1000; ++sent) {
        stream.send("key", {{"key", text}});
        QVERIFY(QTest::qWaitFor(
            [&] {
                got += drain(reading.h);
                return static_cast<qint64>(lineCount(got)) == sent;
            },
            Deadlines::scaled(10000)));
    }
    // The stalled one finds the end after what had reached its pipe.
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(stalled.h, buffer, sizeof buffer, &read, nullptr)) {
    }
    QCOMPARE(GetLastError(), DWORD{ERROR_BROKEN_PIPE});
}

// The pipe taken by the next instance once the first has ended, and refused it while one has it.
void TestEventPipe::takenOverOnlyFromAnEndedInstance()
{
    auto first = std::make_unique<EventStream>();
    first->take();
    const Handle before(connectTo());
    QVERIFY(before.h != INVALID_HANDLE_VALUE);
    QVERIFY(accepted(*first, before.h));
    first.reset();
    char buffer[64];
    DWORD read = 0;
    QVERIFY(!ReadFile(before.h, buffer, sizeof buffer, &read, nullptr));
    QCOMPARE(GetLastError(), DWORD{ERROR_BROKEN_PIPE});
    EventStream second;
    second.take();
    const Handle after(connectTo());
    QVERIFY2(after.h != INVALID_HANDLE_VALUE, qPrintable(QString::number(GetLastError())));
    QVERIFY(accepted(second, after.h));
    if (underWine())
        QSKIP("Wine makes a second first instance of a pipe: it does not model FILE_FLAG_FIRST_PIPE_INSTANCE");
    EventStream third;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral(
                             "^event stream not offered at .+ : another instance of the reader offers it$")));
    third.take();
    const Handle next(connectTo());
    QVERIFY(accepted(second, next.h));
}

QTEST_GUILESS_MAIN(TestEventPipe)
#include "tst_eventpipe.moc"
