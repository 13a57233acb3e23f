#include "ApdComPort.h"
#include "Deadlines.h"
#include "PortOneTestMain.h"
#include "Probes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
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
        const std::tuple<const char *, unsigned, unsigned> nodes[] = {
            {"tty", 5, 0},       {"console", 5, 1}, {"ptmx", 5, 2},        {"tty0", 4, 0},
            {"tty1", 4, 1},      {"kmsg", 1, 11},   {"watchdog", 10, 130}, {"event0", 13, 64},
            {"ttyprintk", 5, 3}, {"ttyp0", 3, 0},   {"ptyp0", 2, 0},
        };
        for (const auto &[name, major, minor] : nodes)
            mounted_ =
                mounted_ && ::mknod((folder_ + '/' + name).constData(), S_IFCHR | 0666, ::makedev(major, minor)) == 0;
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

using Probes::PortLog;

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
    void serialLinesAreTried_data();
    void serialLinesAreTried();
    void adapterByIdIsLockedUnderItsDeviceName();
    void oneDeviceUnderTwoNamesIsOnePort();
    void settingsFileThatCannotBeRead_data();
    void settingsFileThatCannotBeRead();
    void settingsWithoutTheKeyKeepTheDefault_data();
    void settingsWithoutTheKeyKeepTheDefault();
    void settingsWithKeysOfNoSettingAreRefused_data();
    void settingsWithKeysOfNoSettingAreRefused();
    void settingsCaughtInARewriteAreNoFallBack_data();
    void settingsCaughtInARewriteAreNoFallBack();
    void settingsAreReadAgainOnlyWhenChanged();
    void settingsReplacedWithTheirTimeKeptAreReadAgain();
    void relativeSettingsFoldersAreIgnored_data();
    void relativeSettingsFoldersAreIgnored();
    void aCommaIsPartOfTheDeviceName();
    void systemTextsAreDecodedFromTheLocale_data();
    void systemTextsAreDecodedFromTheLocale();

private:
    void open(TApdComPort &port);
    QString refusal(TApdComPort &port);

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

// The text of the settings' refusal that opening the port raises; empty where it opened or failed
// otherwise.
QString TestPortDevice::refusal(TApdComPort &port)
{
    try {
        open(port);
    } catch (const EBadSettings &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return {};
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
    TRY_COMPARE(received_, QByteArray("key"));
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
    // Nodes that an open would set raw, or that act on being opened: on this file system that refuses
    // every device a port that tried would get "Permission denied.", not the refusal.
    QTest::newRow("a virtual console, one letter from ttyS0") << QByteArray("SCRATCH/nodev/tty0");
    QTest::newRow("another virtual console") << QByteArray("SCRATCH/nodev/tty1");
    QTest::newRow("the kernel's log") << QByteArray("SCRATCH/nodev/kmsg");
    QTest::newRow("a watchdog") << QByteArray("SCRATCH/nodev/watchdog");
    QTest::newRow("an input device") << QByteArray("SCRATCH/nodev/event0");
    QTest::newRow("a terminal of no hardware") << QByteArray("SCRATCH/nodev/ttyprintk");
    QTest::newRow("a BSD pseudo-terminal's ends") << QByteArray("SCRATCH/nodev/ttyp0");
    QTest::newRow("a BSD pseudo-terminal's master") << QByteArray("SCRATCH/nodev/ptyp0");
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

void TestPortDevice::serialLinesAreTried_data()
{
    QTest::addColumn<unsigned>("major");
    QTest::addColumn<unsigned>("minor");
    QTest::newRow("a UART (ttyS0)") << 4U << 64U;
    QTest::newRow("a UART (ttyS3)") << 4U << 67U;
    QTest::newRow("a USB serial adapter (ttyUSB0)") << 188U << 0U;
    QTest::newRow("a USB modem (ttyACM0)") << 166U << 0U;
    QTest::newRow("a pseudo-terminal (pts/0)") << 136U << 0U;
    QTest::newRow("a pseudo-terminal (the last major)") << 143U << 255U;
}

// The serial lines of this machine pass the judging and are tried: a node of theirs on a file system
// that refuses every device gets the failure of that try, not the refusal; it says why, where
// "Permission denied" would send the technician to the dialout group. The device itself is never
// opened.
void TestPortDevice::serialLinesAreTried()
{
    QFETCH(unsigned, major);
    QFETCH(unsigned, minor);
    const bool pseudoTerminal = major >= 136 && major <= 143; // not in sysfs
    if (!pseudoTerminal && !QFileInfo::exists(QStringLiteral("/sys/dev/char/%1:%2").arg(major).arg(minor)))
        QSKIP("no such device on this machine");
    const QString folder = settings_->scratch() + "/nodev";
    QDir().mkpath(folder);
    const QByteArray mount = QFile::encodeName(folder);
    QCOMPARE(::mount("tmpfs", mount.constData(), "tmpfs", MS_NODEV | MS_NOSUID | MS_NOEXEC, "mode=0755"), 0);
    const QByteArray node = mount + "/line";
    QCOMPARE(::mknod(node.constData(), S_IFCHR | 0666, ::makedev(major, minor)), 0);
    settings_->writeUser("Port1=" + node + "\n");
    TApdComPort port;
    QString failure;
    try {
        open(port);
    } catch (const EInOutError &e) {
        failure = QString::fromLocal8Bit(e.what());
    } catch (const std::exception &e) {
        failure = QStringLiteral("refused: ") + e.what();
    }
    ::umount2(mount.constData(), MNT_DETACH);
    QCOMPARE(failure, "Device node " + QString::fromLocal8Bit(node) +
                          " is on a file system mounted nodev, where no device opens");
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
    TRY_COMPARE(received_, QByteArray("key"));

    // A second instance finds the port taken, under either name.
    for (const int n : {1, 2}) {
        TApdComPort other;
        other.setComNumber(static_cast<std::uint16_t>(n));
        QVERIFY_THROWS_EXCEPTION(EAlreadyOpen, other.setOpen(true));
    }
    port.setOpen(false);
    QVERIFY(lockFiles().isEmpty());
}

void TestPortDevice::oneDeviceUnderTwoNamesIsOnePort()
{
    if (PortOne::onRealDevices())
        QSKIP("the rig's port 1 has one name");
    // Port 1 is /dev/ttyS0 here, a bind mount of a pseudo-terminal, which another program holds under
    // that name. Root is not kept out by the terminal's exclusive mode: only the lock file tells.
    const LockLine portOne;
    const PortHolder other;
    settings_->writeUser("Port1=" + QFile::encodeName(portOne.path()) + "\n");
    TApdComPort port;
    QVERIFY_THROWS_EXCEPTION(EAlreadyOpen, open(port));
    QVERIFY(!port.Open());
    QCOMPARE(lockFiles(), QStringList{"LCK..ttyS0"});
}

void TestPortDevice::settingsFileThatCannotBeRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::newRow("a directory") << "directory" << QString::fromLocal8Bit(std::strerror(EISDIR));
    QTest::newRow("a FIFO") << "fifo"
                            << "not a regular file";
    QTest::newRow("4 KiB of binary garbage") << "garbage"
                                             << "not in the settings file format";
    QTest::newRow("a line that is no setting") << "no-setting"
                                               << "not in the settings file format";
    QTest::newRow("a group that does not end") << "open-group"
                                               << "not in the settings file format";
    QTest::newRow("larger than 1 MiB") << "large"
                                       << "larger than 1 MiB";
    QTest::newRow("a dangling link") << "dangling"
                                     << "it is a link to TARGET, which is not there";
    QTest::newRow("a link in a loop") << "loop" << QString::fromLocal8Bit(std::strerror(ELOOP));
    // Read by a user other than root, which may read anything.
    QTest::newRow("the machine's file under umask 027") << "root-only" << QString::fromLocal8Bit(std::strerror(EACCES));
    QTest::newRow("its folder under umask 077") << "hidden" << QString::fromLocal8Bit(std::strerror(EACCES));
}

void TestPortDevice::settingsFileThatCannotBeRead()
{
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    // The machine's file, in a folder that every user may enter.
    const QString folder = settings_->scratch() + "/system/kellnerschloss";
    QVERIFY(QDir().mkpath(folder));
    for (QString up = folder; up != QDir::tempPath(); up = QFileInfo(up).path())
        QVERIFY(::chmod(QFile::encodeName(up).constData(), 0755) == 0);
    const QString file = folder + "/kellnerschloss.conf";
    const QByteArray path = QFile::encodeName(file);
    const QByteArray good = "Port1=" + QFile::encodeName(line_->path()) + "\n";
    auto write = [&](const QByteArray &text, QFile::Permissions permissions) {
        QFile f(file);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.setPermissions(permissions);
    };
    if (kind == "directory") {
        QVERIFY(QDir().mkpath(file));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(path.constData(), 0644), 0);
    } else if (kind == "garbage") {
        QFile random(QStringLiteral("/dev/urandom"));
        QVERIFY(random.open(QIODevice::ReadOnly));
        QVERIFY(write(good + random.read(4096), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (kind == "no-setting") {
        QVERIFY(write(good + "Port2 /dev/ttyUSB0\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (kind == "open-group") {
        QVERIFY(write("[General\n" + good, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (kind == "large") {
        // One byte past the limit, in comment lines: the size alone refuses it.
        QByteArray text = good;
        while (text.size() < 1024 * 1024 + 1)
            text += "; " + QByteArray(97, 'x') + "\n";
        QVERIFY(write(text.left(1024 * 1024 + 1), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (kind == "dangling") {
        cause.replace("TARGET", folder + "/gone.conf");
        QVERIFY(QFile::link(folder + "/gone.conf", file));
    } else if (kind == "loop") {
        QVERIFY(QFile::link(file, file));
    } else if (kind == "root-only") {
        QVERIFY(write(good, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    } else {
        QVERIFY(write(good, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
    }
    ::setenv("XDG_CONFIG_DIRS", QFile::encodeName(settings_->scratch() + "/system").constData(), 1);
    // Port 1's own device is there and free: a refusal that fell back to it would open it.
    const LockLine portOne;
    const QString expected = "Settings file " + file + " cannot be read: " + cause;
    if (kind == "root-only" || kind == "hidden") {
        QCOMPARE(PortOne::openAsNobody(), "portholder: " + expected);
    } else {
        TApdComPort port;
        try {
            open(port);
            QFAIL("opened a port although its settings file cannot be read");
        } catch (const EBadSettings &e) {
            QCOMPARE(QString::fromLocal8Bit(e.what()), expected);
        }
        QVERIFY(!port.Open());
    }
    QVERIFY(lockFiles().isEmpty());
    QCOMPARE(descriptorsOn(QStringLiteral("/dev/ttyS0")), 0);
}

void TestPortDevice::settingsWithoutTheKeyKeepTheDefault_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("keys");
    QTest::newRow("another port's key only") << QByteArray("Port2=PTY\n") << "keys Port2";
    QTest::newRow("another port's key in the group General")
        << QByteArray("[General]\nPort2=PTY\n; Port1=PTY\n") << "keys Port2";
    QTest::newRow("empty") << QByteArray("\n") << "no keys";
    QTest::newRow("comments only") << QByteArray("; Port1=PTY\n# Port1=PTY\n") << "no keys";
}

void TestPortDevice::settingsWithoutTheKeyKeepTheDefault()
{
    QFETCH(QByteArray, user);
    QFETCH(QString, keys);
    settings_->writeUser(user.replace("PTY", QFile::encodeName(line_->path())));
    const LockLine portOne;
    const PortLog log;
    TApdComPort port;
    open(port);
    QVERIFY(port.Open());
    port.setOpen(false);
    open(port);
    const QString user_file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/kellnerschloss/kellnerschloss.conf";
    const QString system_file = qEnvironmentVariable("XDG_CONFIG_DIRS") + "/kellnerschloss/kellnerschloss.conf";
    const QString noted = "warning port 1: no key Port1 in the settings, its default device is taken (" + user_file +
                          ": " + keys + "; " + system_file + ": no file)";
    QCOMPARE(PortLog::lines().filter(QStringLiteral("no key")), QStringList{noted});
}

void TestPortDevice::settingsWithKeysOfNoSettingAreRefused_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("keys");
    QTest::newRow("in a section of its own") << QByteArray("[Ports]\nPort1=PTY\n") << "Ports/Port1";
    QTest::newRow("in lower case") << QByteArray("port1=PTY\nPort2=PTY\n") << "port1";
    QTest::newRow("beside the port's key") << QByteArray("Port1=PTY\nBaud=19200\n") << "Baud";
    QTest::newRow("a port of no number") << QByteArray("Port0=PTY\nPort01=PTY\nPort65536=PTY\n")
                                         << "Port0, Port01, Port65536";
    QByteArray many;
    for (int i = 0; i < 14; ++i)
        many += "Key" + QByteArray::number(i) + "=x\n";
    QTest::newRow("many") << many
                          << "Key0, Key1, Key2, Key3, Key4, Key5, Key6, Key7, Key8, Key9, Key10, Key11 and 2 more";
}

// A key the program does not know may well be the port's, misspelt: the built-in device is not taken
// in its place.
void TestPortDevice::settingsWithKeysOfNoSettingAreRefused()
{
    QFETCH(QByteArray, user);
    QFETCH(QString, keys);
    settings_->writeUser(user.replace("PTY", QFile::encodeName(line_->path())));
    const LockLine portOne;
    TApdComPort port;
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/kellnerschloss/kellnerschloss.conf";
    QCOMPARE(refusal(port), "Settings file " + file + " has keys the program does not know: " + keys);
    QVERIFY(!port.Open());
    QVERIFY(lockFiles().isEmpty());
    QCOMPARE(descriptorsOn(QStringLiteral("/dev/ttyS0")), 0);
}

void TestPortDevice::settingsCaughtInARewriteAreNoFallBack_data()
{
    QTest::addColumn<QString>("rewrite");
    QTest::newRow("emptied (truncated by an editor or tee)") << "empty";
    QTest::newRow("removed (a rename on save)") << "removed";
    QTest::newRow("another port's key only") << "other";
    QTest::newRow("the machine's file, emptied") << "system";
}

// Once a file has named port 1's device, the same file without the key is the middle of a rewrite: a
// refusal until it names the device again, never port 1's built-in device.
void TestPortDevice::settingsCaughtInARewriteAreNoFallBack()
{
    QFETCH(QString, rewrite);
    const QByteArray good = "Port1=" + QFile::encodeName(line_->path()) + "\n";
    const bool system = rewrite == "system";
    const QString folder = qEnvironmentVariable(system ? "XDG_CONFIG_DIRS" : "XDG_CONFIG_HOME");
    const QString file = folder + "/kellnerschloss/kellnerschloss.conf";
    auto write = [&](const QByteArray &text) { system ? settings_->writeSystem(text) : settings_->writeUser(text); };
    write(good);
    const LockLine portOne;
    TApdComPort port;
    open(port);
    QVERIFY(port.Open());
    port.setOpen(false);

    if (rewrite == "removed")
        QVERIFY(QFile::remove(file));
    else
        write(rewrite == "other" ? "Port2=/dev/ttyUSB0\n" : "");
    const QString gone = "Settings file " + file + " named the device with Port1 and names none now";
    QCOMPARE(refusal(port), gone);
    QCOMPARE(refusal(port), gone); // for as long as it lasts
    QVERIFY(!port.Open());
    QCOMPARE(descriptorsOn(QStringLiteral("/dev/ttyS0")), 0);

    write(good);
    open(port);
    QVERIFY(port.Open());
}

void TestPortDevice::settingsAreReadAgainOnlyWhenChanged()
{
    // A port that is down asks for its device about once a second; a big file is not parsed each time.
    QByteArray text = "Port1=" + QFile::encodeName(settings_->scratch()) + "/missing\n";
    for (int i = 2; text.size() < 1'000'000; ++i)
        text += "Port" + QByteArray::number(i) + "=/dev/" + QByteArray(100, 'x') + "\n";
    settings_->writeUser(text);
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/kellnerschloss/kellnerschloss.conf";
    TApdComPort port;
    QVERIFY_THROWS_EXCEPTION(EBadId, open(port));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(file).constData(), IN_OPEN) >= 0);
    auto opened = [watch] {
        char events[4096];
        return ::read(watch, events, sizeof events) > 0;
    };
    for (int i = 0; i < 3; ++i)
        QVERIFY_THROWS_EXCEPTION(EBadId, open(port));
    QVERIFY2(!opened(), "the settings file was read again although it did not change");
    settings_->writeUser("Port1=" + QFile::encodeName(line_->path()) + "\n");
    while (opened()) {
    }
    open(port);
    QVERIFY(port.Open());
    QVERIFY2(opened(), "the changed settings file was not read again");
    ::close(watch);
}

// cp -p, rsync -a, install -p and tar keep the time of a file they write, and its size may be the same.
void TestPortDevice::settingsReplacedWithTheirTimeKeptAreReadAgain()
{
    const QByteArray device = QFile::encodeName(line_->path());
    const QByteArray missing = QFile::encodeName(settings_->scratch()).left(5) + QByteArray(device.size() - 5, 'x');
    QCOMPARE(missing.size(), device.size());
    settings_->writeUser("Port1=" + missing + "\n");
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/kellnerschloss/kellnerschloss.conf";
    const QByteArray path = QFile::encodeName(file);
    struct stat was {};
    QCOMPARE(::stat(path.constData(), &was), 0);
    TApdComPort port;
    QVERIFY_THROWS_EXCEPTION(EBadId, open(port));

    settings_->writeUser("Port1=" + device + "\n");
    const timespec times[2] = {was.st_atim, was.st_mtim};
    QCOMPARE(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    struct stat now {};
    QCOMPARE(::stat(path.constData(), &now), 0);
    QCOMPARE(now.st_size, was.st_size);
    QCOMPARE(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    QVERIFY_THROWS_NO_EXCEPTION(open(port));
    QVERIFY(port.Open());
}

void TestPortDevice::relativeSettingsFoldersAreIgnored_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");    // with SCRATCH for the scratch folder
    QTest::addColumn<QString>("fallBack"); // where the file is looked for in its place, below the scratch folder
    QTest::newRow("XDG_CONFIG_HOME") << "XDG_CONFIG_HOME"
                                     << "relative"
                                     << "home/.config";
    QTest::newRow("XDG_CONFIG_DIRS") << "XDG_CONFIG_DIRS"
                                     << "relative:SCRATCH/system"
                                     << "system";
}

// The XDG base directory rules: a relative path in either variable is ignored, so the file found does
// not depend on the folder the program was started in.
void TestPortDevice::relativeSettingsFoldersAreIgnored()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, fallBack);
    const QString scratch = settings_->scratch();
    auto write = [](const QString &folder, const QByteArray &text) {
        QDir().mkpath(folder + "/kellnerschloss");
        QFile f(folder + "/kellnerschloss/kellnerschloss.conf");
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    QVERIFY(write(scratch + "/relative", "Port1=" + QFile::encodeName(scratch) + "/missing\n"));
    QVERIFY(write(scratch + "/" + fallBack, "Port1=" + QFile::encodeName(line_->path()) + "\n"));
    const QByteArray home = qgetenv("HOME");
    const QByteArray before = qgetenv(variable.toLatin1().constData());
    const QString cwd = QDir::currentPath();
    ::setenv("HOME", QFile::encodeName(scratch + "/home").constData(), 1);
    if (variable == "XDG_CONFIG_DIRS")
        ::setenv("XDG_CONFIG_HOME", QFile::encodeName(scratch + "/no-user").constData(), 1);
    ::setenv(variable.toLatin1().constData(), QFile::encodeName(value.replace("SCRATCH", scratch)).constData(), 1);
    QVERIFY(QDir::setCurrent(scratch));
    TApdComPort port;
    bool opened = false;
    try {
        open(port);
        opened = port.Open();
    } catch (...) {
    }
    QDir::setCurrent(cwd);
    ::setenv("HOME", home.constData(), 1);
    ::setenv(variable.toLatin1().constData(), before.constData(), 1);
    QVERIFY2(opened, "the file in the relative folder was read");
}

// QSettings would take the value for a list and name an empty device; it is one name, logged as written.
void TestPortDevice::aCommaIsPartOfTheDeviceName()
{
    const QString named = settings_->scratch() + "/a," + settings_->scratch() + "/b";
    settings_->writeUser("Port1=" + QFile::encodeName(named) + "\n");
    const PortLog log;
    TApdComPort port;
    QVERIFY_THROWS_EXCEPTION(EBadId, open(port));
    QCOMPARE(PortLog::lines().filter(QStringLiteral("refused")),
             QStringList{"warning port 1 refused: " + named + ": ie_BadId - Specified comport doesn't exist"});
}

void TestPortDevice::systemTextsAreDecodedFromTheLocale_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::newRow("a settings file that is a link in a loop") << "loop" << ELOOP;
    QTest::newRow("a settings folder of too long a name") << "long" << ENAMETOOLONG;
}

// Under a locale of another code set than UTF-8 (tr_TR.ISO-8859-9) the system's texts reach the
// component's failures as UTF-8, the same as under tr_TR.UTF-8: "Girdi/Çıktı hatası", not
// "Girdi/\uFFFD\uFFFDkt\uFFFD hatas\uFFFD".
void TestPortDevice::systemTextsAreDecodedFromTheLocale()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    const QString scratch = settings_->scratch();
    const QString locales = scratch + "/locale";
    QVERIFY(QDir().mkpath(locales));
    for (const char *codeSet : {"UTF-8", "ISO-8859-9"}) {
        QProcess make;
        make.start(QStringLiteral("localedef"), {"-i", "tr_TR", "-f", codeSet, locales + "/tr_TR." + codeSet});
        if (!make.waitForFinished(Deadlines::scaled(60000)) || !QFileInfo::exists(locales + "/tr_TR." + codeSet))
            QSKIP("no Turkish locale made: tools/setup.sh installs locales and libc-l10n");
    }
    const QByteArray before = ::setlocale(LC_ALL, nullptr);
    const QByteArray path = qgetenv("LOCPATH");
    ::setenv("LOCPATH", QFile::encodeName(locales).constData(), 1);
    const auto restore = qScopeGuard([&] {
        path.isNull() ? ::unsetenv("LOCPATH") : ::setenv("LOCPATH", path.constData(), 1);
        ::setlocale(LC_ALL, before.constData());
    });
    QVERIFY(::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr);
    const QString expected = QString::fromUtf8(std::strerror(error));
    QVERIFY2(expected.toLatin1() != expected.toUtf8(), qPrintable(expected)); // not ASCII: a text that can go wrong
    QVERIFY(::setlocale(LC_ALL, "tr_TR.ISO-8859-9") != nullptr);

    QString failure;
    if (kind == "loop") {
        const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/kellnerschloss/kellnerschloss.conf";
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QVERIFY(QFile::link(file, file));
        failure = "Settings file " + file + " cannot be read: ";
    } else {
        const QString folder = scratch + "/" + QString(300, QLatin1Char('x'));
        ::setenv("XDG_CONFIG_HOME", QFile::encodeName(folder).constData(), 1);
        failure = "Settings file " + folder + "/kellnerschloss/kellnerschloss.conf cannot be read: ";
    }
    TApdComPort port;
    QString said;
    try {
        open(port);
    } catch (const std::exception &e) {
        said = QString::fromUtf8(e.what());
    }
    QCOMPARE(said, failure + expected);
}

PORT_ONE_TEST_MAIN(TestPortDevice)
#include "tst_portdevice.moc"
