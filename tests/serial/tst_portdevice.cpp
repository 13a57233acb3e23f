#include "ApdComPort.h"
#include "PortOneTestMain.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QStringList lockFiles()
{
    return QDir(QStringLiteral("/run/lock")).entryList({QStringLiteral("LCK..*")}, QDir::Files | QDir::System);
}

// The descriptors of this process that lead to the path.
int descriptorsOn(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System))
        n += !target.isEmpty() && fd.symLinkTarget() == target;
    return n;
}

// Device nodes that must never be opened as port 1 (/dev/console may be the machine's own), made on a
// file system that refuses to open any device: a port that tried would be refused for that, not
// for what the node is.
class UnopenableNodes {
public:
    explicit UnopenableNodes(const QString &folder) : folder_(QFile::encodeName(folder))
    {
        QDir().mkpath(folder);
        mounted_ = ::mount("tmpfs", folder_.constData(), "tmpfs", MS_NODEV | MS_NOSUID | MS_NOEXEC, "mode=0755") == 0;
        if (!mounted_)
            return;
        for (const auto &[name, minor] : {std::pair{"tty", 0U}, {"console", 1U}, {"ptmx", 2U}})
            mounted_ = mounted_ && ::mknod((folder_ + '/' + name).constData(), S_IFCHR | 0666, ::makedev(5, minor)) == 0;
    }
    ~UnopenableNodes() { ::umount2(folder_.constData(), MNT_DETACH); }
    UnopenableNodes(const UnopenableNodes &) = delete;
    UnopenableNodes &operator=(const UnopenableNodes &) = delete;

    bool made() const { return mounted_; }

private:
    QByteArray folder_;
    bool mounted_ = false;
};

} // namespace

// Which device port 1 is: the setting Port1 in the user's or the system's file, else /dev/ttyS0.
class TestPortDevice : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void settingNamesTheDevice_data();
    void settingNamesTheDevice();
    void settingThatNamesNoDevice_data();
    void settingThatNamesNoDevice();
    void adapterByIdIsLockedUnderItsDeviceName();

private:
    void open(TApdComPort &port);

    std::unique_ptr<PortSettings> settings_;
    std::unique_ptr<LockLine> line_;
    QByteArray received_;
};

void TestPortDevice::initTestCase()
{
    if (!PortOne::available())
        QSKIP(qPrintable(PortOne::unavailableReason()));
}

void TestPortDevice::init()
{
    settings_ = std::make_unique<PortSettings>();
    line_ = std::make_unique<LockLine>(LockLine::Mapping::Unmapped);
    received_.clear();
}

void TestPortDevice::cleanup()
{
    line_.reset();
    settings_.reset();
}

void TestPortDevice::open(TApdComPort &port)
{
    port.setComNumber(1);
    port.setAutoOpen(false);
    port.OnTriggerAvail = [this](TApdComPort &cp, std::uint16_t count) {
        for (int i = 0; i < count; ++i)
            received_ += cp.GetChar();
    };
    port.setOpen(true);
}

void TestPortDevice::settingNamesTheDevice_data()
{
    QTest::addColumn<QByteArray>("user");   // with PTY and SCRATCH for the pseudo-terminal and a folder
    QTest::addColumn<QByteArray>("system"); // the same; empty: no file
    QTest::newRow("the device's path") << QByteArray("Port1=PTY\n") << QByteArray();
    QTest::newRow("one line without its line feed") << QByteArray("Port1=PTY") << QByteArray();
    QTest::newRow("a symbolic link") << QByteArray("Port1=SCRATCH/port1\n") << QByteArray();
    QTest::newRow("in its group") << QByteArray("[General]\nPort2=/dev/null\nPort1=PTY\n") << QByteArray();
    QTest::newRow("system's file only") << QByteArray() << QByteArray("Port1=PTY\n");
    QTest::newRow("the user's file wins") << QByteArray("Port1=PTY\n") << QByteArray("Port1=SCRATCH/missing\n");
}

void TestPortDevice::settingNamesTheDevice()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, system);
    const QString scratch = settings_->scratch();
    QVERIFY(QFile::link(line_->path(), scratch + "/port1"));
    auto fill = [&](const QByteArray &text) {
        return QString::fromLatin1(text).replace("PTY", line_->path()).replace("SCRATCH", scratch).toLocal8Bit();
    };
    if (!user.isEmpty())
        settings_->writeUser(fill(user));
    if (!system.isEmpty())
        settings_->writeSystem(fill(system));

    TApdComPort port;
    open(port);
    QVERIFY(port.Open());
    // The lock file carries the real device's name, whatever path led to it.
    QCOMPARE(lockFiles(), QStringList{"LCK.." + line_->path().mid(5).replace('/', '_')});
    line_->write("key");
    QTRY_COMPARE(received_, QByteArray("key"));
    port.setOpen(false);
    QVERIFY(lockFiles().isEmpty());
}

void TestPortDevice::settingThatNamesNoDevice_data()
{
    QTest::addColumn<QByteArray>("value"); // with SCRATCH for a folder
    QTest::newRow("a regular file") << QByteArray("SCRATCH/file");
    QTest::newRow("a directory") << QByteArray("SCRATCH");
    QTest::newRow("an empty string") << QByteArray("");
    QTest::newRow("a relative path") << QByteArray("dev/ttyS0");
    QTest::newRow("a missing path") << QByteArray("SCRATCH/missing");
    QTest::newRow("a dangling link") << QByteArray("SCRATCH/dangling");
    QTest::newRow("a path through a file") << QByteArray("SCRATCH/file/ttyS0");
    // Character devices that are no serial line.
    for (const char *memory : {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom"})
        QTest::newRow(memory) << QByteArray(memory);
    QTest::newRow("the controlling terminal") << QByteArray("SCRATCH/nodev/tty");
    QTest::newRow("the console") << QByteArray("SCRATCH/nodev/console");
    QTest::newRow("the pseudo-terminal multiplexer") << QByteArray("SCRATCH/nodev/ptmx");
}

void TestPortDevice::settingThatNamesNoDevice()
{
    QFETCH(QByteArray, value);
    const QString scratch = settings_->scratch();
    QFile file(scratch + "/file");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QFile::link(scratch + "/gone", scratch + "/dangling"));
    const UnopenableNodes nodes(scratch + "/nodev");
    QVERIFY(nodes.made());
    const QString named = QString::fromLatin1(value).replace("SCRATCH", scratch);
    const int before = descriptorsOn(named);
    settings_->writeUser("Port1=" + named.toLocal8Bit() + "\n");
    // Port 1's own device is there and free: a setting that fell back to it would open it.
    const LockLine portOne;

    TApdComPort port;
    QVERIFY_THROWS_EXCEPTION(EBadId, open(port));
    QVERIFY(!port.Open());
    QVERIFY(lockFiles().isEmpty());
    QCOMPARE(descriptorsOn(named), before);
    QCOMPARE(descriptorsOn(QStringLiteral("/dev/ttyS0")), 0);
}

void TestPortDevice::adapterByIdIsLockedUnderItsDeviceName()
{
    // An adapter as udev names it: /dev/ttyUSB0 and a stable link to it in /dev/serial/by-id. Here /dev
    // is a scratch tmpfs, and ttyUSB0 the pseudo-terminal bind-mounted there (the pseudo-terminal
    // driver opens its own nodes only).
    const QByteArray slave = "/proc/self/fd/" + QByteArray::number(line_->slaveFd());
    const NoPortOne hidden;
    QFile node(QStringLiteral("/dev/ttyUSB0"));
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    QCOMPARE(::mount(slave.constData(), "/dev/ttyUSB0", "none", MS_BIND, nullptr), 0);
    QVERIFY(QDir().mkpath("/dev/serial/by-id"));
    const QString byId = QStringLiteral("/dev/serial/by-id/usb-Test_Adapter_A1B2C3-if00-port0");
    QVERIFY(QFile::link("../../ttyUSB0", byId));
    settings_->writeUser("Port1=" + byId.toLocal8Bit() + "\nPort2=/dev/ttyUSB0\n");

    TApdComPort port;
    open(port);
    QVERIFY(port.Open());
    QCOMPARE(lockFiles(), QStringList{"LCK..ttyUSB0"});
    line_->write("key");
    QTRY_COMPARE(received_, QByteArray("key"));

    // A second instance finds the port taken, under either name.
    for (const int n : {1, 2}) {
        TApdComPort other;
        other.setComNumber(static_cast<std::uint16_t>(n));
        QVERIFY_THROWS_EXCEPTION(EAlreadyOpen, other.setOpen(true));
    }
    port.setOpen(false);
    QVERIFY(lockFiles().isEmpty());
}

PORT_ONE_TEST_MAIN(TestPortDevice)
#include "tst_portdevice.moc"
