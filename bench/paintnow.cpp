// The key reader as it is, but with each new panel text painted at once: after the window's own
// handler of a line or an answer has set a new text, that panel is repainted there and then
// (QWidget::repaint), instead of on the event loop's next pass. A handler that set nothing new (the
// arrivals within a line) paints nothing. Only bench/peers.sh (--variants) runs it, to measure that
// way to the screen beside the program's own.
#include "Application.h"
#include "Unit1.h"

#include <QLabel>

int main(int, char **argv)
{
    return Application::Run(argv[0], [] {
        auto form = std::make_unique<TForm1>();
        auto *port = form->findChild<TApdComPort *>();
        QLabel *orvelo = form->findChild<QLabel *>(QStringLiteral("Panel1"));
        QLabel *dallas = form->findChild<QLabel *>(QStringLiteral("Panel2"));
        const auto painted = [](QLabel *panel, const QString &before) {
            if (panel->text() != before)
                panel->repaint();
        };
        auto data = port->OnTriggerData;
        port->OnTriggerData = [data, dallas, painted](TApdComPort &cp, std::uint16_t handle) {
            const QString before = dallas->text();
            data(cp, handle);
            painted(dallas, before);
        };
        auto avail = port->OnTriggerAvail;
        port->OnTriggerAvail = [avail, orvelo, dallas, painted](TApdComPort &cp, std::uint16_t count) {
            const QString before1 = orvelo->text();
            const QString before2 = dallas->text();
            avail(cp, count);
            painted(orvelo, before1);
            painted(dallas, before2);
        };
        return form;
    });
}
