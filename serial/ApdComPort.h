#pragma once

#include "ApdExceptions.h"
#include "TriggerEngine.h"

#include <QObject>
#include <QSerialPort>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

enum class TTapiMode { tmOff };

// The serial port component: opens a port by number, keeps received bytes in its input buffer and
// reports them through OnTriggerAvail and, for each matched data trigger, OnTriggerData. Events are
// raised on the thread that owns the component, one at a time; a handler is never re-entered.
class TApdComPort : public QObject {
    Q_OBJECT
public:
    using TTriggerAvailEvent = std::function<void(TApdComPort &CP, std::uint16_t Count)>;
    using TTriggerDataEvent = std::function<void(TApdComPort &CP, std::uint16_t TriggerHandle)>;
    // Receives what escapes a handler, and failures of the device found while it is open.
    using TExceptionEvent = std::function<void(std::exception_ptr)>;

    static constexpr std::size_t InSize = 4096; // the driver's input queue

    explicit TApdComPort(QObject *owner = nullptr);
    ~TApdComPort() override;

    std::uint16_t ComNumber() const { return comNumber_; }
    void setComNumber(std::uint16_t value) { comNumber_ = value; }
    bool Open() const { return open_; }
    void setOpen(bool value);
    std::int32_t Baud() const { return baud_; }
    void setBaud(std::int32_t value) { baud_ = value; }
    std::uint16_t OutSize() const { return outSize_; }
    void setOutSize(std::uint16_t value) { outSize_ = value; }
    bool AutoOpen() const { return autoOpen_; }
    void setAutoOpen(bool value) { autoOpen_ = value; }
    // Kept as settings only: there is no port selection dialog and no telephony, the port is always
    // opened directly as a serial device.
    bool PromptForPort() const { return promptForPort_; }
    void setPromptForPort(bool value) { promptForPort_ = value; }
    TTapiMode TapiMode() const { return tapiMode_; }
    void setTapiMode(TTapiMode value) { tapiMode_ = value; }
    // Whether the last opening was refused for the reason the one before it was, with none in between
    // that succeeded: a refusal that lasts while the port is tried again is logged once, and is news to
    // whoever tries again only once.
    bool RefusalRepeated() const { return refusalRepeated_; }

    std::uint16_t AddDataTrigger(std::string_view Match, bool IgnoreCase);
    void RemoveTrigger(std::uint16_t Handle);
    // Per byte on the reader's path, so inline: the port's state is looked at again only when closed.
    char GetChar()
    {
        if (!open_) [[unlikely]]
            requireOpen();
        return static_cast<char>(engine_.getChar());
    }
    void PutChar(char C);

    TTriggerAvailEvent OnTriggerAvail;
    TTriggerDataEvent OnTriggerData;
    TExceptionEvent OnException;
    // Raised once, with the failure, when the open device stops working (an unplugged adapter); the
    // port is closed by then. Without a handler the failure goes to OnException.
    TExceptionEvent OnDeviceLost;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class PortKeeper; // its events go through deliver() too

    void requireOpen();
    void openPort();
    void openDevice(const std::string &device);
    void watchReadNotifier();
    void closePort();
    void receive();
    void deviceFailed();
    void lose(const std::exception_ptr &lost);
    void resumeReading();
    void report(const std::exception_ptr &error) const;
    // Runs a handler; what escapes it is reported.
    template <typename F> void deliver(F &&handler)
    {
        try {
            handler();
        } catch (...) {
            report(std::current_exception());
        }
    }

    // How often the open device is asked whether it has hung up (PortPlatform::hangUp).
    static constexpr std::chrono::milliseconds HangUpCheckPeriod{250};

    QSerialPort serial_;
    QTimer hangUpCheck_;
    TriggerEngine engine_;
    std::uint16_t comNumber_ = 0;
    std::int32_t baud_ = 9600;
    std::uint16_t outSize_ = 4096;
    bool autoOpen_ = true;
    bool promptForPort_ = true;
    TTapiMode tapiMode_ = TTapiMode::tmOff;
    bool open_ = false;
    std::string device_;       // the device opened last, named in the log
    std::string real_;         // the same, behind its symbolic links
    bool stolenNoted_ = false; // another reader's doing was logged for this opening
    std::string lastRefusal_;  // why the last opening failed, until one succeeds
    bool refusalRepeated_ = false;
};
