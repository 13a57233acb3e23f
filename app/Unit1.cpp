#include "Unit1.h"

#include "AppLog.h"
#include "Application.h"
#include "Fonts.h"
#include "KeyForms.h"
#include "LineReader.h"
#include "LockProtocol.h"
#include "PanelKeys.h"
#include "Placement.h"
#include "PolledReader.h"
#include "PortLog.h"

#include <QEvent>
#include <QTimer>

#include <span>

#include <utility>

TForm1::TForm1(QWidget *owner)
    : QMainWindow(owner), ApdComPort1(new TApdComPort(this)), PortKeeper1(new PortKeeper(*ApdComPort1, this)),
      Timer1(new QTimer(this)), TillLink1(new TillLink(*this))
{
    Fonts::substituteNearestFaces(); // the form names the original's fonts
    setupUi(this);
    // uic takes only the size of a window's geometry from the form.
    move(Placement::onScreen({481, 186}, size()));
    Keys = new PanelKeys(*this, *Panel1, *Panel2);
    setUpComponents();
    bindEvents();
    PollChar = LockProtocol::DallasRequest; // so the first tick asks for the lock maker's own key
    HexMode = FlagOff;
}

TForm1::~TForm1() = default;

// The settings of the window's two components that are not widgets.
void TForm1::setUpComponents()
{
    ApdComPort1->setBaud(9600);
    ApdComPort1->setOutSize(100);
    ApdComPort1->setAutoOpen(false);
    ApdComPort1->setPromptForPort(false);
    ApdComPort1->setTapiMode(TTapiMode::tmOff);

    Timer1->setInterval(100);
    // A coarse timer may stretch the poll period by 5 %; the lock is asked ten times a second.
    Timer1->setTimerType(Qt::PreciseTimer);
}

void TForm1::bindEvents()
{
    using Application::guarded;
    connect(Timer1, &QTimer::timeout, this, guarded([this] { Timer1Timer(Timer1); }));
    connect(Button1, &QPushButton::clicked, this, guarded([this] { Button1Click(Button1); }));
    connect(Beenden1, &QAction::triggered, this, guarded([this] { Beenden1Click(Beenden1); }));
    connect(DEZ1, &QAction::triggered, this, guarded([this] { DEZ1Click(DEZ1); }));
    connect(HEX1, &QAction::triggered, this, guarded([this] { HEX1Click(HEX1); }));
    connect(MitPolling1, &QAction::triggered, this, guarded([this] { MitPolling1Click(MitPolling1); }));
    connect(OhnePolling1, &QAction::triggered, this, guarded([this] { OhnePolling1Click(OhnePolling1); }));
    Application::onFirstEvent(this, QEvent::Show, guarded([this] { FormShow(this); }));
    ApdComPort1->OnTriggerAvail = [this](TApdComPort &CP, std::uint16_t Count) { RecData(CP, Count); };
    ApdComPort1->OnTriggerData = [this](TApdComPort &CP, std::uint16_t TriggerHandle) {
        ApdComPort1TriggerData(CP, TriggerHandle);
    };
    ApdComPort1->OnException = Application::HandleException;
    PortKeeper1->OnPortEvent = [this](PortKeeper::PortEvent Event, const std::exception_ptr &Why) {
        PortKeeper1PortEvent(Event, Why);
    };
}

void TForm1::FormShow(QObject *)
{
    Polling = FlagOff;
    RxLen = 0;
    ApdComPort1->setComNumber(1);
    PortKeeper1->open();
    Timer1->stop();
    addLineTrigger();
}

void TForm1::Button1Click(QObject *Sender)
{
    Beenden1Click(Sender);
}

void TForm1::Beenden1Click(QObject *)
{
    PortKeeper1->close();
    close();
}

void TForm1::HEX1Click(QObject *)
{
    HexMode = FlagOn;
}

void TForm1::DEZ1Click(QObject *)
{
    HexMode = FlagOff;
}

void TForm1::MitPolling1Click(QObject *)
{
    Polling = FlagOn;
    if (!Timer1->isActive())
        Timer1->start();
    blankPanels();
    PolledReader::startAnswer(*this);
    // Only a registered trigger is removed, so choosing polled mode twice is no error.
    if (LineTrigger != 0) {
        const auto handle = static_cast<std::uint16_t>(LineTrigger);
        LineTrigger = 0;
        ApdComPort1->RemoveTrigger(handle);
    }
}

void TForm1::OhnePolling1Click(QObject *)
{
    Polling = FlagOff;
    RxLen = 0;
    Timer1->stop();
    blankPanels();
    ensureLineTrigger();
}

void TForm1::Timer1Timer(QObject *)
{
    // While the port is down the requests wait for its return, and go on alternating from there.
    if (Polling == FlagOff || !ApdComPort1->Open())
        return;
    ApdComPort1->PutChar(static_cast<char>(PolledReader::nextRequest(*this)));
}

void TForm1::RecData(TApdComPort &, std::uint16_t Count)
{
    for (std::uint16_t i = 0; i < Count; ++i) {
        const auto c = static_cast<std::uint8_t>(ApdComPort1->GetChar());
        if (Polling == FlagOff) {
            LineReader::takeChar(*this, c);
            noteLineEnd(c);
        } else if (const auto shown = PolledReader::takeByte(*this, c)) {
            showKey(shown->panel == PolledReader::Panel::Orvelo ? Panel1 : Panel2,
                    KeyForms::fromAnswer(std::span(RxBuf).subspan<LockProtocol::KeyFirst, LockProtocol::KeyLength>(),
                                         shown->text));
        }
    }
}

// A lock set to end its lines with a carriage return alone is never shown: the log says why, once.
void TForm1::noteLineEnd(std::uint8_t c)
{
    if (c == '\n') {
        CarriageReturnLines = 0;
        VisibleSinceLineEnd = false;
    } else if (c == '\r' && std::exchange(VisibleSinceLineEnd, false) && ++CarriageReturnLines == 2 &&
               !std::exchange(CarriageReturnsNoted, true)) {
        qCWarning(lcPort,
                  "port %u: the lock ends its lines with a carriage return alone; only a line feed ends a "
                  "line, so they are not shown",
                  unsigned{ApdComPort1->ComNumber()});
    } else if (c > ' ') {
        VisibleSinceLineEnd = true;
    }
}

void TForm1::ApdComPort1TriggerData(TApdComPort &, std::uint16_t TriggerHandle)
{
    // The line as collected, taken before endLine ends it: a longer line shows 16 digits too, but is no key.
    const std::string line(reinterpret_cast<const char *>(RxBuf.data()), RxLen);
    if (auto shown = LineReader::endLine(*this, TriggerHandle))
        showKey(Panel2, KeyForms::fromLine(line, std::move(*shown)));
}

void TForm1::showKey(QLabel *panel, KeyForms::Reading reading)
{
    if (showOnPanel(panel, reading.shown))
        TillLink1->shown(panel == Panel1 ? TillLink::Panel::Orvelo : TillLink::Panel::Dallas, Polling != FlagOff,
                         HexMode != FlagOff, reading.shown);
    qCDebug(lcKey, "%s %s", panel == Panel1 ? "Orvelo" : "Dallas", reading.shown.c_str());
    Keys->shown(*panel, std::move(reading));
}

void TForm1::PortKeeper1PortEvent(PortKeeper::PortEvent Event, const std::exception_ptr &Why)
{
    switch (Event) {
    case PortKeeper::PortEvent::Lost:
        LineTrigger = 0; // the closed port dropped its triggers
        RxLen = 0;       // what was collected came from a lock that is gone
        // A key left on screen from a lock that is gone would tell the waiter a key is in the lock.
        blankPanels();
        PortFailure = Why;
        TillLink1->portLost(Why);
        std::rethrow_exception(Why); // to the error box
    case PortKeeper::PortEvent::Refused:
        // The first failure reaches the error box from FormShow. At a retry the cause has changed (the
        // lock is back but another program holds it): the box shows it, if the user has not closed it.
        if (PortFailure)
            Application::ReplaceErrorBox(PortFailure, Why);
        PortFailure = Why;
        break;
    case PortKeeper::PortEvent::Back:
        // The report of the failure is out of date; a user who already pressed OK sees nothing more.
        if (PortFailure)
            Application::CloseErrorBox(std::exchange(PortFailure, nullptr));
        if (Polling == FlagOff)
            ensureLineTrigger();
        TillLink1->portBack();
        break;
    case PortKeeper::PortEvent::Opened:
        TillLink1->portOpened();
        break;
    }
}

void TForm1::blankPanels()
{
    showOnPanel(Panel1, " ");
    showOnPanel(Panel2, " ");
    Keys->blanked(*Panel1);
    Keys->blanked(*Panel2);
}

// Every panel text is set here. The panels have a fixed size in the form, so a new text asks for no
// new layout; a text equal to the one shown is left alone before any string is built for it. Returns
// whether the text is new.
bool TForm1::showOnPanel(QLabel *panel, std::string_view text)
{
    const QLatin1String latin1(text.data(), static_cast<qsizetype>(text.size()));
    if (panel->text() == latin1)
        return false;
    panel->setText(latin1);
    return true;
}

void TForm1::addLineTrigger()
{
    LineTrigger = ApdComPort1->AddDataTrigger("\n", false);
}

// One line trigger at a time: a second one would split answers once polled mode is back. A port that is
// down gets its trigger when it is back.
void TForm1::ensureLineTrigger()
{
    if (LineTrigger == 0 && ApdComPort1->Open())
        addLineTrigger();
}
