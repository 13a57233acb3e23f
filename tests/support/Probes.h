#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>

#include <cstdint>

class QMessageBox;

// What the tests look at from outside the program: its error boxes, its use of the machine, and the
// lock's answers they send.
namespace Probes {

QList<QMessageBox *> errorBoxes(); // the visible ones
QStringList errorTexts();          // their texts, sorted
void closeErrorBoxes();            // presses OK on every box and lets the boxes go
// Whether the box shows the style's icon of an error, as a box of that kind draws it.
bool showsErrorIcon(const QMessageBox *box);

// The text of every error box that is shown while it lives, in order.
class BoxLog : public QObject {
public:
    BoxLog();
    ~BoxLog() override;
    QStringList texts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// The lines the serial component writes to its log category while the object lives, each after its
// level ("info ", "warning ").
class PortLog {
public:
    PortLog();
    ~PortLog();
    PortLog(const PortLog &) = delete;
    PortLog &operator=(const PortLog &) = delete;

    static QStringList &lines();

private:
    QtMessageHandler previous_;
};

// Linux only (UsageProbes.cpp).
long residentKiB();
double cpuSeconds(); // user and system time of this process
// The CPU time that this process's event loop takes while it alone runs for that long, beside the CPU
// time that a thread which never stops computing gets in the same stretch: what a busy program would
// have taken, however loaded the machine is.
struct CpuUse {
    double eventLoop = 0;
    double busyThread = 0;
    double share() const { return eventLoop / busyThread; }
};
CpuUse cpuOfEventLoop(int seconds);

// The lock's answer carrying the six key bytes, with `covered` in the byte the check covers and a
// right check byte.
QByteArray answer(const QByteArray &key, std::uint8_t covered = 0);

} // namespace Probes
