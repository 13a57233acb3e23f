#pragma once

#include "ApdComPort.h"
#include "FormFields.h"
#include "KeyForms.h"
#include "PortKeeper.h"
#include "TillLink.h"
#include "ui_Unit1.h"

#include <QMainWindow>

#include <string_view>

class PanelKeys;
class QTimer;

// The key reader's one window. Its widgets come from Unit1.ui; its behaviour lives in the handlers
// below, each bound to its event in bindEvents() and run through the application's error guard.
class TForm1 : public QMainWindow, private Ui_TForm1, private FormFields {
    Q_OBJECT
public:
    explicit TForm1(QWidget *owner = nullptr);
    ~TForm1() override;

private:
    void setUpComponents();
    void bindEvents();

    void Timer1Timer(QObject *Sender);
    void Button1Click(QObject *Sender);
    void RecData(TApdComPort &CP, std::uint16_t Count);
    void Beenden1Click(QObject *Sender);
    void DEZ1Click(QObject *Sender);
    void HEX1Click(QObject *Sender);
    void FormShow(QObject *Sender);
    void MitPolling1Click(QObject *Sender);
    void OhnePolling1Click(QObject *Sender);
    void ApdComPort1TriggerData(TApdComPort &CP, std::uint16_t TriggerHandle);
    void PortKeeper1PortEvent(PortKeeper::PortEvent Event, const std::exception_ptr &Why);

    void noteLineEnd(std::uint8_t c);
    void showKey(QLabel *panel, KeyForms::Reading reading);
    void blankPanels();
    static bool showOnPanel(QLabel *panel, std::string_view text);
    void addLineTrigger();
    void ensureLineTrigger();

    TApdComPort *ApdComPort1;
    PortKeeper *PortKeeper1;
    QTimer *Timer1;
    TillLink *TillLink1;            // the event stream for the till's own software
    PanelKeys *Keys = nullptr;      // the panels' context menus, key details and history
    std::exception_ptr PortFailure; // why the port is down, as the error box shows it
    // Lines ended by a carriage return alone, which no line feed ends: logged once, as nothing is shown.
    int CarriageReturnLines = 0;
    bool VisibleSinceLineEnd = false;
    bool CarriageReturnsNoted = false;

    friend class TestForm; // the tests look at the fields the readers share
    friend class TestPolling;
    friend class TestRecovery;
};
