#include "ApdComPort.h"
#include "LockFiles.h"
#include "PortOneTestMain.h"
#include "Probes.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *LockPath = "/run/lock/LCK..ttyS0";

// Live: started by the test, after the lock file's time if that is in the past. Early: running since
// before the lock file's time, the machine's first process. Dead: ended.
enum class Owner { Live, Early, Dead };

// A process of another program, running or already ended, whose id the lock files name.
qint64 otherProcess(Owner owner, QProcess &live)
{
    if (owner == Owner::Early)
        return 1;
    if (owner == Owner::Live) {
        live.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        return live.waitForStarted() ? live.processId() : 0;
    }
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    const qint64 pid = gone.waitForStarted() ? gone.processId() : 0;
    gone.waitForFinished();
    return pid;
}

QByteArray contentsFor(const QByteArray &form, qint64 pid)
{
    if (form == "classic")
        return QString::asprintf("%10lld\n", pid).toLatin1();
    if (form == "named")
        return QString::asprintf("%10lld minicom root\n", pid).toLatin1();
    if (form == "binary") {
        const auto id = static_cast<std::int32_t>(pid);
        return {reinterpret_cast<const char *>(&id), sizeof id};
    }
    if (form == "qt") { // QLockFile: id, program, host, machine and boot ids
        const QString program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        const QByteArray name = program.isEmpty() ? "sleep" : QFile::encodeName(QFileInfo(program).fileName());
        return QByteArray::number(pid) + "\n" + name + "\n" + QSysInfo::machineHostName().toUtf8() + "\n0123\n4567\n";
    }
    if (form == "qt-reused") // the program named is not the one that has the id now
        return QByteArray::number(pid) + "\nkellnerschloss\n" + QSysInfo::machineHostName().toUtf8() + "\n0123\n4567\n";
    return form; // empty or garbage, as it stands
}

void writeLockFile(const QByteArray &contents, int ageSeconds)
{
    // A helper's failed check would not stop the test that calls it.
    QFile file(QString::fromLatin1(LockPath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        qFatal("cannot write %s: %s", LockPath, qPrintable(file.errorString()));
    file.close();
    const timespec now{::time(nullptr) - ageSeconds, 0};
    const timespec times[2] = {now, now};
    if (::utimensat(AT_FDCWD, LockPath, times, 0) != 0)
        qFatal("cannot date %s: %s", LockPath, std::strerror(errno));
}

// A file system of the namespace's own on the folder for as long as the object lives.
class Mounted {
public:
    Mounted(const char *folder, const char *options) : folder_(folder)
    {
        mounted_ = ::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }
    ~Mounted()
    {
        if (mounted_)
            ::umount2(folder_, MNT_DETACH);
    }
    Mounted(const Mounted &) = delete;
    Mounted &operator=(const Mounted &) = delete;
    bool done() const { return mounted_; }

private:
    const char *folder_;
    bool mounted_ = false;
};

// The descriptor limit lowered, for as long as the object lives, so that exactly one more file can be
// opened.
class OneDescriptorLeft {
public:
    OneDescriptorLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlim_t limit = 0;
        for (int free = 0; free < 1; ++limit)
            free += ::fcntl(static_cast<int>(limit), F_GETFD) == -1 ? 1 : 0;
        const rlimit lowered{limit, before_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OneDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    OneDescriptorLeft(const OneDescriptorLeft &) = delete;
    OneDescriptorLeft &operator=(const OneDescriptorLeft &) = delete;

private:
    rlimit before_{};
};

QString refusalOf(TApdComPort &port)
{
    try {
        port.setOpen(true);
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    }
    return {};
}

} // namespace

// Lock files of other serial programs against the real opening of port 1, a pseudo-terminal in a
// private namespace whose /run/lock is a private tmpfs.
class TestLockFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void ownerOf_data();
    void ownerOf();
    void opening_data();
    void opening();
    void ourLockFileNamesUsInTheClassicForm();
    void lockFileThatCannotBeMade_data();
    void lockFileThatCannotBeMade();
    void lockFileElsewhereIsLoggedOnce();
    void staleLockOfAnotherUserIsNamed_data();
    void staleLockOfAnotherUserIsNamed();

private:
    QProcess live_;
};

void TestLockFiles::initTestCase()
{
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestLockFiles::cleanup()
{
    ::unlink(LockPath);
    if (live_.state() != QProcess::NotRunning) {
        live_.kill();
        live_.waitForFinished();
    }
}

void TestLockFiles::ownerOf_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("pid"); // 0: none
    const std::int32_t binary = 4321;
    QTest::newRow("classic") << QByteArray("      1234\n") << 1234;
    QTest::newRow("classic without new line") << QByteArray("      1234") << 1234;
    QTest::newRow("with program and user") << QByteArray("      1234 minicom root\n") << 1234;
    QTest::newRow("unpadded") << QByteArray("1234\n") << 1234;
    QTest::newRow("qt") << QByteArray("1234\nkellnerschloss\nkasse\nab\ncd\n") << 1234;
    QTest::newRow("binary") << QByteArray(reinterpret_cast<const char *>(&binary), 4) << 4321;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("blanks") << QByteArray("          \n") << 0;
    QTest::newRow("garbage") << QByteArray("owner: minicom\n") << 0;
    QTest::newRow("digits then garbage") << QByteArray("12ab\n") << 0;
    QTest::newRow("zero") << QByteArray("         0\n") << 0;
    QTest::newRow("negative") << QByteArray("     -1234\n") << 0;
    QTest::newRow("beyond any process id") << QByteArray("99999999999\n") << 0;
    QTest::newRow("four letters") << QByteArray("abcd") << 0;
}

void TestLockFiles::ownerOf()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, pid);
    const std::optional<pid_t> owner =
        LockFiles::ownerOf(std::string_view(contents.constData(), static_cast<std::size_t>(contents.size())));
    QCOMPARE(owner.value_or(0), pid);
}

void TestLockFiles::opening_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<Owner>("owner");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("opens");
    // An old file is older than the 30 s after which QSerialPort takes it; a live owner's file is never
    // older than the owner, so its owner for an old one is a process running since before.
    for (const char *form : {"classic", "named", "binary", "qt"}) {
        QTest::addRow("%s, live owner, young", form) << QByteArray(form) << Owner::Live << 1 << false;
        QTest::addRow("%s, live owner, old", form) << QByteArray(form) << Owner::Early << 60 << false;
        for (const int age : {1, 3600})
            QTest::addRow("%s, owner gone, %s", form, age == 1 ? "young" : "old")
                << QByteArray(form) << Owner::Dead << age << true;
        // The id now belongs to a process that began after the file was written.
        QTest::addRow("%s, id given to a later process", form) << QByteArray(form) << Owner::Live << 3600 << true;
    }
    QTest::newRow("qt, id given to another program") << QByteArray("qt-reused") << Owner::Live << 1 << true;
    QTest::newRow("empty, young") << QByteArray() << Owner::Dead << 1 << false;
    QTest::newRow("empty, old") << QByteArray() << Owner::Dead << 60 << true;
    QTest::newRow("garbage, young") << QByteArray("owner: minicom\n") << Owner::Dead << 1 << false;
    QTest::newRow("garbage, old") << QByteArray("owner: minicom\n") << Owner::Dead << 60 << true;
}

void TestLockFiles::opening()
{
    QFETCH(QByteArray, form);
    QFETCH(Owner, owner);
    QFETCH(int, ageSeconds);
    QFETCH(bool, opens);
    if (owner == Owner::Early) {
        double uptime = 0;
        std::ifstream("/proc/uptime") >> uptime;
        if (uptime < ageSeconds + 10)
            QSKIP("the machine has not run long enough for a process older than the file");
    }
    const LockLine line;
    const qint64 pid = otherProcess(owner, live_);
    QVERIFY(pid > 0);
    writeLockFile(contentsFor(form, pid), ageSeconds);

    TApdComPort port;
    port.setComNumber(1);
    QString refusal;
    try {
        port.setOpen(true);
    } catch (const std::exception &e) {
        refusal = QString::fromLocal8Bit(e.what());
    }
    if (opens) {
        QCOMPARE(refusal, QString());
        QVERIFY(port.Open());
    } else {
        QCOMPARE(refusal, QStringLiteral("ie_Open - device already open"));
        QVERIFY(!port.Open());
        QFile file(QString::fromLatin1(LockPath));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), contentsFor(form, pid)); // the other program's file is left alone
    }
}

void TestLockFiles::ourLockFileNamesUsInTheClassicForm()
{
    const LockLine line;
    TApdComPort port;
    port.setComNumber(1);
    port.setOpen(true);
    QFile file(QString::fromLatin1(LockPath));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    qInfo("our lock file: %s", contents.toPercentEncoding(" ").constData());
    // Terminal programs read the first number with sscanf("%d"); a file of four bytes they take as binary.
    int pid = 0;
    QCOMPARE(std::sscanf(contents.constData(), "%d", &pid), 1);
    QCOMPARE(pid, static_cast<int>(::getpid()));
    QVERIFY(contents.size() != 4);
    QVERIFY(contents.startsWith(QByteArray::number(::getpid()) + '\n'));
    port.setOpen(false);
    QVERIFY(!QFile::exists(QString::fromLatin1(LockPath)));
}

void TestLockFiles::lockFileThatCannotBeMade_data()
{
    QTest::addColumn<bool>("full");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("the lock folder full") << true << QString::fromLocal8Bit(std::strerror(ENOSPC));
    QTest::newRow("too few descriptors") << false << QString::fromLocal8Bit(std::strerror(EMFILE));
}

void TestLockFiles::lockFileThatCannotBeMade()
{
    QFETCH(bool, full);
    QFETCH(QString, refusal);
    // No other program holds the port: "device already open" would send the technician looking for one.
    const LockLine line;
    TApdComPort port;
    port.setComNumber(1);
    QString refused;
    if (full) {
        const Mounted small("/run/lock", "size=4k,mode=0755");
        QVERIFY(small.done());
        QFile filler(QStringLiteral("/run/lock/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        while (filler.write(QByteArray(1024, 'x')) > 0 && filler.flush()) {
        }
        filler.close();
        refused = refusalOf(port);
    } else {
        const OneDescriptorLeft limit;
        refused = refusalOf(port);
    }
    QCOMPARE(refused, refusal);
    QVERIFY(!port.Open());
    QVERIFY(!QFile::exists(QString::fromLatin1(LockPath)));
}

void TestLockFiles::lockFileElsewhereIsLoggedOnce()
{
    // /run/lock read-only: QSerialPort puts its lock file in /tmp, here the namespace's own.
    const Mounted tmp("/tmp", "mode=1777");
    QVERIFY(tmp.done());
    QCOMPARE(::mount("none", "/run/lock", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto writable = qScopeGuard([] { ::mount("none", "/run/lock", nullptr, MS_REMOUNT, nullptr); });
    const LockLine line;
    const Probes::PortLog log;
    TApdComPort port;
    port.setComNumber(1);
    for (int i = 0; i < 2; ++i) {
        port.setOpen(true);
        QVERIFY(QFile::exists(QStringLiteral("/tmp/LCK..ttyS0")));
        // Another instance still finds the port taken.
        TApdComPort other;
        other.setComNumber(1);
        QCOMPARE(refusalOf(other), QStringLiteral("ie_Open - device already open"));
        port.setOpen(false);
    }
    QCOMPARE(Probes::PortLog::lines().filter(QStringLiteral("lock file")),
             QStringList{"warning port 1: its lock file is in /tmp, where other serial programs do not look for it"});
}

void TestLockFiles::staleLockOfAnotherUserIsNamed_data()
{
    QTest::addColumn<Owner>("owner");
    QTest::addColumn<int>("ageSeconds");
    QTest::newRow("its process ended") << Owner::Dead << 1;
    QTest::newRow("its id given to a later process") << Owner::Live << 3600;
}

// Another user's lock file in the sticky /run/lock, which a user other than root may not remove: the
// refusal says what is wrong and who can mend it, not that some program holds the port.
void TestLockFiles::staleLockOfAnotherUserIsNamed()
{
    QFETCH(Owner, owner);
    QFETCH(int, ageSeconds);
    const LockLine line;
    const qint64 pid = otherProcess(owner, live_);
    QVERIFY(pid > 0);
    writeLockFile(contentsFor("classic", pid), ageSeconds);
    constexpr uid_t daemon = 1;
    QCOMPARE(::chown(LockPath, daemon, daemon), 0);
    QCOMPARE(::chmod(LockPath, 0644), 0);
    struct stat folder {};
    QCOMPARE(::stat("/run/lock", &folder), 0);
    QCOMPARE(::chmod("/run/lock", 01777), 0);
    // The port itself open to every user, for as long as the test runs.
    const QByteArray device = QFile::encodeName(line.path());
    struct stat node {};
    QCOMPARE(::stat(device.constData(), &node), 0);
    QCOMPARE(::chmod(device.constData(), 0666), 0);
    const auto restore = qScopeGuard([&] {
        ::chmod(device.constData(), node.st_mode & 07777);
        ::chmod("/run/lock", folder.st_mode & 07777);
    });
    const passwd *user = ::getpwuid(daemon);
    const QString name = user != nullptr ? QString::fromLocal8Bit(user->pw_name) : QStringLiteral("1");
    QCOMPARE(PortOne::openAsNobody(), QStringLiteral("portholder: Lock file %1 of user %2 is stale: its process %3 has "
                                                     "ended. An administrator must remove it")
                                          .arg(QString::fromLatin1(LockPath), name)
                                          .arg(pid));
    QVERIFY(QFile::exists(QString::fromLatin1(LockPath)));
}

PORT_ONE_TEST_MAIN(TestLockFiles)
#include "tst_lockfiles.moc"
