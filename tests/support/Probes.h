#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

class QMessageBox;

// What the tests look at from outside the program: its error boxes, its use of the machine, and the
// lock's answers they send.
namespace Probes {

QList<QMessageBox *> errorBoxes(); // the visible ones
QStringList errorTexts();          // their texts, sorted
void closeErrorBoxes();            // presses OK on every box and lets the boxes go

long residentKiB();
double cpuSeconds(); // user and system time of this process

// The lock's 10-byte answer carrying the six key bytes, with a right check byte.
QByteArray answer(const QByteArray &key);

} // namespace Probes
