#include "ApdComPort.h"

#include "PortLog.h"
#include "PortPlatform.h"

#include <QEvent>
#include <QSocketNotifier>

#include <array>
#include <optional>
#include <utility>

Q_LOGGING_CATEGORY(lcPort, "kellnerschloss.port", QtInfoMsg)

TApdComPort::TApdComPort(QObject *owner) : QObject(owner)
{
    engine_.setHandlers(
        [this](std::uint16_t count) {
            deliver([&] {
                if (OnTriggerAvail)
                    OnTriggerAvail(*this, count);
            });
        },
        [this](std::uint16_t handle) {
            deliver([&] {
                if (OnTriggerData)
                    OnTriggerData(*this, handle);
            });
        });
    connect(&serial_, &QSerialPort::readyRead, this, &TApdComPort::receive);
    connect(&serial_, &QSerialPort::errorOccurred, this, &TApdComPort::deviceFailed);
    // A hang-up that QSerialPort does not report is found by asking the device: at each event of its
    // read notifier (watchReadNotifier), and periodically, for while that notifier is off (its buffer full).
    hangUpCheck_.setInterval(HangUpCheckPeriod);
    connect(&hangUpCheck_, &QTimer::timeout, this, [this] {
        if (const std::exception_ptr lost = PortPlatform::hangUp(serial_))
            lose(lost);
    });
}

TApdComPort::~TApdComPort()
{
    closePort();
}

void TApdComPort::setOpen(bool value)
{
    if (value == open_)
        return;
    if (value)
        openPort();
    else
        closePort();
}

void TApdComPort::openPort()
{
    std::optional<std::string> device; // none while the settings cannot be read
    try {
        device = PortPlatform::deviceName(comNumber_);
        openDevice(*device);
    } catch (...) {
        // An opening that is tried again and again would fail for the same reason each time: only a new
        // one is news, to the technician and to whoever tries again. Settings that cannot be read name no
        // device to log; the failure's own text says what is wrong.
        std::string why = failureText(std::current_exception());
        refusalRepeated_ = why == lastRefusal_;
        if (!refusalRepeated_ && device)
            qCWarning(lcPort, "port %u refused: %s: %s", unsigned{comNumber_}, device->c_str(), why.c_str());
        lastRefusal_ = std::move(why);
        throw;
    }
    lastRefusal_.clear();
    refusalRepeated_ = false;
    device_ = *device;
    qCInfo(lcPort, "port %u opened: %s", unsigned{comNumber_}, device_.c_str());
}

void TApdComPort::openDevice(const std::string &device)
{
    const std::string real = PortPlatform::resolveDevice(device);
    const PortPlatform::TrialOpen trial = PortPlatform::checkDevice(real); // held until serial_ is open

    serial_.setPortName(QString::fromStdString(real));
    // A bounded queue makes a flooding sender wait in the driver instead of growing our memory.
    serial_.setReadBufferSize(static_cast<qint64>(InSize));
    if (!serial_.open(QIODevice::ReadWrite))
        std::rethrow_exception(PortPlatform::failure(serial_, real, PortPlatform::Failed::Opening).raised);
    const bool lineSet = serial_.setBaudRate(baud_) && serial_.setDataBits(QSerialPort::Data8) &&
                         serial_.setParity(QSerialPort::NoParity) && serial_.setStopBits(QSerialPort::OneStop) &&
                         serial_.setFlowControl(QSerialPort::NoFlowControl);
    if (!lineSet) {
        const std::exception_ptr why = PortPlatform::failure(serial_, real, PortPlatform::Failed::Request).raised;
        serial_.close();
        std::rethrow_exception(why);
    }
    // Devices without modem lines (pseudo-terminals, some adapters) refuse these; that is no fault.
    serial_.setDataTerminalReady(true);
    serial_.setRequestToSend(true);
    // The buffers start empty: what the driver held from before the opening is not ours.
    serial_.clear();
    engine_.reset();
    real_ = real;
    stolenNoted_ = false;
    open_ = true;
    watchReadNotifier();
    hangUpCheck_.start();
    static bool lockPlaceNoted = false; // a fact of the machine, not of the port
    if (const std::string elsewhere = PortPlatform::unusualLockDirectory(real); !elsewhere.empty() && !lockPlaceNoted) {
        lockPlaceNoted = true;
        qCWarning(lcPort, "port %u: its lock file is in %s, where other serial programs do not look for it",
                  unsigned{comNumber_}, elsewhere.c_str());
    }
}

// Qt 6.8's QSerialPort takes the end of file that a hung-up terminal reads for no data: it says nothing,
// and its read notifier fires again at once, a core's worth until the periodic check. So each of the
// notifier's events asks the device first. The notifier is the port's child of that type (POSIX
// systems; Windows has none, and reports a lost device as a failed read), made anew at every opening.
void TApdComPort::watchReadNotifier()
{
    const auto notifiers = serial_.findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly);
    for (QSocketNotifier *notifier : notifiers)
        if (notifier->type() == QSocketNotifier::Read)
            notifier->installEventFilter(this);
}

bool TApdComPort::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::SockAct || !open_)
        return QObject::eventFilter(watched, event);
    const std::exception_ptr lost = PortPlatform::hangUp(serial_);
    if (!lost)
        return false;
    lose(lost); // closes the port, which takes its notifier down: the event goes no further
    return true;
}

void TApdComPort::closePort()
{
    if (!open_)
        return;
    open_ = false;
    hangUpCheck_.stop();
    engine_.reset();
    serial_.clear();
    serial_.close();
    qCInfo(lcPort, "port %u closed: %s", unsigned{comNumber_}, device_.c_str());
}

void TApdComPort::requireOpen()
{
    if (!open_) {
        if (!autoOpen_)
            throw ECommNotOpen();
        openPort();
    }
}

std::uint16_t TApdComPort::AddDataTrigger(std::string_view Match, bool IgnoreCase)
{
    if (Match.size() > TriggerEngine::MaxTriggerLength)
        throw ETriggerTooLong();
    requireOpen();
    return engine_.addDataTrigger(Match, IgnoreCase);
}

void TApdComPort::RemoveTrigger(std::uint16_t Handle)
{
    if (!open_)
        return;
    engine_.removeTrigger(Handle);
}

void TApdComPort::PutChar(char C)
{
    requireOpen();
    if (serial_.bytesToWrite() >= outSize_)
        throw EOutputBufferTooSmall();
    if (serial_.write(&C, 1) != 1)
        std::rethrow_exception(PortPlatform::failure(serial_, real_, PortPlatform::Failed::Request).raised);
}

void TApdComPort::receive()
{
    std::array<std::uint8_t, TriggerEngine::InputBufferSize> chunk;
    while (open_) {
        const qint64 want = static_cast<qint64>(std::min(engine_.room(), chunk.size()));
        if (want == 0 || serial_.bytesAvailable() == 0)
            return;
        const qint64 got = serial_.read(reinterpret_cast<char *>(chunk.data()), want);
        if (got <= 0)
            return;
        engine_.receive(std::span(chunk.data(), static_cast<std::size_t>(got)));
        engine_.run();
    }
}

void TApdComPort::deviceFailed()
{
    if (!open_)
        return;
    const PortPlatform::Failure failure = PortPlatform::failure(serial_, real_, PortPlatform::Failed::Report);
    if (failure.bytesTaken) {
        // Bytes announced and gone when read: another reader of the device (a probing tool run by root)
        // took them. They are lost; the port is not.
        if (!std::exchange(stolenNoted_, true))
            qCWarning(lcPort, "port %u: another program reads from %s too", unsigned{comNumber_}, device_.c_str());
        serial_.clearError();
        resumeReading();
        return;
    }
    if (failure.raised)
        lose(failure.raised);
}

void TApdComPort::lose(const std::exception_ptr &lost)
{
    // The device went away (an unplugged adapter). QSerialPort repeats this error as fast as it can for
    // as long as the port stays open, so the first report closes it.
    qCWarning(lcPort, "port %u lost: %s: %s", unsigned{comNumber_}, device_.c_str(), failureText(lost).c_str());
    closePort();
    if (OnDeviceLost)
        deliver([&] { OnDeviceLost(lost); });
    else
        report(lost);
}

// QSerialPort stops watching the device after some failures (its ResourceError), and starts again at a
// read that finds its own buffer empty.
void TApdComPort::resumeReading()
{
    if (serial_.bytesAvailable() == 0) {
        char none = 0;
        serial_.read(&none, 0);
    }
    receive();
}

void TApdComPort::report(const std::exception_ptr &error) const
{
    if (OnException) {
        OnException(error);
        return;
    }
    qCWarning(lcPort, "%s", failureText(error).c_str());
}
